// Browser cases of the library, downloads and settings screens and the
// install dialog: the preview back end for the look, the scripted runtime
// with fake timers for the steps and errors.
import { until } from './guard.mjs';
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

const pkg = (id, number, extra = {}) => ({
  id: String(id),
  kind: 'client',
  title: 'Клиент Interlude',
  chronicle: 'INTERLUDE',
  version: { id: String(id * 10 + number), number, totalBytes: 6 * GiB, files: 9812 },
  ...extra,
});
const project = (id, name, packages, extra = {}) => ({
  id: String(id),
  name,
  domain: name.toLowerCase() + '.example',
  logo: '',
  banner: '',
  tier: 0,
  votes: 1200,
  servers: [{ id: String(id * 10), name: name + ' x10', chronicle: 'INTERLUDE', rates: 10 }],
  packages,
  ...extra,
});
export const CATALOG = [
  project(101, 'Aurora', [pkg(2001, 3)], { tier: 2 }),
  project(102, 'Valhalla', [pkg(2002, 5, { chronicle: 'HIGH_FIVE' })], { tier: 1 }),
  project(103, 'Patches', [pkg(2003, 1, { kind: 'file', title: 'Патч' })]),
];
const game = (id, p, extra = {}) => ({
  id: String(id),
  packageId: p.id,
  projectName: 'Aurora',
  title: p.title,
  kind: p.kind,
  dir: '/games/' + p.id,
  versionId: p.version.id,
  versionNumber: p.version.number,
  totalBytes: p.version.totalBytes,
  launchPath: 'system/l2.exe',
  review: false,
  ...extra,
});
const job = (id, p, g, extra = {}) => ({
  id: String(id),
  gameId: g,
  packageId: p.id,
  projectName: 'Valhalla',
  title: p.title,
  kind: 'install',
  state: 'running',
  versionNumber: p.version.number,
  phase: 'downloading',
  files: 2600,
  filesTotal: 9812,
  bytes: 2 * GiB,
  bytesTotal: 6 * GiB,
  speed: 14 * MiB,
  etaSec: 300,
  reusedBytes: 0,
  nodes: ['fra-1'],
  problem: '',
  retryInSec: 0,
  ...extra,
});
const signedIn = {
  status: 'signedIn',
  me: { user: { id: '7', name: 'Игрок', createdAt: '2025-01-01T00:00:00Z' }, identities: [], roles: { admin: false, projects: 0 } },
  stale: false,
  notice: '',
  providers: { telegram: true, google: true, email: true },
  login: { phase: '' },
};
const readyLib = { dir: '/games', ready: true, problem: '', links: true, freeBytes: 200 * GiB, games: 1 };
const plan = (estimate = {}) => ({
  packageId: '2002',
  projectId: '102',
  projectName: 'Valhalla',
  title: 'Клиент Interlude',
  versionNumber: 5,
  libraryDir: '/games',
  estimate: { files: 9812, totalBytes: 6 * GiB, readyBytes: 0, cachedBytes: GiB, fetchBytes: 5 * GiB, matchBytes: 0, matchFetchBytes: 0, diskBytes: 5 * GiB, freeBytes: 200 * GiB, enough: true, links: true, ...estimate },
});

// The scripted start: fake timers and the given answers.
const bench = (defaults) => ({
  script: (d) => window.TavrinBench.start({ fakeTimers: true, defaults: d }),
  arg: { Catalog: { projects: CATALOG }, CacheInfo: { files: 10, bytes: 3 * GiB, sharedBytes: GiB, freeBytes: 200 * GiB }, ...defaults },
});
const calls = (page, name) => page.evaluate((n) => window.TavrinBench.script.callsOf(n).map((c) => c.args), name);
const answer = (page, name, value, opts) => page.evaluate(([n, v, o]) => window.TavrinBench.script.answer(n, v, o ?? {}), [name, value, opts]);
const fail = (page, name, text) => page.evaluate(([n, t]) => window.TavrinBench.script.fail(n, t), [name, text]);
const emit = (page, event, value) => page.evaluate(([e, v]) => window.TavrinBench.script.emit(e, v), [event, value]);
const advance = (page, ms) => page.evaluate((m) => window.TavrinBench.clock.advance(m), ms);

export default function register({ test, expect, waitFor, open, clean, shot, text, ready }) {
  const screen = (page, id) => waitFor(page, (i) => document.querySelector('[data-screen]')?.dataset.screen === i, id, id + ' screen');
  const openNav = async (page, id) => {
    await page.click(`[data-nav=${id}]`);
    await screen(page, id);
  };
  const step = (page, name) => waitFor(page, (n) => document.querySelector('[data-testid=install-dialog]')?.dataset.step === n, name, 'install step ' + name);

  test('library on the preview back end: my games, the catalog and a project page', async () => {
    const page = await open('', { lang: 'ru-RU' });
    await ready(page);
    await openNav(page, 'library');
    await page.waitForSelector('[data-testid=project-tile]');
    await page.waitForSelector('[data-testid=game-card]');
    const actions = await page.$$eval('[data-testid=library-mine] [data-testid=game-action]', (els) => els.map((e) => e.dataset.action));
    expect(actions.join() === 'play,stopped,play,working,stopped', 'game actions ' + actions);
    await shot(page, 'library');
    await page.fill('[data-testid=library-search]', 'giran');
    await waitFor(page, () => document.querySelectorAll('[data-testid=project-tile]').length === 1, null, 'one tile');
    await page.fill('[data-testid=library-search]', 'zzz');
    await page.waitForSelector('[data-testid=catalog-nothing]');
    await page.fill('[data-testid=library-search]', '');
    await page.click('[data-testid=project-tile][data-project="101"] button');
    await page.waitForSelector('[data-testid=project-name]');
    expect((await text(page, '[data-testid=project-about]')).startsWith('Подробный рассказ'), 'about text');
    await shot(page, 'library-project');
    await page.click('[data-testid=library-back]');
    await page.waitForSelector('[data-testid=library-all]');
    await clean(page);
  });

  test('home: the player\'s games carry a compact game button (preview back end)', async () => {
    const page = await open('', { lang: 'ru-RU' });
    await ready(page);
    await page.waitForSelector('[data-testid=home-mine] [data-testid=home-game] [data-testid=game-action]');
    const tiles = await page.$$eval('[data-testid=home-game]', (els) => els.map((e) => e.querySelector('[data-testid=game-action]')?.dataset.action ?? ''));
    expect(tiles.length > 0 && tiles.every(Boolean), 'every tile has its button: ' + tiles);
    await page.locator('[data-testid=home-mine]').scrollIntoViewIfNeeded();
    await shot(page, 'home-my-games');
    await page.click('[data-testid=home-game] .tile__open');
    await screen(page, 'library');
    await page.waitForSelector('[data-testid=project-name]');
    await clean(page);
  });

  test('a live project: its page shows the stream cards of the feed (preview back end)', async () => {
    const page = await open('', { lang: 'ru-RU' });
    await ready(page);
    await openNav(page, 'library');
    await page.click('[data-testid=project-tile][data-project="101"] button');
    await page.waitForSelector('[data-testid=project-streams] [data-testid=stream-card]');
    const cards = await page.$$eval('[data-testid=project-streams] [data-testid=stream-card]', (els) => els.map((e) => e.dataset.channel));
    expect(cards.join() === '9100', 'the project\'s one stream, by channel: ' + cards);
    expect((await text(page, '[data-testid=project-streams] h2')) === 'Стримы проекта', 'block title');
    // Without a preview picture the play mark stands clear of the platform name, in the page's font.
    const pic = await page.evaluate(() => {
      const card = document.querySelector('[data-testid=project-streams] [data-testid=stream-card]');
      const name = card.querySelector('[data-testid=stream-blank]').getBoundingClientRect();
      const play = card.querySelector('.scard__pic svg').getBoundingClientRect();
      const overlap = play.bottom > name.top && play.top < name.bottom && play.right > name.left && play.left < name.right;
      return { overlap, font: getComputedStyle(card.querySelector('.scard__pic')).fontFamily, body: getComputedStyle(document.body).fontFamily };
    });
    expect(!pic.overlap, 'play mark over the platform name');
    expect(pic.font === pic.body, 'picture button font ' + pic.font);
    await shot(page, 'library-project-live');
    // A project without a stream shows no block.
    await page.click('[data-testid=library-back]');
    await page.click('[data-testid=project-tile][data-project="104"] button');
    await page.waitForSelector('[data-testid=project-name]');
    expect((await page.$('[data-testid=project-streams]')) === null, 'no stream block');
    await clean(page);
  });

  test('install dialog: sign-in, folder, plan with a client folder, start (scripted, fake timers)', async () => {
    const page = await open('', { bench: bench({}) });
    await ready(page);
    await openNav(page, 'library');
    await page.waitForSelector('[data-project="102"] [data-testid=game-action]');
    expect((await text(page, '[data-project="103"] [data-testid=game-action]')).trim() === 'Скачать', 'file package label');
    await page.click('[data-project="102"] [data-testid=game-action]');
    await step(page, 'signin');
    await shot(page, 'install-signin');
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.querySelector('[data-testid=install-dialog]'), null, 'closed');

    await emit(page, 'account:changed', signedIn);
    await answer(page, 'LibraryChoices', [
      { dir: '/mnt/big', freeBytes: 600 * GiB, plain: true },
      { dir: '/home/игры', freeBytes: 40 * GiB, plain: false },
    ]);
    await page.click('[data-project="102"] [data-testid=game-action]');
    await step(page, 'folder');
    await page.click('[data-dir="/home/игры"]');
    await page.waitForSelector('[data-testid=install-not-plain]');
    await page.click('[data-dir="/mnt/big"]');
    await shot(page, 'install-folder');
    await fail(page, 'SetLibraryDir', 'library_in_use');
    await page.click('[data-testid=install-confirm]');
    await page.waitForSelector('[data-testid=install-error]');
    expect((await page.getAttribute('[data-testid=install-dialog]', 'data-step')) === 'folder', 'stays at folder');

    await answer(page, 'SetLibraryDir', readyLib);
    await answer(page, 'Library', readyLib);
    await answer(page, 'PlanInstall', plan());
    await page.click('[data-testid=install-confirm]');
    await step(page, 'plan');
    await page.waitForSelector('[data-testid=install-plan]');
    expect((await calls(page, 'SetLibraryDir')).at(-1)[0] === '/mnt/big', 'folder set');
    await shot(page, 'install-plan');

    await answer(page, 'PickClientFolder', '/old/Lineage II');
    await answer(page, 'PlanInstall', plan({ matchBytes: 4 * GiB, matchFetchBytes: 3 * GiB }));
    await page.click('[data-testid=install-source-pick]');
    await page.waitForSelector('[data-testid=install-source-dir]');
    await waitFor(page, () => document.querySelector('[data-testid=install-fetch]').textContent === 'около 2 ГБ', null, 'fetch about 2 GB');
    expect((await calls(page, 'PlanInstall')).at(-1).join() === '2002,/old/Lineage II', 'plan with the folder');
    await shot(page, 'install-plan-source');

    await fail(page, 'Install', 'gone');
    await page.click('[data-testid=install-start]');
    await page.waitForSelector('[data-testid=install-error]');
    expect((await text(page, '[data-testid=install-error]')).length > 0, 'start error shown');
    await answer(page, 'Install', null);
    await page.click('[data-testid=install-start]');
    await screen(page, 'downloads');
    expect((await page.$('[data-testid=install-dialog]')) === null, 'dialog closed');
    expect((await calls(page, 'Install')).at(-1).join() === '2002,/old/Lineage II', 'install with the folder');
    await clean(page);
  });

  test('install dialog by keyboard alone: focus moves in, stays, shows its ring, and comes back (scripted, fake timers)', async () => {
    const page = await open('', { bench: bench({ Account: signedIn, Library: { dir: '', ready: false, problem: 'library_not_set', links: false, freeBytes: 0, games: 0 } }) });
    await ready(page);
    await openNav(page, 'library');
    await answer(page, 'LibraryChoices', [
      { dir: '/mnt/big', freeBytes: 600 * GiB, plain: true },
      { dir: '/home/games', freeBytes: 40 * GiB, plain: true },
    ]);
    const opener = '[data-project="102"] [data-testid=game-action]';
    await page.waitForSelector(opener);
    // Where the focus is, and whether it shows.
    const focus = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const cs = getComputedStyle(el);
        return { inDialog: !!el.closest('[data-testid=install-dialog]'), ring: cs.outlineStyle !== 'none' || cs.boxShadow !== 'none', id: el.dataset.testid ?? el.dataset.dir ?? el.tagName };
      });
    const tabTo = async (match) => {
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press('Tab');
        const f = await focus();
        expect(f.inDialog, 'focus left the dialog at ' + f.id);
        expect(f.ring, 'no focus ring on ' + f.id);
        if (f.id === match) return;
      }
      throw new Error('Tab never reached ' + match);
    };
    await page.focus(opener);
    await page.keyboard.press('Enter');
    await step(page, 'folder');
    expect((await focus()).inDialog, 'the dialog took the focus');
    await tabTo('/home/games');
    await page.keyboard.press('Space');
    await waitFor(page, () => document.querySelector('[data-dir="/home/games"]').getAttribute('aria-checked') === 'true', null, 'second folder chosen');
    await shot(page, 'install-keyboard-folder');
    // Round the dialog and back: the focus never leaves it.
    for (let i = 0; i < 8; i++) await page.keyboard.press('Shift+Tab');
    expect((await focus()).inDialog, 'Shift+Tab stays inside');
    await answer(page, 'SetLibraryDir', readyLib);
    await answer(page, 'Library', readyLib);
    await answer(page, 'PlanInstall', plan());
    await tabTo('install-confirm');
    await page.keyboard.press('Enter');
    await step(page, 'plan');
    await page.waitForSelector('[data-testid=install-plan]');
    expect((await calls(page, 'SetLibraryDir')).at(-1)[0] === '/home/games', 'folder set by keyboard');
    await tabTo('install-start');
    await shot(page, 'install-keyboard-plan');
    // Escape closes, and the focus returns to the button that opened the dialog.
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.querySelector('[data-testid=install-dialog]'), null, 'closed by Escape');
    expect(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), 'focus back on the opener');
    await page.keyboard.press('Enter');
    await step(page, 'plan');
    await tabTo('install-start');
    await answer(page, 'Install', null);
    await page.keyboard.press('Enter');
    await screen(page, 'downloads');
    expect((await calls(page, 'Install')).length === 1, 'installed by keyboard');
    await clean(page);
  });

  // The application answers later than the pressed button turns off: by
  // then the browser has taken the focus off it. A button on again when the
  // answer comes takes the focus back; a refused folder leaves the confirm
  // button off, and the focus goes on to another folder, so that the next
  // Enter asks for one and does not close the dialog.
  test('install dialog: an answer that comes after the focus fell leaves it where the dialog says, by mouse and by keyboard (scripted, fake timers)', async () => {
    const notSet = { dir: '', ready: false, problem: 'library_not_set', links: false, freeBytes: 0, games: 0 };
    const lost = { dir: '/lost', ready: false, problem: 'library_unavailable', links: true, freeBytes: 0, games: 2 };
    const cases = [
      // [library, step, button pressed, how, the call that fails late and its error, where the focus lands]
      [notSet, 'folder', 'install-confirm', 'mouse', ['SetLibraryDir', 'library_unavailable: read_only'], 'install-other'],
      [notSet, 'folder', 'install-confirm', 'keyboard', ['SetLibraryDir', 'library_unavailable: read_only'], 'install-other'],
      [notSet, 'folder', 'install-confirm', 'mouse', ['SetLibraryDir', 'library_unavailable: not_folder'], 'install-other'],
      [notSet, 'folder', 'install-confirm', 'keyboard', ['SetLibraryDir', 'library_unavailable: not_folder'], 'install-other'],
      [notSet, 'folder', 'install-confirm', 'keyboard', ['SetLibraryDir', 'library_in_use'], 'install-confirm'],
      [lost, 'lost', 'install-retry', 'keyboard', ['RetryLibrary', 'library_unavailable'], 'install-retry'],
      [readyLib, 'plan', 'install-start', 'keyboard', ['Install', 'gone'], 'install-start'],
    ];
    for (const [library, at, button, how, [method, error], want] of cases) {
      const what = `${method} ${error}, ${how}`;
      const page = await open('', { bench: bench({ Account: signedIn, Library: library, PlanInstall: plan() }) });
      await ready(page);
      await openNav(page, 'library');
      await page.evaluate(([m, e]) => {
        const s = window.TavrinBench.script;
        s.answer('LibraryChoices', [
          { dir: '/mnt/ro/Tavrin', freeBytes: 600 * 2 ** 30, plain: true },
          { dir: '/home/games', freeBytes: 40 * 2 ** 30, plain: true },
        ]);
        s.fail(m, e, { delay: 1000 });
      }, [method, error]);
      await page.click('[data-project="102"] [data-testid=game-action]');
      await step(page, at);
      await page.waitForSelector(`[data-testid=${button}]:enabled`);
      if (how === 'mouse') await page.click(`[data-testid=${button}]`);
      else {
        await page.focus(`[data-testid=${button}]`);
        await page.keyboard.press('Enter');
      }
      await until(page, () => document.activeElement === document.body, null, 'the focus taken off the pressed button: ' + what);
      await advance(page, 1000);
      await page.waitForSelector('[data-testid=install-error]');
      const on = await page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName);
      expect(on === want, `${what}: the focus is on ${on}, not on ${want}`);
      if (want === 'install-other') {
        await page.keyboard.press('Enter');
        await until(page, () => window.TavrinBench.script.callsOf('PickLibraryDir').some((c) => c.done), null, 'another folder asked for: ' + what);
        expect((await page.$('[data-testid=install-dialog]')) !== null, what + ': the dialog closed');
      }
      await clean(page);
    }
  });

  // "Remove the leftovers" of games whose uninstall stopped, by mouse and
  // by keyboard: while it runs the button is off and the focus falls; once
  // it ends the focus is back in the library, on the card's own button when
  // the game stays (stopped again, told once, with the stop, in the alert),
  // else on the card now in its place, else on the block below.
  test('remove the leftovers: the stop told once in the alert, and the focus kept at the card\'s place (scripted, fake timers)', async () => {
    const MOUNT = 'unsafe_path: /games/2001/saves/cloud: папка другой файловой системы (точка монтирования), в неё удаление не входит';
    const a = game(71, CATALOG[0].packages[0], { uninstallStopped: true, uninstallError: MOUNT });
    const b = game(72, CATALOG[1].packages[0], { projectName: 'Valhalla', uninstallStopped: true });
    for (const how of ['mouse', 'keyboard']) {
      const page = await open('', { bench: bench({ Account: signedIn, Library: readyLib, InstalledGames: [a, b], Downloads: [] }) });
      await ready(page);
      await openNav(page, 'library');
      const action = (id) => `[data-game="${id}"] [data-testid=game-action]`;
      await page.waitForSelector(action(72));
      const press = async (what, id, answer, games) => {
        await page.evaluate(([r, g]) => {
          const s = window.TavrinBench.script;
          window.__release = s.hold('UninstallGame');
          if (r) s.fail('UninstallGame', r, { once: true });
          else s.answer('UninstallGame', null, { once: true });
          s.answer('InstalledGames', g);
        }, [answer, games]);
        if (how === 'mouse') await page.click(action(id));
        else {
          await page.focus(action(id));
          await page.keyboard.press('Enter');
        }
        await until(page, () => document.activeElement === document.body, null, `${how}, ${what}: the focus taken off the pressed button`);
        await page.evaluate(() => window.__release());
        await until(page, () => !window.TavrinBench.script.callsOf('UninstallGame').some((c) => !c.done), null, 'the uninstall answered');
        await until(page, () => document.activeElement !== document.body, null, `${how}, ${what}: the focus back in the library`);
        return page.evaluate(() => {
          const el = document.activeElement;
          return (el.closest('[data-game]')?.dataset.game ?? '') + ' ' + (el.dataset.testid ?? el.tagName);
        });
      };
      // stopped again: the same button, and the reason once, in the alert
      let on = await press('stopped again', 71, MOUNT, [a, b]);
      expect(on === '71 game-action', `${how}: stopped again, the focus is on ${on}`);
      const alert = await text(page, '[role=alert][data-testid=library-error]');
      expect(alert.startsWith('Удаление остановлено. ') && alert.includes('Папка: /games/2001/saves/cloud'), 'the alert: ' + alert);
      expect((await page.$('[data-game="71"] [data-testid=game-uninstall-stopped]')) === null, 'the reason told twice');
      expect((await text(page, '[data-game="72"] [data-testid=game-uninstall-stopped]')).includes('Приложение закрылось'), 'the other card tells its own stop');
      await shot(page, 'library-uninstall-stopped-' + how);
      // gone: the card now in its place
      on = await press('the card gone', 71, '', [b]);
      expect(on === '72 game-action', `${how}: the card gone, the focus is on ${on}`);
      // the last gone: the block below
      on = await press('the last card gone', 72, '', []);
      expect(on === ' H2' && (await page.evaluate(() => !!document.activeElement.closest('[data-testid=library-all]'))), `${how}: no card left, the focus is on ${on}`);
      await clean(page);
    }
  });

  test('library tiles and game heads show the focus ring (preview back end)', async () => {
    const page = await open('', { lang: 'ru-RU' });
    await ready(page);
    await openNav(page, 'library');
    await page.waitForSelector('[data-testid=game-card]');
    await page.waitForSelector('[data-testid=project-tile]');
    const rings = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      rings.push(await page.evaluate(() => {
        const el = document.activeElement;
        // Past the last control the focus leaves the page for a moment.
        if (!el || el === document.body) return { ring: true, what: 'outside the page' };
        const cs = getComputedStyle(el);
        return { ring: cs.outlineStyle !== 'none' || cs.boxShadow !== 'none', what: el.className + ' ' + (el.textContent ?? '').trim().slice(0, 20) };
      }));
    }
    const bare = rings.filter((r) => !r.ring).map((r) => r.what);
    expect(bare.length === 0, 'controls without a focus ring: ' + bare.join(' | '));
    expect(rings.some((r) => r.what.includes('lib__tilehead')) && rings.some((r) => r.what.includes('lib__gamehead')), 'tiles and game heads reached: ' + rings.map((r) => r.what).join(' | '));
    await shot(page, 'library-focus-ring');
    await clean(page);
  });

  test('install dialog: a lost library, a moving library, no space', async () => {
    const page = await open('', { bench: bench({ Account: signedIn, Library: { dir: '/lost', ready: false, problem: 'library_unavailable', links: true, freeBytes: 0, games: 2 } }) });
    await ready(page);
    await openNav(page, 'library');
    await page.click('[data-project="102"] [data-testid=game-action]');
    await step(page, 'lost');
    expect((await text(page, '[data-testid=install-lost-dir]')) === '/lost', 'lost folder');
    await shot(page, 'install-lost');
    await fail(page, 'RetryLibrary', 'library_unavailable');
    await page.click('[data-testid=install-retry]');
    await page.waitForSelector('[data-testid=install-error]');
    await page.click('[data-testid=install-close]');

    await answer(page, 'Library', { dir: '/games', ready: false, problem: 'library_moving', links: true, freeBytes: 0, games: 2 });
    await page.click('[data-project="102"] [data-testid=game-action]');
    await page.waitForSelector('[data-testid=install-error]');
    expect((await text(page, '[data-testid=install-error]')).length > 0, 'moving error');
    await shot(page, 'install-moving');
    await page.click('[data-testid=install-close]');

    await answer(page, 'Library', readyLib);
    await answer(page, 'PlanInstall', plan({ enough: false, diskBytes: 300 * GiB }));
    await page.click('[data-project="102"] [data-testid=game-action]');
    await page.waitForSelector('[data-testid=install-no-space]');
    expect(await page.isDisabled('[data-testid=install-start]'), 'start disabled');
    await shot(page, 'install-no-space');
    await clean(page);
  });

  test('downloads: progress, pause, resume and cancel with its question (scripted)', async () => {
    const [a, b, c] = CATALOG.map((p) => p.packages[0]);
    const jobs = [
      job(1, b, '11', { warning: 'source_unreadable' }),
      job(2, a, '12', { state: 'paused', speed: 0, etaSec: 0 }),
      job(3, c, '13', { state: 'waiting', problem: 'network', retryInSec: 90 }),
      job(4, a, '14', { state: 'failed', problem: 'sign_in', kind: 'update' }),
      job(5, a, '15', { state: 'queued', kind: 'verify' }),
      job(6, c, '16', { state: 'queued', kind: 'repair' }),  // a kind this page does not know
    ];
    const page = await open('', { bench: bench({ Account: signedIn, Library: readyLib, Downloads: jobs, Settings: { ...(await defaultsSettings()), speedLimitKb: 5120 } }) });
    await ready(page);
    await openNav(page, 'downloads');
    await page.waitForSelector('[data-job="5"]');
    expect((await page.$('[data-job="5"] [role=progressbar]')) === null, 'a queued job has no bar');
    expect((await text(page, '[data-job="3"] [data-testid=job-state]')).includes('1 мин') || (await text(page, '[data-job="3"] [data-testid=job-state]')).includes('2 мин'), 'waiting time');
    expect((await page.$('[data-job="4"] [data-testid=job-signin]')) !== null, 'sign-in button');
    expect((await text(page, '[data-job="1"] [data-testid=job-warning]')).includes('Папку с клиентом не удалось открыть'), 'unreadable client folder');
    expect((await page.$('[data-job="2"] [data-testid=job-warning]')) === null, 'no warning without one');
    await page.waitForSelector('[data-testid=downloads-limited]');
    await shot(page, 'downloads');
    await page.click('[data-job="1"] [data-testid=job-pause]');
    await page.click('[data-job="2"] [data-testid=job-resume]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('ResumeDownload').length === 1, null, 'resumed');
    expect((await calls(page, 'PauseDownload')).at(-1)[0] === '1', 'paused job 1');
    expect((await calls(page, 'ResumeDownload')).at(-1)[0] === '2', 'resumed job 2');
    // the question is a dialog: its buttons say what they do, the focus goes
    // in (to "keep going"), Escape closes it and the focus comes back
    await page.focus('[data-job="1"] [data-testid=job-cancel]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-job="1"] [data-testid=cancel-question]');
    expect((await text(page, '[data-job="1"] [data-testid=cancel-yes]')) === 'Остановить' && (await text(page, '[data-job="1"] [data-testid=cancel-no]')) === 'Продолжить', 'the two answers');
    await waitFor(page, () => document.activeElement?.dataset.testid === 'cancel-no', null, 'the focus in the question');
    await shot(page, 'downloads-cancel');
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.querySelector('[data-testid=cancel-question]') && document.activeElement?.matches('[data-job="1"] [data-testid=job-cancel]'), null, 'closed by Escape, the focus back on its button');
    // a job of a kind the page does not know shows that kind, and its
    // question does not call it an install
    expect((await text(page, '[data-job="6"]')).includes('repair'), 'the unknown kind shown as itself');
    await page.click('[data-job="6"] [data-testid=job-cancel]');
    await page.waitForSelector('[data-job="6"] [data-testid=cancel-question]');
    expect((await text(page, '[data-job="6"] [data-testid=cancel-question] .dl__ask')) === 'Остановить задачу «repair»?', 'the unknown kind\'s question');
    await page.click('[data-job="6"] [data-testid=cancel-no]');
    await page.click('[data-job="1"] [data-testid=job-cancel]');
    await page.click('[data-job="1"] [data-testid=cancel-yes]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('CancelDownload').length === 1, null, 'cancelled');
    await emit(page, 'library:jobs', []);
    await page.waitForSelector('[data-testid=downloads-empty]');
    await clean(page);
  });

  test('settings: clamping, the lost library with retry and reset (scripted)', async () => {
    const lost = { dir: '/lost', ready: false, problem: 'library_unavailable', links: true, freeBytes: 0, games: 3 };
    const page = await open('', { bench: bench({ Library: lost }) });
    await ready(page);
    await openNav(page, 'settings');
    await page.waitForSelector('[data-testid=lost-reset]');
    await page.fill('[data-testid=set-parallel]', '40');
    await page.press('[data-testid=set-parallel]', 'Enter');
    await page.locator('[data-testid=set-parallel]').blur();
    await waitFor(page, () => window.TavrinBench.script.callsOf('SaveSettings').length > 0, null, 'saved');
    expect((await calls(page, 'SaveSettings')).at(-1)[0].parallel === 16, 'parallel clamped to 16');
    expect((await page.inputValue('[data-testid=set-parallel]')) === '16', 'field shows 16');
    await page.fill('[data-testid=set-speed]', '2.6');
    await page.locator('[data-testid=set-speed]').blur();
    await waitFor(page, () => window.TavrinBench.script.callsOf('SaveSettings').at(-1)?.args[0].speedLimitKb === 3072, null, 'speed 3072');
    expect((await page.inputValue('[data-testid=set-speed]')) === '3', 'speed shows 3');

    await fail(page, 'RetryLibrary', 'library_unavailable');
    await page.click('[data-testid=lost-retry]');
    await page.waitForSelector('[data-testid=lost-still]');
    await shot(page, 'settings-lost');
    await answer(page, 'PickLibraryDir', { dir: '/fresh', freeBytes: 90 * GiB, plain: true });
    await page.click('[data-testid=lost-reset]');
    await page.waitForSelector('[data-testid=reset-panel]');
    await shot(page, 'settings-reset-ask');
    await answer(page, 'ResetLibrary', readyLib);
    await answer(page, 'Library', readyLib);
    await page.click('[data-testid=reset-start]');
    await page.waitForSelector('[data-testid=reset-done]');
    expect((await calls(page, 'ResetLibrary')).at(-1)[0] === '/fresh', 'reset to the chosen folder');
    await page.waitForSelector('[data-testid=settings-cache]');
    await shot(page, 'settings-reset-done');
    await clean(page);
  });

  test('settings: a library move with progress, the 1 s poll and its end (scripted, fake timers)', async () => {
    const page = await open('', { bench: bench({ Library: readyLib }) });
    await ready(page);
    await openNav(page, 'settings');
    await page.waitForSelector('[data-testid=move-button]');
    await answer(page, 'PickLibraryDir', { dir: '/new', freeBytes: 10 * GiB, plain: true });
    await answer(page, 'PlanLibraryMove', { dir: '/new', sameDisk: false, bytes: 50 * GiB, freeBytes: 10 * GiB, enough: false, plain: true });
    await page.click('[data-testid=move-button]');
    await page.waitForSelector('[data-testid=move-no-space]');
    expect(await page.isDisabled('[data-testid=move-start]'), 'start disabled without space');
    expect(!(await page.isDisabled('[data-testid=move-other]')), 'other folder stays');
    await answer(page, 'PlanLibraryMove', { dir: '/new', sameDisk: false, bytes: 50 * GiB, freeBytes: 90 * GiB, enough: true, plain: true });
    await page.click('[data-testid=move-other]');
    await waitFor(page, () => !document.querySelector('[data-testid=move-no-space]') && !document.querySelector('[data-testid=move-start]').disabled, null, 'plan with space');
    await shot(page, 'settings-move-plan');
    const active = { active: true, stopping: false, from: '/games', to: '/new', phase: 'copy', files: 1000, filesDone: 250, bytes: 50 * GiB, bytesDone: 12.5 * GiB, result: '', problem: '', detail: '', leftover: false };
    await answer(page, 'MoveLibrary', active);
    await answer(page, 'LibraryMove', { ...active, filesDone: 500, bytesDone: 25 * GiB });
    await answer(page, 'Library', { ...readyLib, ready: false, problem: 'library_moving' });
    await page.click('[data-testid=move-start]');
    await page.waitForSelector('[data-testid=move-active]');
    await waitFor(page, () => document.querySelector('[data-testid=move-active] [role=progressbar]')?.getAttribute('aria-valuenow') === '25', null, '25 %');
    const before = (await calls(page, 'LibraryMove')).length;
    await advance(page, 1000);
    await waitFor(page, () => document.querySelector('[data-testid=move-active] [role=progressbar]')?.getAttribute('aria-valuenow') === '50', null, '50 % by the poll');
    expect((await calls(page, 'LibraryMove')).length === before + 1, 'one poll a second');
    expect((await page.$('[data-testid=lost-retry]')) === null && (await page.$('[data-testid=library-choose]')) === null, 'folder buttons hidden');
    await shot(page, 'settings-move-copy');
    await emit(page, 'library:move', { ...active, phase: 'switch' });
    await page.waitForSelector('[data-testid=move-late]');
    await answer(page, 'Library', { ...readyLib, dir: '/new' });
    const settingsBefore = (await calls(page, 'Settings')).length;
    await emit(page, 'library:move', { ...active, active: false, phase: '', result: 'done', leftover: true });
    await page.waitForSelector('[data-testid=move-result][data-result=done]');
    await waitFor(page, () => document.querySelector('[data-testid=library-dir]')?.textContent === '/new', null, 'new folder shown');
    expect((await calls(page, 'Settings')).length === settingsBefore + 1, 'settings read again');
    const polls = (await calls(page, 'LibraryMove')).length;
    await advance(page, 3000);
    expect((await calls(page, 'LibraryMove')).length === polls, 'poll stopped');
    await shot(page, 'settings-move-done');
    await page.click('[data-testid=move-close]');
    await waitFor(page, () => !document.querySelector('[data-testid=move-result]'), null, 'result closed');
    await clean(page);
  });

  // A refusal naming a folder of 400 bytes with no blank in it (a Cyrillic
  // name), as the engine sends it: the library's alert, the game's card, a
  // refused move and a failed one name it whole, wrap it inside their boxes,
  // and no screen scrolls sideways, at the narrowest and the usual window.
  for (const lang of ['ru', 'en']) {
    test(`a long folder in a refusal wraps inside the card, the alert and the move's notes, ${lang}`, async () => {
      const name = 'сохранения'.repeat(20);
      const inGame = '/home/игрок/Games/games/Aurora-2001/saves/' + name;
      const inLibrary = '/home/игрок/Games/games/Aurora-2001/' + name;
      const at = 'путь выходит за пределы папки игры: ';
      const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', bench: bench({ Library: readyLib, InstalledGames: [game(7, CATALOG[0].packages[0])], Downloads: [] }) });
      await ready(page);
      // Every box that could scroll sideways (the document's own too), and
      // each box of `sel` that stands out of the one `within` it lies in.
      const measure = (sel, within) =>
        page.evaluate(
          ([sel, within, name]) => {
            const doc = document.scrollingElement;
            const wide = [doc, ...document.querySelectorAll('*')]
              .filter((el) => el === doc || ['auto', 'scroll'].includes(getComputedStyle(el).overflowX))
              .filter((el) => el.scrollWidth > el.clientWidth + 1)
              .map((el) => (el.dataset?.testid || el.className || el.tagName) + ' ' + el.scrollWidth + '>' + el.clientWidth);
            const boxes = [...document.querySelectorAll(sel)].map((el) => {
              const b = el.getBoundingClientRect();
              const c = el.closest(within).getBoundingClientRect();
              return { sel: el.dataset.testid ?? el.className, named: el.textContent.includes(name), inside: b.left >= c.left - 0.5 && b.right <= c.right + 0.5 };
            });
            return { wide, boxes };
          },
          [sel, within, name],
        );
      const check = async (what, sel, within, want) => {
        for (const w of [1000, 1280]) {
          await page.setViewportSize({ width: w, height: 800 });
          const m = await measure(sel, within);
          const where = `${what}, ${w} px, ${lang}: `;
          expect(m.wide.length === 0, where + 'scrolls sideways: ' + m.wide.join('; '));
          expect(m.boxes.length >= want, where + 'boxes ' + JSON.stringify(m.boxes));
          expect(m.boxes.every((b) => b.inside), where + 'out of their box: ' + JSON.stringify(m.boxes));
          expect(m.boxes.some((b) => b.named), where + 'the folder is not named whole: ' + JSON.stringify(m.boxes));
          await shot(page, `long-folder-${what.replace(/\W+/g, '-')}-${w}-${lang}`);
        }
      };

      await fail(page, 'UninstallGame', `unsafe_path: ${inGame}: папка другой файловой системы (точка монтирования), в неё удаление не входит`);
      await openNav(page, 'library');
      await page.click('[data-game="7"] [data-testid=game-settings]');
      await page.click('[data-testid=game-uninstall]');
      await page.click('[data-testid=uninstall-yes]');
      await page.waitForSelector('[data-testid=library-error]');
      await check('card and alert', '[data-testid=library] .note > span', '.note', 1);
      await check('card and alert in the library', '[data-testid=library] .note', '[data-testid=game-card], [data-testid=library]', 1);

      await openNav(page, 'settings');
      await page.waitForSelector('[data-testid=move-button]');
      await answer(page, 'PickLibraryDir', { dir: '/new', freeBytes: 10 * GiB, plain: true });
      await fail(page, 'PlanLibraryMove', `unsafe_path: ${at}${inLibrary} — папка другой файловой системы (точка монтирования)`);
      await page.click('[data-testid=move-button]');
      await page.waitForSelector('[data-testid=move-error]');
      await check('refused move', '[data-testid=move-error]', '.set__section', 1);

      const failed = { active: false, stopping: false, from: '/games', to: '/new', phase: '', files: 0, filesDone: 0, bytes: 0, bytesDone: 0, result: 'failed', problem: 'unsafe_path', leftover: false };
      await emit(page, 'library:move', { ...failed, detail: `folder_changed: ${at}${inLibrary} — папка сменилась во время копирования (её перенесли, подменили или смонтировали на её место другой диск)` });
      await page.waitForSelector('[data-testid=move-detail]');
      expect((await text(page, '[data-testid=move-detail]')).startsWith(at + inLibrary), 'the detail without its reason');
      await check('failed move', '[data-testid=move-result] > *', '[data-testid=move-result]', 2);
      await clean(page);
    });
  }

  test('settings on the preview back end, light theme', async () => {
    const page = await open('', { theme: 'light' });
    await ready(page);
    await openNav(page, 'settings');
    await page.waitForSelector('[data-testid=settings-about]');
    await shot(page, 'settings-preview-light');
    await clean(page);
  });
}

// The boot defaults' settings record (the bench's own), for cases that change one field.
async function defaultsSettings() {
  return { theme: 'dark', language: '', libraryDir: '', parallel: 6, speedLimitKb: 0, copyFiles: false, cacheDays: 90, cacheMaxGb: 0, autoUpdate: false, playerOnTop: false, revision: 3 };
}
