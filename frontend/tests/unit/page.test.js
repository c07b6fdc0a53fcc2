import { describe, expect, test } from 'vitest';
import { FIRST_CALLS, benchPage, booted, signedIn, signedOut } from './helpers.js';
import { bootDefaults, rawJSON } from '../../src/lib/bench/index.js';
import { EVENTS } from '../../src/lib/facade.js';

// The preview is a script of its own; loaded here, it starts as the page boots.
await import('../../src/lib/preview/backend.js');

const ALL_EVENTS = Object.values(EVENTS);

describe('back-end choice', () => {
  test('without the application runtime the page runs on the preview', async () => {
    const b = benchPage({ runtime: false });
    const done = b.page.boot();
    await b.clock.advance(1000);
    await done;
    expect(b.s.ready).toBe(true);
    expect(b.s.preview).toBe(true);
    expect(b.s.info.version).toBe('preview');
    expect(b.script.calls).toHaveLength(0);
    b.page.stop();
  });

  test('a slow Info inside the application never falls back to the preview', async () => {
    const b = benchPage();
    b.script.delay('Info', 10000);
    const done = b.page.boot();
    await b.clock.advance(3500);
    expect(b.s.ready).toBe(false);
    expect(b.s.preview).toBe(false);
    await b.clock.advance(7000);
    await done;
    expect(b.s.ready).toBe(true);
    expect(b.s.preview).toBe(false);
    expect(b.s.info.version).toBe('1.4.2');
  });

  test('boot asks the six records and applies them', async () => {
    const b = await booted({ defaults: { Settings: { theme: 'light', language: 'en', parallel: 3, revision: 9 } } });
    for (const m of FIRST_CALLS) {
      expect(b.script.callsOf(m).length, m).toBe(1);
    }
    expect(b.s.theme).toBe('light');
    expect(b.s.language).toBe('en');
    expect(b.attrs['data-theme']).toBe('light');
    expect(b.store.get('tavrin-theme')).toBe('light');
    expect(b.attrs.lang).toBe('en');
    expect(b.s.hub.latencyMs).toBe(31);
    expect(b.script.callsOf('SetLanguage').map((c) => c.args)).toEqual([['en']]);
  });

  test('the library move is asked with the six records, not after their answers', async () => {
    const b = benchPage();
    const release = b.script.hold('Info');
    const releaseMove = b.script.hold('LibraryMove');
    const done = b.page.boot();
    await b.clock.advance(0);
    expect(b.script.callsOf('LibraryMove')).toHaveLength(1);
    expect(b.s.ready).toBe(false);
    // A move reported while the answers travel is newer than the boot's answer.
    b.script.emit('library:move', { active: false, result: 'done' });
    release();
    releaseMove();
    await b.clock.advance(0);
    await done;
    expect(b.s.ready).toBe(true);
    expect(b.s.library.move.result).toBe('done');
    b.page.stop();
  });
});

describe('answers in the document', () => {
  // Answers that differ from the scripted calls' own, so the source shows.
  const d = bootDefaults();
  const embedded = {
    ...Object.fromEntries(FIRST_CALLS.map((m) => [m, d[m]])),
    Info: { ...d.Info, version: '9.9.9' },
    Settings: { ...d.Settings, theme: 'light', language: 'en' },
    HubStatus: { ...d.HubStatus, latencyMs: 7 },
    Account: signedOut(),
    InstalledGames: null,
    Downloads: [{ id: '12', state: 'running' }],
  };
  const without = (...names) => Object.fromEntries(Object.entries(embedded).filter(([m]) => !names.includes(m)));
  // Every first record is asked once at start: in the document or by a call.
  const askedOnce = (b, inDocument) => {
    for (const m of FIRST_CALLS) expect(b.script.callsOf(m).length + (m in inDocument ? 1 : 0), m).toBe(1);
  };

  test('with all of them the page is ready before anything is awaited and asks none', async () => {
    const b = benchPage({ embedded });
    const done = b.page.boot();
    expect(b.s.ready).toBe(true);
    expect(b.script.calls).toHaveLength(0);
    expect(b.s.info.version).toBe('9.9.9');
    expect(b.s.theme).toBe('light');
    expect(b.attrs['data-theme']).toBe('light');
    expect(b.s.hub.latencyMs).toBe(7);
    expect(b.s.account.status).toBe('signedOut');
    expect(b.s.library.games).toEqual([]);
    expect(b.s.library.jobs).toEqual([{ id: '12', state: 'running' }]);
    expect(b.s.library.state.problem).toBe('library_not_set');
    await b.clock.advance(0);
    await done;
    askedOnce(b, embedded);
    expect(b.script.calls.map((c) => c.name)).toEqual(['SetLanguage']);
    // Events after the start replace the records as before.
    b.script.emit('hub:status', { ...d.HubStatus, latencyMs: 50 });
    expect(b.s.hub.latencyMs).toBe(50);
    b.page.stop();
  });

  test.each([
    ['an account, the downloads and the move', without('Account', 'Downloads', 'LibraryMove')],
    ['Info alone', without('Info')],
    ['all (no element)', undefined],
    ['all (the element is not JSON)', '{"Info": '],
    ['all (the element is a list)', '[1]'],
  ])('missing %s: those are asked, once each, and no other', async (_, inDocument) => {
    const b = benchPage({ embedded: inDocument, defaults: { Account: signedIn('5') } });
    const done = b.page.boot();
    await b.clock.advance(0);
    await done;
    expect(b.s.ready).toBe(true);
    const given = inDocument && typeof inDocument === 'object' ? inDocument : {};
    askedOnce(b, given);
    expect(b.s.account.status).toBe('Account' in given ? 'signedOut' : 'signedIn');
    expect(b.s.library.jobs).toEqual('Downloads' in given ? [{ id: '12', state: 'running' }] : []);
    expect(b.s.info.version).toBe('Info' in given ? '9.9.9' : '1.4.2');
    b.page.stop();
  });
});

describe('events', () => {
  test('every event is subscribed before the first call goes out', async () => {
    const b = benchPage();
    let seen = null;
    b.script.answer('Info', () => {
      seen = Object.fromEntries(ALL_EVENTS.map((e) => [e, b.script.listenerCount(e)]));
      return { version: '1.0.0' };
    });
    const done = b.page.boot();
    await b.clock.advance(0);
    await done;
    expect(seen).toEqual(Object.fromEntries(ALL_EVENTS.map((e) => [e, 1])));
  });

  test('an event sent during boot is kept, not overwritten by the older boot answer', async () => {
    const b = benchPage();
    const release = b.script.hold('HubStatus');
    const releaseUpdate = b.script.hold('UpdateState');
    const done = b.page.boot();
    await b.clock.advance(0);
    b.script.emit('hub:status', { state: 'offline', reason: 'dns' });
    b.script.emit('update:state', { phase: 'available', version: '2.0.0', current: '1.4.2' });
    release();
    releaseUpdate();
    await b.clock.advance(0);
    await done;
    expect(b.s.hub.state).toBe('offline');
    expect(b.s.update.version).toBe('2.0.0');
  });

  test('library:games with null gives an empty list; catalog, move, publish', async () => {
    const b = await booted();
    b.script.emit('library:games', [{ id: '1' }]);
    b.script.emit('library:games', null);
    expect(b.s.library.games).toEqual([]);
    b.script.emit('library:catalog', { projects: [{ id: '5' }] });
    expect(b.s.library.catalog.data).toEqual([{ id: '5' }]);
    b.script.emit('library:catalog', {});
    expect(b.s.library.catalog.data).toEqual([]);
  });

  test('a library move polls every second while active', async () => {
    const b = await booted();
    b.script.answer('LibraryMove', { active: true, phase: 'copy', filesDone: 5 });
    b.script.emit('library:move', { active: true, phase: 'scan' });
    await b.clock.advance(1000);
    expect(b.s.library.move.phase).toBe('copy');
    b.script.answer('LibraryMove', { active: false, result: 'done' });
    await b.clock.advance(1000);
    expect(b.s.library.move.result).toBe('done');
    const n = b.script.callsOf('LibraryMove').length;
    await b.clock.advance(5000);
    expect(b.script.callsOf('LibraryMove').length).toBe(n);
  });

  test('publish:state reloads the open project when its phase settles', async () => {
    const b = await booted();
    b.s.project.id = '77';
    b.script.answer('ManagedProject', { id: '77', name: 'x' });
    b.script.emit('publish:state', { phase: 'scanning', projectId: '77' });
    expect(b.script.callsOf('ManagedProject')).toHaveLength(0);
    b.script.emit('publish:state', { phase: 'scanned', projectId: '77' });
    b.script.emit('publish:state', { phase: 'scanned', projectId: '77' });
    await b.clock.advance(0);
    expect(b.script.callsOf('ManagedProject')).toHaveLength(1);
    expect(b.s.project.data.name).toBe('x');
    b.script.emit('publish:state', { phase: 'ready', projectId: '78' });
    expect(b.script.callsOf('ManagedProject')).toHaveLength(1);
  });

  test('app:navigate opens only downloads, library and projects, within access', async () => {
    const b = await booted();
    b.script.emit('app:navigate', 'settings');
    expect(b.s.page).toBe('home');
    b.script.emit('app:navigate', 'projects');
    expect(b.s.page).toBe('home');
    b.script.emit('app:navigate', 'downloads');
    expect(b.s.page).toBe('downloads');
    b.script.emit('account:changed', signedIn('5'));
    b.script.emit('app:navigate', 'projects');
    expect(b.s.page).toBe('projects');
  });
});

describe('account changes', () => {
  test('the same user keeps the loaded data; another user empties it', async () => {
    const b = await booted({ defaults: { Account: signedIn('9007199254740993') } });
    b.s.devices.data = [{ id: 'd1' }];
    b.s.projects.data = { projects: [1] };
    b.s.nodeError = { code: 'busy', detail: '' };
    b.script.emit('account:changed', signedIn('9007199254740993', { name: 'Renamed' }));
    expect(b.s.devices.data).toEqual([{ id: 'd1' }]);
    expect(b.s.account.me.user.name).toBe('Renamed');
    // differs only beyond 2^53: still another user
    b.script.emit('account:changed', rawJSON(JSON.stringify(signedIn('9007199254740995'))));
    expect(b.s.devices.data).toBe(null);
    expect(b.s.projects.data).toBe(null);
    expect(b.s.nodeError).toEqual({ code: '', detail: '' });
  });

  test('signing in resets the vote dialog and loads the vote state and the managed projects', async () => {
    const b = await booted();
    b.s.vote.dialog.open = true;
    b.s.vote.state = { old: true };
    b.script.answer('VoteState', { canVote: true });
    b.script.emit('account:changed', signedIn('3', { roles: { admin: true, projects: 1 } }));
    expect(b.s.vote.dialog.open).toBe(false);
    await b.clock.advance(0);
    expect(b.s.vote.state).toEqual({ canVote: true, servers: [] });
    expect(b.script.callsOf('ManagedProjects')).toHaveLength(1);
    expect(b.script.callsOf('AdminSummary')).toHaveLength(1);
  });

  test('signing out on an administrator page shows home', async () => {
    const b = await booted({ defaults: { Account: signedIn('3', { roles: { admin: true } }) } });
    b.page.openPage('nodes');
    expect(b.s.page).toBe('nodes');
    b.script.emit('account:changed', signedOut());
    expect(b.s.page).toBe('home');
    b.page.openPage('nodes');
    expect(b.s.page).toBe('home');
  });

  test('a failed sign-in closes the e-mail form', async () => {
    const b = await booted();
    b.s.emailForm.open = true;
    b.s.emailForm.error = 'wrong_code';
    b.script.emit('account:changed', { ...signedOut(), login: { phase: 'failed' } });
    expect(b.s.emailForm).toMatchObject({ open: false, error: '' });
  });

  test('the administrator summary polls every minute while an administrator is signed in', async () => {
    const b = await booted({ defaults: { Account: signedIn('3', { roles: { admin: true } }) } });
    await b.clock.advance(0);
    const n = b.script.callsOf('AdminSummary').length;
    await b.clock.advance(60000);
    expect(b.script.callsOf('AdminSummary').length).toBe(n + 1);
    b.script.emit('account:changed', signedOut());
    const m = b.script.callsOf('AdminSummary').length;
    await b.clock.advance(120000);
    expect(b.script.callsOf('AdminSummary').length).toBe(m);
  });
});

describe('settings', () => {
  test('saves go out one at a time and the newest record lands last', async () => {
    const b = await booted();
    b.script.answer('SaveSettings', (rec) => ({ ...rec, revision: 4 }), { once: true, delay: 500 });
    b.script.answer('SaveSettings', (rec) => ({ ...rec, revision: 5 }), { delay: 10 });
    b.page.setTheme('light');
    b.page.changeSettings({ parallel: 2 });
    b.page.chooseLanguage('en');
    await b.clock.advance(100);
    expect(b.script.callsOf('SaveSettings')).toHaveLength(1);
    expect(b.s.settings.parallel).toBe(2);
    await b.clock.advance(500);
    const saves = b.script.callsOf('SaveSettings');
    expect(saves).toHaveLength(2);
    expect(saves[0].done).toBe(true);
    expect(saves[1].args[0]).toMatchObject({ theme: 'light', parallel: 2, language: 'en' });
    expect(b.s.settings).toMatchObject({ theme: 'light', parallel: 2, language: 'en', revision: 5 });
    expect(b.s.saveFailed).toBe(false);
  });

  test('a theme toggle before boot has read the settings never saves the placeholder record', async () => {
    const b = benchPage();
    const release = b.script.hold('Settings');
    const done = b.page.boot();
    await b.clock.advance(0);
    b.page.setTheme('light');
    await b.clock.advance(0);
    expect(b.script.callsOf('SaveSettings')).toHaveLength(0);
    release();
    await b.clock.advance(0);
    await done;
    expect(b.s.settings.revision).toBe(3);
    b.page.changeSettings({ parallel: 4 });
    await b.clock.advance(0);
    expect(b.script.callsOf('SaveSettings')[0].args[0]).toMatchObject({ parallel: 4, revision: 3 });
  });

  test('a failed save during a theme toggle keeps the theme shown and stored', async () => {
    const b = await booted();
    b.script.fail('SaveSettings', 'не удалось сохранить настройки');
    b.page.setTheme('light');
    await b.clock.advance(0);
    expect(b.s.saveFailed).toBe(true);
    expect(b.s.theme).toBe('light');
    expect(b.attrs['data-theme']).toBe('light');
    expect(b.store.get('tavrin-theme')).toBe('light');
    b.script.answer('SaveSettings', (r) => r);
    b.page.setTheme('dark');
    await b.clock.advance(0);
    expect(b.s.saveFailed).toBe(false);
  });

  test('the language change is announced to the back end', async () => {
    const b = await booted({ language: 'uk-UA' });
    expect(b.attrs.lang).toBe('ru');
    b.page.chooseLanguage('en');
    await b.clock.advance(0);
    expect(b.attrs.lang).toBe('en');
    expect(b.script.callsOf('SetLanguage').map((c) => c.args[0])).toEqual(['ru', 'en']);
    expect(b.page.t('nav.home')).toBe('Home');
  });
});

describe('runners and update actions', () => {
  test('a runner refuses while busy, keeps its error and always clears busy', async () => {
    const b = await booted();
    b.script.fail('AddNode', 'invalid: имя занято', { delay: 100 });
    const first = b.page.runNode((f) => f.addNode('x'));
    expect(b.s.nodeBusy).toBe(true);
    expect(await b.page.runNode((f) => f.addNode('y'))).toBe(false);
    await b.clock.advance(100);
    expect(await first).toBe(false);
    expect(b.s.nodeBusy).toBe(false);
    expect(b.s.nodeError).toEqual({ code: 'invalid', detail: 'имя занято' });
    expect(b.script.callsOf('AddNode')).toHaveLength(1);
    expect(b.script.callsOf('Nodes')).toHaveLength(0);
    b.script.answer('AddNode', { ok: 1 });
    expect(await b.page.runNode((f) => f.addNode('z'))).toEqual({ ok: 1 });
    expect(b.s.nodeError.code).toBe('');
    expect(b.script.callsOf('Nodes')).toHaveLength(1);
  });

  test('the account runner keeps a code only', async () => {
    const b = await booted();
    b.script.fail('UnlinkIdentity', 'last_identity: hub text');
    expect(await b.page.runAccount((f) => f.unlinkIdentity('google'))).toBe(false);
    expect(b.s.accountError).toBe('internal');
    b.script.fail('UnlinkIdentity', 'last_identity');
    await b.page.runAccount((f) => f.unlinkIdentity('google'));
    expect(b.s.accountError).toBe('last_identity');
  });

  test('a mandatory update cannot be put off; a manual check clears "later"', async () => {
    const b = await booted();
    b.script.emit('update:state', { phase: 'available', version: '2.0.0', mandatory: false });
    b.page.openUpdate();
    b.page.postponeUpdate();
    expect(b.s.updateLater).toBe(true);
    b.script.answer('CheckUpdate', { phase: 'available', version: '2.0.1' });
    await b.page.checkUpdateNow();
    expect(b.s.updateLater).toBe(false);
    b.script.emit('update:state', { phase: 'available', version: '2.0.1', mandatory: true });
    b.page.openUpdate();
    b.page.postponeUpdate();
    expect(b.s.updateOpen).toBe(true);
    b.script.fail('InstallUpdate', 'update_busy');
    await b.page.installUpdateNow();
    expect(b.s.updateError).toBe('update_busy');
  });

  test('copy and media helpers', async () => {
    const b = await booted();
    expect(await b.page.copyToClipboard('x')).toBe(true);
    expect(b.page.mediaSrc('/media/a.png')).toBe('/hubmedia/a.png');
    expect(b.page.mediaSrc('')).toBe('');
  });
});
