import { describe, expect, test } from 'vitest';
import {
  gameStateOf, gameActionLabel, gameActionLook, shortJobLabel, jobPercent, jobStateLabel, jobKindLabel, jobShowsBar,
  jobCancelQuestion, JOB_KINDS,
  chroniclesOf, chronicleChoices, mainPackage, passesFilter, serversLine, serverLine, pairOf, gameChips, gameName,
  pagePackages, refreshSignature, aboutText, linkLabel, planFetchBytes, clampNumber, speedShown, speedSaved, movePercent,
} from '../../src/lib/library/logic.js';
import { translateIn, hasKey } from '../../src/lib/i18n/translate.js';
import { chronicleName } from '../../src/lib/format.js';

const ru = (l) => translateIn('ru', l[0], l[1]);
const pkg = { id: '20', kind: 'client', version: { id: '301', number: 3 } };
const filePkg = { id: '20', kind: 'file', version: { id: '301', number: 3 } };
const game = (extra = {}) => ({ id: '7', packageId: '20', kind: 'client', versionId: '301', versionNumber: 3, launchPath: 'l2.exe', ...extra });
const job = (extra = {}) => ({ id: '9', gameId: '7', packageId: '20', state: 'running', phase: 'downloading', bytes: 25, bytesTotal: 100, ...extra });

describe('the game-action of a package, for every game state', () => {
  // [case, catalog package, games, jobs, action, label (ru), look]
  const rows = [
    ['nothing installed', pkg, [], [], 'install', 'Установить', 'primary'],
    ['a file package', filePkg, [], [], 'install', 'Скачать', 'primary'],
    ['a queued job', pkg, [], [job({ state: 'queued' })], 'working', 'В очереди', 'plain'],
    ['a download under way', pkg, [], [job()], 'working', 'Загрузка 25%', 'plain'],
    ['a job in another phase', pkg, [], [job({ phase: 'checking' })], 'working', 'Идёт работа…', 'plain'],
    ['a waiting job', pkg, [game()], [job({ state: 'waiting' })], 'working', 'Идёт работа…', 'plain'],
    ['a paused job', pkg, [game()], [job({ state: 'paused' })], 'stopped', 'На паузе', 'plain'],
    ['a failed job over an installed game', pkg, [game()], [job({ state: 'failed' })], 'stopped', 'Остановлено', 'plain'],
    ['another version in the catalog', pkg, [game({ versionId: '300' })], [], 'update', 'Обновить', 'primary'],
    ['an installed client', pkg, [game()], [], 'play', 'Играть', 'primary'],
    ['a client without a launch file', pkg, [game({ launchPath: '' })], [], 'open', 'Открыть папку', 'plain'],
    ['an installed file', filePkg, [game({ kind: 'file' })], [], 'open', 'Открыть папку', 'plain'],
    ['not in the catalog: never an update', null, [game({ versionId: '300' })], [], 'play', 'Играть', 'primary'],
    ['an unfinished first install', pkg, [game({ versionId: '0' })], [], 'broken', 'Удалить остатки', 'danger'],
  ];
  test.each(rows)('%s', (_, p, games, jobs, action, label, look) => {
    const st = gameStateOf(p, '20', games, jobs);
    expect(st.action).toBe(action);
    expect(ru(gameActionLabel(st.action, { pkg: p, job: st.job }))).toBe(label);
    expect(gameActionLook(st.action)).toBe(look);
  });

  test('ids match by their text; other packages do not count', () => {
    expect(gameStateOf(pkg, 20, [game({ packageId: 20 })], []).action).toBe('play');
    expect(gameStateOf(pkg, '20', [game({ packageId: '21' })], [job({ packageId: '21' })]).action).toBe('install');
  });

  test('play reads "started" for its launched time', () => {
    expect(ru(gameActionLabel('play', { started: true }))).toBe(translateIn('ru', 'game.started'));
  });
});

describe('jobs', () => {
  test.each([
    [{ bytes: 50, bytesTotal: 200, files: 9, filesTotal: 10 }, 25],
    [{ bytes: 0, bytesTotal: 0, files: 1, filesTotal: 3 }, 33],
    [{ bytes: 0, bytesTotal: 0, files: 0, filesTotal: 0 }, 0],
    [{ bytes: 300, bytesTotal: 200 }, 100],
    [{ bytes: -5, bytesTotal: 200 }, 0],
  ])('percent of %o is %i', (j, pct) => expect(jobPercent(j)).toBe(pct));

  test('state, kind and short labels', () => {
    const dur = (s) => s + ' s';
    expect(ru(jobStateLabel({ state: 'waiting', retryInSec: 90 }, dur))).toContain('90 s');
    expect(jobStateLabel({ state: 'running', phase: 'copying' }, dur)[0]).toBe('downloads.phase.copying');
    expect(jobStateLabel({ state: 'running', phase: '' }, dur)[0]).toBe('downloads.phase.preparing');
    expect(jobStateLabel({ state: 'running', phase: 'odd' }, dur)[0]).toBe('downloads.phase.preparing');
    expect(jobStateLabel({ state: 'failed' }, dur)[0]).toBe('downloads.state.failed');
    expect(jobKindLabel({ kind: 'update', versionNumber: 4 })).toEqual(['downloads.kind.update', { n: 4 }]);
    expect(shortJobLabel({ state: 'running', phase: 'installing' })[0]).toBe('game.working');
  });

  // Every kind the engine has carries its own label and cancel question; one
  // the page does not know shows as itself and is not asked about as an install.
  test('each job kind has its texts; an unknown kind shows as itself', () => {
    const en = (l) => translateIn('en', l[0], l[1]);
    for (const kind of JOB_KINDS) {
      expect(hasKey(jobKindLabel({ kind })[0]), kind).toBe(true);
      expect(jobKindLabel({ kind })[0]).toBe('downloads.kind.' + kind);
      expect(jobCancelQuestion({ kind })).toEqual(['downloads.cancel.' + kind]);
    }
    const install = ru(jobCancelQuestion({ kind: 'install' }));
    for (const kind of ['repair', 'other', '']) {
      expect(ru(jobKindLabel({ kind }))).toBe(kind);
      expect(en(jobKindLabel({ kind }))).toBe(kind);
      expect(ru(jobCancelQuestion({ kind }))).not.toBe(install);
      expect(ru(jobCancelQuestion({ kind }))).toBe(`Остановить задачу «${kind}»?`);
    }
  });

  test('a queued job, or one without totals, shows no bar', () => {
    expect(jobShowsBar({ state: 'queued', bytesTotal: 10 })).toBe(false);
    expect(jobShowsBar({ state: 'running', bytesTotal: 0, filesTotal: 0 })).toBe(false);
    expect(jobShowsBar({ state: 'failed', bytesTotal: 0, filesTotal: 3 })).toBe(true);
  });
});

describe('catalog', () => {
  const p = {
    name: 'Aurora', domain: 'aurora.example',
    packages: [{ id: '1', kind: 'file', chronicle: 'HIGH_FIVE' }, { id: '2', kind: 'client', chronicle: '' }],
    servers: [{ chronicle: 'INTERLUDE', rates: 10 }, { chronicle: 'HIGH_FIVE', rates: 0 }, { chronicle: 'ESSENCE', rates: 5 }],
  };
  test('chronicles, main package, filter and the servers line', () => {
    expect(chroniclesOf(p)).toEqual(['HIGH_FIVE', 'INTERLUDE', 'ESSENCE']);
    expect(mainPackage(p).id).toBe('2');
    expect(mainPackage({ packages: [{ id: '5', kind: 'file' }] }).id).toBe('5');
    expect(mainPackage({ packages: [] })).toBe(null);
    expect(passesFilter(p, '  AUR ', '')).toBe(true);
    expect(passesFilter(p, 'example', 'ESSENCE')).toBe(true);
    expect(passesFilter(p, '', 'CUSTOM')).toBe(false);
    expect(passesFilter(p, 'valh', '')).toBe(false);
    expect(serversLine(p, chronicleName)).toBe('x10 Interlude · High Five · +1');
    expect(serverLine({ rates: 10, chronicle: 'INTERLUDE' }, chronicleName, 'Открытие 1 февр.')).toBe('x10 · Interlude · Открытие 1 февр.');
    expect(serverLine({ rates: 0, chronicle: '' }, chronicleName)).toBe('');
    expect(chronicleChoices([p, { packages: [{ chronicle: 'CUSTOM' }] }])).toEqual(['INTERLUDE', 'HIGH_FIVE', 'ESSENCE', 'CUSTOM']);
    expect(chronicleChoices([{ packages: [{ chronicle: 'CUSTOM' }] }])).toEqual([]);
  });

  test('a game pairs with the first project listing its package; its chips', () => {
    const cat = [{ id: 'a', packages: [{ id: '9' }] }, { id: 'b', packages: [{ id: '20', version: { id: '302', number: 4 } }] }, { id: 'c', packages: [{ id: '20' }] }];
    const pair = pairOf('20', cat);
    expect(pair.project.id).toBe('b');
    const keys = (g, pr, has = true, jobs = []) => gameChips(g, pr, has, jobs).map((c) => c[0]);
    expect(keys(game(), pair)).toEqual(['game.updateReady']);
    expect(gameChips(game(), pair, true, [])[0][1]).toEqual({ n: 4 });
    expect(keys(game(), pairOf('99', cat))).toEqual(['library.notListed']);
    expect(keys(game(), pairOf('99', cat), false)).toEqual([]);
    expect(keys(game({ review: true }), pairOf('99', cat))).toEqual(['library.review']);
    expect(keys(game({ versionId: '0' }), pairOf('99', []), false)).toEqual(['game.broken']);
    expect(keys(game({ versionId: '0' }), pairOf('99', []), false, [job()])).toEqual([]);
  });

  test('a game is named by project and title when they differ', () => {
    expect(gameName({ projectName: 'Aurora', title: 'Клиент' })).toBe('Aurora — Клиент');
    expect(gameName({ projectName: 'Aurora', title: 'Aurora' })).toBe('Aurora');
    expect(gameName({ projectName: 'Aurora', title: '' })).toBe('Aurora');
  });
});

describe('project page', () => {
  const pageData = { project: { id: '5', packages: [{ id: '1', version: { id: '11', changelog: 'старое' } }] }, description: 'desc', page: { about: 'ru', aboutEn: 'en' } };
  test('packages come from the catalog with the page changelog as fallback', () => {
    const entry = { id: '5', packages: [{ id: '1', version: { id: '11' } }, { id: '2', version: { id: '21', changelog: 'своё' } }] };
    const list = pagePackages(entry, pageData);
    expect(list.map((p) => p.version.changelog)).toEqual(['старое', 'своё']);
    expect(pagePackages(null, pageData)[0].id).toBe('1');
    expect(refreshSignature(entry, pageData)).toBe('5:11,21');
    expect(refreshSignature({ id: '5', packages: [{ version: { id: '11' } }] }, pageData)).toBe('');
  });
  test('about text and link labels', () => {
    expect(aboutText(pageData, 'en')).toBe('en');
    expect(aboutText(pageData, 'ru')).toBe('ru');
    expect(aboutText({ ...pageData, page: { about: '', aboutEn: '' } }, 'en')).toBe('desc');
    expect(linkLabel({ kind: 'site', url: 'https://aurora.example/x' })).toEqual({ text: 'aurora.example' });
    expect(linkLabel({ kind: 'other', url: 'not a url' })).toEqual({ text: 'not a url' });
    expect(linkLabel({ kind: 'vk', url: 'https://vk.com/a' })).toEqual({ key: 'page.link.vk' });
  });
});

describe('install plan and settings numbers', () => {
  test('bytes to download with a client folder', () => {
    const e = { fetchBytes: 100, matchBytes: 60, matchFetchBytes: 70 };
    expect(planFetchBytes(e, '')).toBe(100);
    expect(planFetchBytes(e, '/old')).toBe(30);
    expect(planFetchBytes({ fetchBytes: 100, matchBytes: 60, matchFetchBytes: 130 }, '/old')).toBe(0);
    expect(planFetchBytes({ fetchBytes: 100, matchBytes: 0, matchFetchBytes: 50 }, '/old')).toBe(100);
  });
  // [typed, lo, hi, saved]
  test.each([
    ['40', 1, 16, 16],
    ['0', 1, 16, 1],
    ['', 1, 16, 1],
    ['abc', 1, 16, 1],
    ['7.5', 1, 16, 8],
    ['2,4', 1, 16, 2],
    ['-3', 0, 1000, 0],
    ['0', 1, 3650, 1],
    ['99999999', 0, 100000, 100000],
  ])('typed %j within %i..%i saves %i', (typed, lo, hi, saved) => expect(clampNumber(typed, lo, hi)).toBe(saved));

  test('speed in MB/s over KiB/s', () => {
    expect(speedSaved('2.6')).toBe(3072);
    expect(speedShown(3072)).toBe(3);
    expect(speedSaved('0')).toBe(0);
    expect(speedSaved('5000')).toBe(1024000);
    expect(speedShown(1500)).toBe(1);
  });

  test('move percent', () => {
    expect(movePercent({ bytes: 200, bytesDone: 99 })).toBe(49);
    expect(movePercent({ bytes: 200, bytesDone: 400 })).toBe(100);
    expect(movePercent({ bytes: 0, bytesDone: 4 })).toBe(0);
  });
});
