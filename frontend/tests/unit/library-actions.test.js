import { describe, expect, test } from 'vitest';
import { booted, signedIn } from './helpers.js';

const GiB = 1024 ** 3;
const ready = { dir: '/games', ready: true, problem: '', links: true, freeBytes: 9 * GiB, games: 1 };
const notSet = { dir: '', ready: false, problem: 'library_not_set', links: true, freeBytes: 0, games: 0 };
const lost = (games) => ({ dir: '/lost', ready: false, problem: 'library_unavailable', links: true, freeBytes: 0, games });
const moving = { dir: '/games', ready: false, problem: 'library_moving', links: true, freeBytes: 0, games: 1 };
const plan = (estimate = {}) => ({ packageId: '20', projectId: '5', projectName: 'Aurora', title: 'Клиент', versionNumber: 3, libraryDir: '/games', estimate: { fetchBytes: 10, readyBytes: 0, enough: true, ...estimate } });
const choices = [{ dir: '/big', freeBytes: 900, plain: true }, { dir: '/small', freeBytes: 10, plain: true }];
const args = (b, name) => b.script.callsOf(name).map((c) => c.args);

async function bench(defaults) {
  const b = await booted({ defaults: { Account: signedIn('1'), Library: ready, PlanInstall: plan(), LibraryChoices: choices, ...defaults } });
  b.run = async (p) => {
    const r = p;
    await b.clock.advance(0);
    return r;
  };
  return b;
}

describe('install dialog steps', () => {
  test.each([
    ['signed out', { Account: { status: 'signedOut', me: null, providers: {}, login: { phase: '' } } }, 'signin', ''],
    ['a lost library with games', { Library: lost(2) }, 'lost', ''],
    ['a lost library without games', { Library: lost(0) }, 'folder', ''],
    ['no folder yet', { Library: notSet }, 'folder', ''],
    ['a moving library keeps the step', { Library: moving }, '', 'library_moving'],
    ['a ready library plans', {}, 'plan', ''],
  ])('%s', async (_, defaults, step, code) => {
    const b = await bench(defaults);
    await b.run(b.page.openInstall('20'));
    expect(b.s.install.open).toBe(true);
    expect(b.s.install.step).toBe(step);
    expect(b.s.install.error.code).toBe(code);
    expect(b.s.install.loading).toBe(false);
    if (step === 'folder') {
      expect(b.s.install.dir).toBe('/big');
      expect(b.s.install.choices).toHaveLength(2);
    }
    if (step === 'plan') expect(args(b, 'PlanInstall')).toEqual([['20', '']]);
  });

  test('a plan refused for want of a session turns to sign-in; other errors stay in the dialog', async () => {
    const b = await bench({});
    b.script.fail('PlanInstall', 'signed_out', { once: true });
    await b.run(b.page.openInstall('20'));
    expect(b.s.install.step).toBe('signin');
    expect(b.s.install.error.code).toBe('signed_out');
    b.script.fail('PlanInstall', 'gone', { once: true });
    await b.run(b.page.openInstall('20'));
    expect(b.s.install.step).toBe('plan');
    expect(b.s.install.plan).toBe(null);
    expect(b.s.install.error.code).toBe('gone');
  });

  test('folder: another folder goes first, a failed confirm stays, a good one plans', async () => {
    const b = await bench({ Library: notSet });
    await b.run(b.page.openInstall('20'));
    b.script.answer('PickLibraryDir', { dir: '', freeBytes: 0, plain: true }, { once: true });
    await b.run(b.page.pickInstallFolder());
    expect(b.s.install.dir).toBe('/big');
    b.script.answer('PickLibraryDir', { dir: '/small', freeBytes: 11, plain: false });
    await b.run(b.page.pickInstallFolder());
    expect(b.s.install.choices.map((c) => c.dir)).toEqual(['/small', '/big']);
    expect(b.s.install.dir).toBe('/small');
    b.script.fail('SetLibraryDir', 'library_in_use', { once: true });
    await b.run(b.page.confirmInstallFolder());
    expect(b.s.install.step).toBe('folder');
    expect(b.s.install.error.code).toBe('library_in_use');
    b.script.answer('SetLibraryDir', ready);
    b.script.answer('Library', ready);
    b.script.answer('Settings', { ...b.s.settings, libraryDir: '/small' });
    await b.run(b.page.confirmInstallFolder());
    expect(args(b, 'SetLibraryDir').at(-1)).toEqual(['/small']);
    expect(b.s.settings.libraryDir).toBe('/small');
    expect(b.s.install.step).toBe('plan');
    expect(b.s.install.plan.projectName).toBe('Aurora');
  });

  test('the settings folder choice closes the dialog once confirmed', async () => {
    const b = await bench({ Library: notSet });
    await b.run(b.page.chooseLibraryFolder());
    expect(b.s.install).toMatchObject({ open: true, step: 'folder', dir: '/big', loading: false, packageId: 0 });
    b.script.answer('SetLibraryDir', ready);
    await b.run(b.page.confirmInstallFolder());
    expect(b.s.install.open).toBe(false);
    expect(b.script.callsOf('PlanInstall')).toHaveLength(0);
  });

  test('client folder: picked, planned against, cleared; a cancelled pick changes nothing', async () => {
    const b = await bench({});
    await b.run(b.page.openInstall('20'));
    b.script.answer('PickClientFolder', '', { once: true });
    await b.run(b.page.pickInstallSource());
    expect(b.s.install.source).toBe('');
    expect(b.script.callsOf('PlanInstall')).toHaveLength(1);
    b.script.answer('PickClientFolder', '/old');
    await b.run(b.page.pickInstallSource());
    expect(args(b, 'PlanInstall').at(-1)).toEqual(['20', '/old']);
    await b.run(b.page.clearInstallSource());
    expect(args(b, 'PlanInstall').at(-1)).toEqual(['20', '']);
  });

  test('start: a failure keeps the dialog; success closes it and opens downloads', async () => {
    const b = await bench({});
    await b.run(b.page.openInstall('20'));
    b.script.fail('Install', 'no_space', { once: true });
    await b.run(b.page.startInstall());
    expect(b.s.install.open).toBe(true);
    expect(b.s.install.error.code).toBe('no_space');
    expect(b.s.install.loading).toBe(false);
    await b.run(b.page.startInstall());
    expect(b.s.install.open).toBe(false);
    expect(b.s.page).toBe('downloads');
    expect(args(b, 'Install').at(-1)).toEqual(['20', '']);
  });

  test('a review install never plans: it queues and opens downloads', async () => {
    const b = await bench({});
    await b.run(b.page.openReviewInstall('5', '20'));
    expect(args(b, 'InstallForReview')).toEqual([['5', '20']]);
    expect(b.script.callsOf('PlanInstall')).toHaveLength(0);
    expect(b.s.install.open).toBe(false);
    expect(b.s.page).toBe('downloads');
  });

  test('lost: a failed retry shows the lost error, a good one goes on to the plan', async () => {
    const b = await bench({ Library: lost(2) });
    await b.run(b.page.openInstall('20'));
    b.script.fail('RetryLibrary', 'library_unavailable', { once: true });
    await b.run(b.page.retryFromInstall());
    expect(b.s.install.step).toBe('lost');
    expect(b.s.install.error.code).toBe('library_unavailable');
    b.script.answer('RetryLibrary', ready);
    b.script.answer('Library', ready);
    await b.run(b.page.retryFromInstall());
    expect(b.s.install.step).toBe('plan');
    expect(b.s.install.error.code).toBe('');
  });
});

describe('library actions', () => {
  test('a launch refused for an update reloads the catalog by force', async () => {
    const b = await bench({ Catalog: { projects: [] } });
    b.script.fail('PlayGame', 'update_available', { once: true });
    expect(await b.run(b.page.playGameNow('7'))).toBe(false);
    expect(b.s.library.error.code).toBe('update_available');
    expect(args(b, 'Catalog').at(-1)).toEqual([true]);
    expect(await b.run(b.page.playGameNow('7'))).toBe(true);
    expect(b.s.library.error.code).toBe('');
  });

  test('a failed catalog keeps its data; an open page refreshes once per new set of versions', async () => {
    const entry = (v) => ({ id: '5', name: 'A', servers: [], packages: [{ id: '20', version: { id: v } }] });
    const b = await bench({ Catalog: { projects: [entry('1')] }, CatalogPage: { project: entry('1'), page: {}, media: [] } });
    await b.run(b.page.fetchCatalog());
    b.script.fail('Catalog', 'network', { once: true });
    await b.run(b.page.fetchCatalog(true));
    expect(b.s.library.catalog).toMatchObject({ loading: false, error: 'network' });
    expect(b.s.library.catalog.data).toHaveLength(1);
    await b.run(b.page.openLibraryProject('5'));
    expect(b.script.callsOf('CatalogPage')).toHaveLength(1);
    b.script.emit('library:catalog', { projects: [entry('2')] });
    b.script.emit('library:catalog', { projects: [entry('2')] });
    await b.clock.advance(0);
    expect(b.script.callsOf('CatalogPage')).toHaveLength(2);
    expect(b.s.library.catalog.error).toBe('');
  });

  test('a project page answer for a page no longer open is dropped', async () => {
    const b = await bench({ CatalogPage: { project: { id: '5' } } });
    b.script.delay('CatalogPage', 100);
    const first = b.page.openLibraryProject('5');
    b.page.closeLibraryProject();
    await b.clock.advance(200);
    await first;
    expect(b.s.library.page).toEqual({ id: 0, data: null, loading: false, error: '' });
  });

  test('uninstall and cancel reload the library whatever the outcome', async () => {
    const b = await bench({});
    const before = b.script.callsOf('InstalledGames').length;
    b.script.fail('UninstallGame', 'busy', { once: true });
    await b.run(b.page.uninstallGameNow('7'));
    await b.run(b.page.cancelJob('9'));
    expect(b.script.callsOf('InstalledGames').length).toBe(before + 2);
    expect(args(b, 'CancelDownload')).toEqual([['9']]);
  });
});

describe('settings: move, lost library and cache', () => {
  const active = { active: true, stopping: false, from: '/games', to: '/new', phase: 'copy', files: 10, filesDone: 1, bytes: 100, bytesDone: 10, result: '', problem: '', detail: '', leftover: false };

  test('a started move polls every second until its end, then re-reads library, cache and settings', async () => {
    const b = await bench({ PickLibraryDir: { dir: '/new', freeBytes: 1000, plain: true }, PlanLibraryMove: { dir: '/new', sameDisk: false, bytes: 100, freeBytes: 1000, enough: true, plain: true }, MoveLibrary: active, CacheInfo: { bytes: 5 } });
    b.script.answer('LibraryMove', active);
    await b.run(b.page.planMove());
    expect(b.s.library.movePlan.dir).toBe('/new');
    await b.run(b.page.startMove());
    expect(b.s.library.movePlan).toBe(null);
    expect(b.s.library.move.active).toBe(true);
    const polls = () => b.script.callsOf('LibraryMove').length;
    const p0 = polls();
    await b.clock.advance(3000);
    expect(polls()).toBe(p0 + 3);
    const settings = b.script.callsOf('Settings').length;
    b.script.emit('library:move', { ...active, active: false, result: 'done' });
    await b.clock.advance(0);
    expect(b.script.callsOf('Settings').length).toBe(settings + 1);
    expect(b.script.callsOf('CacheInfo').length).toBe(1);
    await b.clock.advance(3000);
    expect(polls()).toBe(p0 + 3);
    b.page.closeMove();
    expect(b.s.library.move.result).toBe('');
  });

  test('planning is refused during a move; a cancelled pick plans nothing; a failure lands in moveError', async () => {
    const b = await bench({ PickLibraryDir: { dir: '', freeBytes: 0, plain: true } });
    await b.run(b.page.planMove());
    expect(b.script.callsOf('PlanLibraryMove')).toHaveLength(0);
    b.script.answer('PickLibraryDir', { dir: '/x', freeBytes: 0, plain: true });
    b.script.fail('PlanLibraryMove', 'move_target: та же папка', { once: true });
    await b.run(b.page.planMove());
    expect(b.s.library.moveError).toEqual({ code: 'move_target', detail: 'та же папка' });
    expect(b.s.library.moveBusy).toBe(false);
    b.page.applyMove(active);
    await b.run(b.page.planMove());
    expect(b.script.callsOf('PlanLibraryMove')).toHaveLength(1);
    b.page.stop();
  });

  test('reset: a chosen folder, the old folder back meanwhile drops the choice; success marks it done', async () => {
    const b = await bench({ Library: lost(3), PickLibraryDir: { dir: '/fresh', freeBytes: 1, plain: true } });
    await b.run(b.page.pickResetFolder());
    expect(b.s.library.reset.dir).toBe('/fresh');
    b.script.fail('ResetLibrary', 'library_back', { once: true });
    await b.run(b.page.resetLibraryNow());
    expect(b.s.library.lostError.code).toBe('library_back');
    expect(b.s.library.reset).toBe(null);
    expect(b.s.library.lostBusy).toBe(false);
    await b.run(b.page.pickResetFolder());
    b.script.answer('ResetLibrary', ready);
    b.script.answer('Library', ready);
    await b.run(b.page.resetLibraryNow());
    expect(args(b, 'ResetLibrary').at(-1)).toEqual(['/fresh']);
    expect(b.s.library.resetDone).toBe(true);
    expect(b.s.library.state.ready).toBe(true);
    b.page.closeReset();
    expect(b.s.library.resetDone).toBe(false);
  });

  test('retry: success re-reads; failure stores the code and reloads the library', async () => {
    const b = await bench({ Library: lost(1) });
    b.script.fail('RetryLibrary', 'library_unavailable', { once: true });
    expect(await b.run(b.page.retryLibraryNow())).toBe(false);
    expect(b.s.library.lostError.code).toBe('library_unavailable');
    b.script.answer('RetryLibrary', ready);
    b.script.answer('Library', ready);
    expect(await b.run(b.page.retryLibraryNow())).toBe(true);
    expect(b.s.library.state.ready).toBe(true);
    expect(b.s.library.lostError.code).toBe('');
  });

  test('clearing the cache answers the bytes freed, or null on failure', async () => {
    const b = await bench({ ClearCache: 4096, CacheInfo: { bytes: 1 } });
    expect(await b.run(b.page.clearCacheNow())).toBe(4096);
    expect(b.s.library.cache.bytes).toBe(1);
    b.script.fail('ClearCache', 'busy', { once: true });
    b.script.fail('CacheInfo', 'internal', { once: true });
    expect(await b.run(b.page.clearCacheNow())).toBe(null);
    expect(b.s.library.error.code).toBe('busy');
    expect(b.s.library.cache).toBe(null);
  });
});
