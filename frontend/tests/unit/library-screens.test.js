// @vitest-environment jsdom
import { afterEach, describe, expect, test } from 'vitest';
import { flushSync } from 'svelte';
import { loadAllScreens } from '../../src/components/screens/screens.svelte.js';
import { signedIn } from './helpers.js';
import { mountPage, unmountPage } from './mounted.js';
import { bootDefaults } from '../../src/lib/bench/index.js';
import { ru, en } from '../../src/lib/i18n/texts.js';

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

const GiB = 1024 ** 3;
let page = null;
afterEach(unmountPage);

const ready = { dir: '/games', ready: true, problem: '', links: false, freeBytes: 9 * GiB, games: 1 };
const pkg = (id, v, kind = 'client') => ({ id, kind, title: 'Клиент', chronicle: 'INTERLUDE', version: { id: v, number: 3, totalBytes: GiB } });
const CATALOG = [
  { id: '1', name: 'Aurora', domain: 'aurora.example', tier: 2, votes: 10, servers: [], packages: [pkg('20', '201')] },
  { id: '2', name: 'Valhalla', domain: 'valhalla.example', tier: 0, votes: 0, servers: [], packages: [pkg('30', '301')] },
];
const game = (id, packageId, versionId, extra = {}) => ({ id, packageId, projectName: 'Aurora', title: 'Клиент', kind: 'client', dir: '/games/' + id, versionId, versionNumber: 3, totalBytes: GiB, launchPath: 'l2.exe', review: false, ...extra });

async function shell(defaults = {}, pageId = 'library') {
  const m = await mountPage({ Account: signedIn('1'), Library: ready, Catalog: { projects: CATALOG }, ...defaults });
  page = m.page;
  const { script, clock, target } = m;
  const step = async () => {
    await clock.advance(0);
    flushSync();
  };
  page.openPage(pageId);
  await step();
  await step();
  const q = (sel) => target.querySelector(sel);
  const all = (sel) => [...target.querySelectorAll(sel)];
  const commit = async (sel, value) => {
    const el = q(sel);
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
    await step();
    await step();
  };
  return { page, s: page.state, script, clock, target, q, all, step, commit };
}

describe('library screen', () => {
  test('my games carry their actions and chips; a game of an unlisted project cannot be opened', async () => {
    const f = await shell({
      InstalledGames: [game('7', '20', '200'), game('8', '99', '900', { projectName: 'Gone' }), game('9', '30', '0')],
      Downloads: [],
    });
    const cards = f.all('[data-testid=game-card]');
    expect(cards.map((c) => c.querySelector('[data-testid=game-action]').dataset.action)).toEqual(['update', 'play', 'broken']);
    expect(cards.map((c) => [...c.querySelectorAll('[data-chip]')].map((e) => e.dataset.chip))).toEqual([['game.updateReady'], ['library.notListed'], ['game.broken']]);
    expect(cards[1].querySelector('.lib__gamehead').disabled).toBe(true);
    expect(f.all('[data-testid=project-tile]')).toHaveLength(2);
    f.script.emit('library:jobs', [{ id: '5', gameId: '9', packageId: '30', state: 'running', phase: 'downloading', bytes: 1, bytesTotal: 4 }]);
    flushSync();
    expect(f.q('[data-game="9"] [data-testid=game-action]').textContent.trim()).toBe('Загрузка 25%');
    expect(f.q('[data-game="9"] [data-chip]')).toBe(null);
  });

  test('the game menu asks before uninstalling and runs it', async () => {
    const f = await shell({ InstalledGames: [game('7', '20', '201')] });
    f.q('[data-testid=game-settings]').click();
    flushSync();
    expect(f.q('[data-testid=game-dir]').textContent).toBe('/games/7');
    f.q('[data-testid=game-uninstall]').click();
    flushSync();
    expect(f.q('[data-testid=uninstall-question]').textContent).toContain('Aurora — Клиент');
    f.q('[data-testid=uninstall-yes]').click();
    await f.step();
    await f.step();
    expect(f.script.callsOf('UninstallGame').map((c) => c.args)).toEqual([['7']]);
    expect(f.q('[data-testid=uninstall-question]')).toBe(null);
  });

  // Uninstalls the game `id` from its card's settings, confirmed.
  const uninstallFromCard = async (f, id) => {
    f.q(`[data-game="${id}"] [data-testid=game-settings]`).click();
    flushSync();
    f.q('[data-testid=game-uninstall]').click();
    flushSync();
    f.q('[data-testid=uninstall-yes]').click();
    await f.step();
    await f.step();
  };

  // An uninstall stopped part-way (here by a drive mounted inside) keeps the
  // game and not all of its files, which the engine tells in the game's
  // record: the library's alert says once that it stopped and why, naming
  // the folder, and the card, marked stopped, offers to remove what is left;
  // one that ends takes the card away.
  const MOUNT = 'unsafe_path: /games/7/saves/cloud: папка другой файловой системы (точка монтирования), в неё удаление не входит';
  const stoppedGame = (why = MOUNT) => game('7', '20', '201', { uninstallStopped: true, uninstallError: why });
  const occurrences = (text, part) => text.split(part).length - 1;
  test('an uninstall that stopped is told once, with the stop, and its card offers to remove the rest', async () => {
    const f = await shell({ InstalledGames: [game('7', '20', '201'), game('8', '30', '301')] });
    f.script.fail('UninstallGame', MOUNT, { once: true });
    f.script.answer('InstalledGames', [stoppedGame(), game('8', '30', '301')]);
    await uninstallFromCard(f, '7');
    const card = () => f.q('[data-game="7"]');
    expect(card().querySelector('[data-testid=game-action]').dataset.action).toBe('broken');
    expect(card().querySelector('[data-testid=game-action]').textContent.trim()).toBe('Удалить остатки');
    expect([...card().querySelectorAll('[data-chip]')].map((e) => e.dataset.chip)).toEqual(['game.uninstallStopped']);
    const alert = f.q('[role=alert][data-testid=library-error]').textContent;
    expect(alert.startsWith('Удаление остановлено. ')).toBe(true);
    expect(alert).toContain('смонтирован другой диск');
    expect(alert).toContain('Папка: /games/7/saves/cloud');
    // the reason stands once on the screen: the card leaves it to the alert
    const reason = alert.slice('Удаление остановлено. '.length);
    expect(occurrences(f.q('[data-testid=library]').textContent, reason)).toBe(1);
    expect(card().querySelector('[data-testid=game-uninstall-stopped]')).toBe(null);
    // the other game is as it was
    expect(f.q('[data-game="8"] [data-testid=game-action]').dataset.action).toBe('play');
    expect(f.q('[data-game="8"] [data-chip]')).toBe(null);
    // the alert gone (another action), the card tells why itself
    f.page.clearLibraryError();
    flushSync();
    expect(f.q('[data-testid=library-error]')).toBe(null);
    expect(card().querySelector('[data-testid=game-uninstall-stopped]').textContent).toBe('Удаление остановлено. ' + reason);
    // once the drive is off, the rest goes
    f.script.answer('InstalledGames', [game('8', '30', '301')]);
    card().querySelector('[data-testid=game-action]').click();
    await f.step();
    await f.step();
    expect(f.script.callsOf('UninstallGame').map((c) => c.args)).toEqual([['7'], ['7']]);
    expect(card()).toBe(null);
    expect(f.q('[data-testid=library-error]')).toBe(null);
  });

  // The engine's record is what a card is built from, at every start: a game
  // whose uninstall stopped, or was cut off by the end of the app, shows so
  // from the first list the page is sent.
  test('after a restart a game whose uninstall did not end is told so, with why, not offered to play', async () => {
    const f = await shell({ InstalledGames: [stoppedGame(), game('8', '30', '301', { uninstallStopped: true })] });
    const [a, b] = f.all('[data-testid=game-card]');
    for (const c of [a, b]) {
      expect(c.querySelector('[data-testid=game-action]').dataset.action).toBe('broken');
      expect([...c.querySelectorAll('[data-chip]')].map((e) => e.dataset.chip)).toEqual(['game.uninstallStopped']);
    }
    expect(a.querySelector('[data-testid=game-uninstall-stopped]').textContent).toMatch(/^Удаление остановлено\. .*смонтирован другой диск.*Папка: \/games\/7\/saves\/cloud/);
    expect(b.querySelector('[data-testid=game-uninstall-stopped]').textContent).toBe(
      'Удаление остановлено. Приложение закрылось, не закончив удаление: часть файлов игры могла остаться.',
    );
    expect(f.q('[data-testid=library-error]')).toBe(null);
  });

  // The engine's refusal of a game whose folder lies outside the library,
  // naming a folder of 400 bytes: the page keeps its code and reason, gives
  // its own advice and names the folder whole, in either language.
  test.each(['ru', 'en'])('a refusal with a long folder keeps its code and its own advice (%s)', async (lang) => {
    const texts = lang === 'ru' ? ru : en;
    const dir = '/home/игрок/Игры/' + 'сохранения'.repeat(20);
    const f = await shell({ InstalledGames: [game('7', '20', '201', { dir })], Settings: { ...bootDefaults().Settings, language: lang } });
    f.script.fail('UninstallGame', `unsafe_path: outside_library: путь выходит за пределы папки игры: ${dir} — папка игры вне библиотеки /games/games`, { once: true });
    await uninstallFromCard(f, '7');
    expect(f.s.library.error.code).toBe('unsafe_path');
    expect(f.q('[data-testid=library-error]').textContent).toBe(texts['error.unsafe_path.outside_library'] + (lang === 'ru' ? ' Папка: ' : ' Folder: ') + dir);
  });

  // An uninstall the library refuses before it removes anything (a move of
  // the library under way, the library folder gone, the game gone, its
  // folder outside the library, its records or its job that cannot be read
  // or dropped) leaves the game whole, and the engine's record says so: its
  // card stays as it was, the refusal said where the library's errors are,
  // and not as a stop.
  test('an uninstall refused before it began leaves the card as it was', async () => {
    for (const refusal of ['library_moving', 'library_unavailable', 'library_not_set', 'not_found', 'unsafe_path', 'network', 'internal']) {
      const f = await shell({ InstalledGames: [game('7', '20', '201')] });
      f.script.fail('UninstallGame', refusal, { once: true });
      await uninstallFromCard(f, '7');
      expect(f.script.callsOf('UninstallGame').length, refusal).toBe(1);
      expect(f.s.library.error.code, refusal).toBe(refusal);
      expect(f.q('[data-testid=library-error]').textContent, refusal).not.toContain('Удаление остановлено');
      expect(f.q('[data-game="7"] [data-testid=game-action]').dataset.action, refusal).toBe('play');
      expect(f.q('[data-game="7"] [data-chip]'), refusal).toBe(null);
      expect(f.q('[data-game="7"] [data-testid=game-uninstall-stopped]'), refusal).toBe(null);
      unmountPage();
    }
  });

  test('the uninstall question is a dialog: it takes the focus, and Escape or its cancel closes it with the focus back on uninstall', async () => {
    const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    const cancel = () => [...document.querySelectorAll('[data-testid=uninstall-question] button')].find((b) => b.textContent.trim() === 'Отмена').click();
    for (const [how, close] of [['Escape', escape], ['cancel', cancel]]) {
      const f = await shell({ InstalledGames: [game('7', '20', '201')] });
      f.q('[data-testid=game-settings]').click();
      flushSync();
      f.q('[data-testid=game-uninstall]').focus();
      f.q('[data-testid=game-uninstall]').click();
      flushSync();
      expect(f.q('[data-testid=uninstall-question]').contains(document.activeElement), how).toBe(true);
      close();
      await f.step();
      expect(f.q('[data-testid=uninstall-question]'), how).toBe(null);
      expect(document.activeElement, how).toBe(f.q('[data-testid=game-uninstall]'));
      expect(f.script.callsOf('UninstallGame'), how).toEqual([]);
      unmountPage();
    }
  });

  test('a failed catalog with no data offers a retry; with data it warns stale', async () => {
    const f = await shell({});
    f.script.fail('Catalog', 'network');
    await f.step();
    f.q('[data-testid=library-refresh]').click();
    await f.step();
    expect(f.q('[data-testid=catalog-stale]')).not.toBe(null);
    expect(f.all('[data-testid=project-tile]')).toHaveLength(2);
  });
});

describe('settings screen', () => {
  test('numbers are rounded and clamped on commit, and shown as saved', async () => {
    const f = await shell({}, 'settings');
    const saved = () => f.script.callsOf('SaveSettings').at(-1).args[0];
    await f.commit('[data-testid=set-parallel]', '40');
    expect(saved().parallel).toBe(16);
    expect(f.q('[data-testid=set-parallel]').value).toBe('16');
    await f.commit('[data-testid=set-parallel]', '');
    expect(saved().parallel).toBe(1);
    await f.commit('[data-testid=set-speed]', '2.6');
    expect(saved().speedLimitKb).toBe(3072);
    expect(f.q('[data-testid=set-speed]').value).toBe('3');
    await f.commit('[data-testid=set-cache-days]', '0');
    expect(saved().cacheDays).toBe(1);
    f.q('[data-testid=set-links] [data-value=false]').click();
    await f.step();
    expect(saved().copyFiles).toBe(true);
    expect(f.q('[data-testid=links-unsupported]')).not.toBe(null);
  });

  test('a lost library without games offers retry and choose, never reset', async () => {
    const f = await shell({ Library: { dir: '/lost', ready: false, problem: 'library_unavailable', links: true, freeBytes: 0, games: 0 } }, 'settings');
    expect(f.q('[data-testid=lost-retry]')).not.toBe(null);
    expect(f.q('[data-testid=library-choose]')).not.toBe(null);
    expect(f.q('[data-testid=lost-reset]')).toBe(null);
    expect(f.q('[data-testid=settings-cache]')).toBe(null);
    expect(f.q('[data-testid=library-problem]')).not.toBe(null);
  });

  test('a move plan without room names the free space the back end compared', async () => {
    const MB = 1024 * 1024;
    const f = await shell({}, 'settings');
    f.script.answer('PickLibraryDir', { dir: '/new', freeBytes: 786 * MB, plain: true });
    f.script.answer('PlanLibraryMove', { dir: '/new', sameDisk: false, bytes: 754 * MB, freeBytes: 786 * MB, needed: 818 * MB, enough: false, plain: true });
    f.q('[data-testid=move-button]').click();
    await f.step();
    await f.step();
    expect(f.q('[data-testid=move-no-space]').textContent).toBe(`Не хватает места: нужно ${page.formatBytes(818 * MB)}, свободно ${page.formatBytes(786 * MB)}.`);
  });

  test.each([
    [
      'a move target that cannot be written, in the page\'s words',
      '/mnt/ro',
      'read_only: в папку /mnt/ro нельзя записывать: read-only file system',
      'В эту папку нельзя записывать: диск только для чтения или нет доступа. Выберите другую папку.',
    ],
    [
      'a target that is a link to no folder, as a link',
      '/home/u/link-to-disk',
      'link_not_folder: /home/u/link-to-disk — ссылка на /mnt/gone, а его нет',
      'По этому пути лежит ссылка, и ведёт она не в папку. Выберите другую папку.',
    ],
    [
      'a library with a mount or a link inside, naming the folder',
      '/new',
      'unsafe_path: путь выходит за пределы папки игры: /games/games/7/saves/cloud — ссылка на другую папку',
      'В библиотеке есть ссылка на другую папку или в неё смонтирован другой диск: приложение их не переносит. Уберите ссылку или отключите диск и повторите. Папка: /games/games/7/saves/cloud',
    ],
  ])('the plan refuses %s', async (_, dir, problem, shown) => {
    const f = await shell({}, 'settings');
    f.script.answer('PickLibraryDir', { dir, freeBytes: GiB, plain: true });
    f.script.fail('PlanLibraryMove', problem);
    f.q('[data-testid=move-button]').click();
    await f.step();
    await f.step();
    expect(f.q('[data-testid=move-error]').textContent).toBe(shown);
  });

  // The reasons of a refused or failed move, each with its advice, in both
  // languages; the detail shown without the reason's word.
  test.each(['ru', 'en'])('a move refused or failed for a reason of its own says which (%s)', async (lang) => {
    const texts = lang === 'ru' ? ru : en;
    const named = lang === 'ru' ? ' Папка: ' : ' Folder: ';
    const settings = { Settings: { ...bootDefaults().Settings, language: lang } };
    const untold = 'путь выходит за пределы папки игры: /games/cache — не удалось узнать, на той же ли файловой системе папка, что и библиотека (система не сообщает точку монтирования)';
    let f = await shell(settings, 'settings');
    f.script.answer('PickLibraryDir', { dir: '/new', freeBytes: GiB, plain: true });
    f.script.fail('PlanLibraryMove', 'unsafe_path: mount_unknown: ' + untold);
    f.q('[data-testid=move-button]').click();
    await f.step();
    await f.step();
    expect(f.q('[data-testid=move-error]').textContent).toBe(texts['settings.move.error.unsafe_path.mount_unknown'] + named + '/games/cache');
    unmountPage();
    const changed = 'путь выходит за пределы папки игры: /games/games/7/data — папка сменилась во время копирования (её перенесли, подменили или смонтировали на её место другой диск)';
    const failed = { active: false, stopping: false, from: '/games', to: '/new', phase: '', files: 0, filesDone: 0, bytes: 0, bytesDone: 0, result: 'failed', problem: 'unsafe_path', detail: 'folder_changed: ' + changed, leftover: false };
    f = await shell({ ...settings, LibraryMove: failed }, 'settings');
    expect(f.q('[data-testid=move-result] strong').textContent).toBe(texts['settings.move.failed'] + '. ' + texts['settings.move.error.unsafe_path.folder_changed']);
    expect(f.q('[data-testid=move-detail]').textContent).toBe(changed);
  });

  test('a failed move says so, then why, as two sentences', async () => {
    const failed = { active: false, stopping: false, from: '/games', to: '/new', phase: '', files: 0, filesDone: 0, bytes: 0, bytesDone: 0, result: 'failed', problem: 'disk', detail: '', leftover: false };
    const f = await shell({ LibraryMove: failed }, 'settings');
    expect(f.q('[data-testid=move-result] strong').textContent).toBe('Перенести не удалось. Не удалось прочитать или записать файл. Проверьте оба диска и доступ к папкам.');
  });

  // A start that settled a move the last run left unfinished: the settings
  // tell once where the library is now.
  test.each([
    ['done', '/new', 'завершён'],
    ['canceled', '/games', 'осталась в прежней папке'],
  ])('a move settled at start (%s) names the folder the library is in, until closed', async (result, dir, words) => {
    const settled = { active: false, stopping: false, from: '/games', to: '/new', phase: '', files: 0, filesDone: 0, bytes: 0, bytesDone: 0, result, problem: '', detail: '', leftover: false, recovered: true };
    const f = await shell({ LibraryMove: settled }, 'settings');
    const text = f.q('[data-testid=move-recovered]').textContent;
    expect(text).toContain(words);
    expect(text.endsWith(' ' + dir + '.')).toBe(true);
    f.q('[data-testid=move-close]').click();
    await f.step();
    expect(f.q('[data-testid=move-result]')).toBe(null);
    expect(f.q('[data-testid=move-button]')).not.toBe(null);
  });

  test('the update error is not repeated while the update dialog is open', async () => {
    const f = await shell({}, 'settings');
    f.s.updateError = 'network';
    flushSync();
    expect(f.q('[data-testid=update-error-row]')).not.toBe(null);
    f.s.updateOpen = true;
    flushSync();
    expect(f.q('[data-testid=update-error-row]')).toBe(null);
  });
});

describe('install dialog', () => {
  test('plan facts: nothing to fetch hides the client panel; ready bytes relabel the start', async () => {
    const plan = (e) => ({ packageId: '20', projectName: 'Aurora', title: 'Клиент', versionNumber: 3, libraryDir: '/games', estimate: { files: 3, totalBytes: GiB, readyBytes: 0, cachedBytes: 0, fetchBytes: GiB, matchBytes: 0, matchFetchBytes: 0, diskBytes: GiB, freeBytes: 9 * GiB, enough: true, ...e } });
    const f = await shell({ PlanInstall: plan({ fetchBytes: 0 }) });
    f.page = page;
    page.openInstall('20');
    await f.step();
    expect(f.q('[data-testid=install-nothing]')).not.toBe(null);
    expect(f.q('[data-testid=install-source]')).toBe(null);
    page.closeInstall();
    f.script.answer('PlanInstall', plan({ readyBytes: 100 }));
    page.openInstall('20');
    await f.step();
    expect(f.q('[data-testid=install-source]')).toBe(null);
    expect(f.q('[data-testid=install-start]').textContent.trim()).toBe('Обновить');
    page.closeInstall();
    f.script.answer('PlanInstall', plan({}));
    page.openInstall('20');
    await f.step();
    expect(f.q('[data-testid=install-source]')).not.toBe(null);
    expect(f.q('[data-testid=install-start]').textContent.trim()).toBe('Установить');
  });

  // `late`: the answer comes after the browser took the focus off the
  // turned-off confirm button, as the application's does.
  test('a folder that cannot hold a library is named with its fault, leaves the choices and selects none; the focus goes on to another folder, the answer early or late', async () => {
    const cases = [
      ['library_unavailable: read_only', 'В эту папку нельзя записывать: диск только для чтения или нет доступа. Выберите другую папку.'],
      ['library_unavailable: not_folder', 'По этому пути лежит файл, а не папка. Выберите другую папку.'],
      ['library_unavailable: no_space', 'На этом диске нет места. Выберите другую папку.'],
      ['library_unavailable', 'В этой папке не получилось создать библиотеку. Выберите другую.'],
      ['library_unavailable: something else', 'В этой папке не получилось создать библиотеку. Выберите другую.'],
    ];
    for (const [answer, text, late] of cases.flatMap((c) => [[...c, false], [...c, true]])) {
      const f = await shell({ Library: { dir: '', ready: false, problem: 'library_not_set', links: false, freeBytes: 0, games: 0 } }, 'settings');
      f.script.answer('LibraryChoices', [{ dir: '/mnt/ro/Tavrin', freeBytes: 9 * GiB, plain: true }, { dir: '/home/u/Tavrin', freeBytes: GiB, plain: true }]);
      f.script.fail('SetLibraryDir', answer, { delay: late ? 1000 : 0 });
      await page.chooseLibraryFolder();
      await f.step();
      f.q('[data-testid=install-confirm]').focus();
      f.q('[data-testid=install-confirm]').click();
      await f.step();
      if (late) {
        expect(f.q('[data-testid=install-confirm]').disabled, answer).toBe(true);
        // The browser takes the focus off a control that turned off at its
        // next frame, jsdom never: the focus is dropped to the body here
        // (a disabled button cannot be blurred, the dialog can).
        const dialog = f.q('[data-testid=install-dialog]');
        dialog.focus();
        dialog.blur();
        expect(document.activeElement).toBe(document.body);
        await f.clock.advance(1000);
        flushSync();
      }
      expect(f.q('[data-testid=install-error-text]').textContent, answer).toBe(text);
      // the confirm button stays off: the focus is not left on it
      expect(document.activeElement, `${answer}, late: ${late}`).toBe(f.q('[data-testid=install-other]'));
      expect(f.q('[data-testid=install-refused]').textContent).toBe('/mnt/ro/Tavrin');
      // The folder and the reason read apart: "/mnt/ro/Tavrin В эту папку…".
      expect(f.q('[data-testid=install-error]').textContent, answer).toBe('/mnt/ro/Tavrin ' + text);
      expect(f.all('[data-testid=install-choices] [data-dir]').map((b) => b.dataset.dir)).toEqual(['/home/u/Tavrin']);
      expect(f.s.install.dir).toBe('');
      expect(f.q('[data-testid=install-confirm]').disabled).toBe(true);
      // Choosing another folder takes the refusal away with it.
      f.q('[data-testid=install-choices] [data-dir="/home/u/Tavrin"]').click();
      await f.step();
      expect(f.q('[data-testid=install-error]')).toBe(null);
      expect(f.s.install.dir).toBe('/home/u/Tavrin');
      // So does picking one.
      f.q('[data-testid=install-confirm]').click();
      await f.clock.advance(1000);
      flushSync();
      expect(f.q('[data-testid=install-error]')).not.toBe(null);
      f.script.answer('PickLibraryDir', { dir: '/media/u/Tavrin', freeBytes: GiB, plain: true });
      f.q('[data-testid=install-other]').click();
      await f.step();
      expect(f.q('[data-testid=install-error]')).toBe(null);
      expect(f.s.install.dir).toBe('/media/u/Tavrin');
      unmountPage();
    }
  });

  test('two dialogs open: Escape closes the top one only; focus goes in and comes back', async () => {
    const offer = { phase: 'available', current: '1.4.2', version: '1.5.0', mandatory: false, draft: false, notes: '', size: 10, done: 0, error: '', updatedFrom: '', failedVersion: '', checkedAt: 0 };
    const f = await shell({ Account: { status: 'signedOut', me: null, providers: {}, login: { phase: '' } }, UpdateState: offer });
    const opener = f.q('[data-testid=game-action]');
    opener.focus();
    opener.click();
    await f.step();
    const install = f.q('[data-testid=install-dialog]');
    expect(install.contains(document.activeElement)).toBe(true);
    page.openUpdate();
    await f.step();
    expect(f.q('[data-testid=update-dialog]').contains(document.activeElement)).toBe(true);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await f.step();
    expect(f.q('[data-testid=update-dialog]')).toBe(null);
    expect(f.q('[data-testid=install-dialog]')).not.toBe(null);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await f.step();
    expect(f.q('[data-testid=install-dialog]')).toBe(null);
    expect(document.activeElement).toBe(opener);
  });

  test('escape and the close button do nothing while loading', async () => {
    const f = await shell({});
    f.script.delay('PlanInstall', 1000);
    page.openInstall('20');
    await f.step();
    expect(f.s.install.loading).toBe(true);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(f.q('[data-testid=install-dialog]')).not.toBe(null);
    await f.clock.advance(1000);
    flushSync();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(f.q('[data-testid=install-dialog]')).toBe(null);
  });
});
