import { describe, expect, test } from 'vitest';
import { errorCode, toPageError, makeErrorTexts, errorMessage, detailFolder } from '../../src/lib/errors.js';
import { translateIn } from '../../src/lib/i18n/translate.js';
import { ru, en } from '../../src/lib/i18n/texts.js';

const ruTexts = makeErrorTexts((k, p) => translateIn('ru', k, p));
const enTexts = makeErrorTexts((k, p) => translateIn('en', k, p));
const e = (m) => new Error(m);

describe('reading errors', () => {
  test.each([
    ['library_moving', { code: 'library_moving', detail: '' }],
    ['invalid: имя узла занято', { code: 'invalid', detail: 'имя узла занято' }],
    ['invalid: ' + 'я'.repeat(300), { code: 'invalid', detail: 'я'.repeat(300) }],
    ['invalid: ' + 'я'.repeat(301), { code: 'invalid', detail: 'я'.repeat(301) }],
    ['invalid:', { code: 'internal', detail: '' }],
    ['invalid: ', { code: 'internal', detail: '' }],
    ['не удалось сохранить настройки', { code: 'internal', detail: '' }],
    ['', { code: 'internal', detail: '' }],
    ['x', { code: 'internal', detail: '' }],
    ['a'.repeat(40), { code: 'a'.repeat(40), detail: '' }],
    ['a'.repeat(41), { code: 'internal', detail: '' }],
    ['Bad_code', { code: 'internal', detail: '' }],
    ['invalid: line one\nline two', { code: 'invalid', detail: 'line one\nline two' }],
  ])('toPageError(%j)', (text, want) => {
    expect(toPageError(e(text))).toEqual(want);
  });

  test.each([
    ['signed_out', 'signed_out'],
    ['invalid: x', 'internal'],
    ['эту ссылку нельзя открыть', 'internal'],
  ])('errorCode(%j) = %s', (text, want) => expect(errorCode(e(text))).toBe(want));

  test('non-error failures are read as their string form', () => {
    expect(errorMessage('busy')).toBe('busy');
    expect(errorCode('busy')).toBe('busy');
    expect(toPageError({ message: 'gone' })).toEqual({ code: 'gone', detail: '' });
    expect(errorCode(undefined)).toBe('internal');
  });
});

// A folder name of 400 bytes (200 Cyrillic letters, no blank) in the
// engine's detail, as it sends it for a mount inside a game.
const longName = 'сохранения'.repeat(20);
const longDir = '/home/игрок/Games/games/Aurora-7/' + longName;
const refusedLong = 'путь выходит за пределы папки игры: ' + longDir + ' — папка другой файловой системы (точка монтирования)';

describe('long details', () => {
  test('a detail of any length keeps its code; past 1,000 characters it keeps its start and its end', () => {
    expect(new TextEncoder().encode(longName).length).toBe(400);
    expect(refusedLong.length).toBeGreaterThan(300);
    expect(toPageError(e('unsafe_path: ' + refusedLong))).toEqual({ code: 'unsafe_path', detail: refusedLong });
    const huge = 'начало ' + 'x'.repeat(5000) + ' конец';
    const got = toPageError(e('disk: ' + huge));
    expect(got.code).toBe('disk');
    expect(Array.from(got.detail)).toHaveLength(1000);
    expect(got.detail.startsWith('начало x')).toBe(true);
    expect(got.detail.endsWith('x конец')).toBe(true);
    expect(got.detail).toContain('x…x');
    // a character past the Basic Plane is never cut in two
    const astral = toPageError(e('disk: ' + '😀'.repeat(1500))).detail;
    expect(astral).toBe('😀'.repeat(500) + '…' + '😀'.repeat(499));
  });

  test('a long folder is named whole, in both languages, on a card and for a move', () => {
    const error = toPageError(e('unsafe_path: ' + refusedLong));
    expect(ruTexts.shownError(error)).toBe(ru['error.unsafe_path'] + ' Папка: ' + longDir);
    expect(enTexts.shownError(error)).toBe(en['error.unsafe_path'] + ' Folder: ' + longDir);
    expect(ruTexts.shownMoveError(error)).toBe(ru['settings.move.error.unsafe_path'] + ' Папка: ' + longDir);
    expect(enTexts.shownMoveError(error)).toBe(en['settings.move.error.unsafe_path'] + ' Folder: ' + longDir);
  });
});

// The reasons of unsafe_path the engine puts at the head of the detail, each
// with its own advice; the folder named after it.
describe('reasons', () => {
  const at = 'путь выходит за пределы папки игры: ';
  test.each([
    ['mount_unknown: /g/7/saves: не удалось узнать, на той же ли файловой системе папка (система не сообщает точку монтирования), в неё удаление не входит', 'error.unsafe_path.mount_unknown', '/g/7/saves'],
    ['outside_library: ' + at + '/old/games/G-7 — папка игры вне библиотеки /lib/games', 'error.unsafe_path.outside_library', '/old/games/G-7'],
    [at + '/g/7/saves/l — ссылка на другую папку', 'error.unsafe_path', '/g/7/saves/l'],
    ['no_such_reason: ' + at + '/g/7/x — ссылка на другую папку', 'error.unsafe_path', '/g/7/x'],
  ])('a game refused with %j', (detail, key, folder) => {
    const named = (lang) => (folder ? (lang === 'ru' ? ' Папка: ' : ' Folder: ') + folder : '');
    expect(ruTexts.shownError({ code: 'unsafe_path', detail })).toBe(ru[key] + named('ru'));
    expect(enTexts.shownError({ code: 'unsafe_path', detail })).toBe(en[key] + named('en'));
  });

  test.each([
    ['mount_unknown: ' + at + '/lib/cache — не удалось узнать, на той же ли файловой системе папка, что и библиотека (система не сообщает точку монтирования)', 'settings.move.error.unsafe_path.mount_unknown', '/lib/cache'],
    ['folder_changed: ' + at + '/lib/games/G-1/data — папка сменилась во время копирования (её перенесли, подменили или смонтировали на её место другой диск)', 'settings.move.error.unsafe_path.folder_changed', '/lib/games/G-1/data'],
    [at + '/lib/games/G-1/cloud — папка другой файловой системы (точка монтирования)', 'settings.move.error.unsafe_path', '/lib/games/G-1/cloud'],
  ])('a move refused with %j', (detail, key, folder) => {
    expect(ruTexts.shownMoveError({ code: 'unsafe_path', detail })).toBe(ru[key] + ' Папка: ' + folder);
    expect(enTexts.shownMoveError({ code: 'unsafe_path', detail })).toBe(en[key] + ' Folder: ' + folder);
    expect(ruTexts.moveProblemText({ code: 'unsafe_path', detail })).toBe(ru[key]);
    expect(ruTexts.detailShown(detail)).toBe(detail.replace(/^[a-z_]+: /, ''));
  });

  test('each reason gives its own advice: no retry where the system tells no mount, no link where none is', () => {
    for (const t of [ru, en]) {
      for (const key of ['error.unsafe_path.mount_unknown', 'settings.move.error.unsafe_path.mount_unknown', 'error.unsafe_path.outside_library', 'settings.move.error.unsafe_path.folder_changed']) {
        expect(t[key]).not.toMatch(/ссылк|link|отключите|unmount/i);
      }
    }
    expect(ru['error.unsafe_path.mount_unknown']).toMatch(/Система не сообщает.*Повтор не поможет/);
    expect(en['error.unsafe_path.mount_unknown']).toMatch(/The system does not tell.*Trying again will not help/);
    expect(ru['settings.move.error.unsafe_path.folder_changed']).toMatch(/сменилась во время переноса/);
    expect(en['settings.move.error.unsafe_path.folder_changed']).toMatch(/changed during the move/);
    // a reason of another code is no reason: the detail stays whole
    expect(ruTexts.shownError({ code: 'disk', detail: 'mount_unknown: /x: y' })).toBe(ru['error.disk']);
  });
});

describe('showing errors', () => {
  test('errorText: own key, rate_limited as too_many_logins, unknown as internal', () => {
    expect(ruTexts.errorText('banned')).toBe(ru['error.banned']);
    expect(ruTexts.errorText('rate_limited')).toBe(ru['error.too_many_logins']);
    expect(ruTexts.errorText('no_such_code')).toBe('Что-то пошло не так. Попробуйте ещё раз.');
    expect(enTexts.errorText('no_such_code')).toBe(en['error.internal']);
  });

  test('shownError shows the detail only for the four detail codes', () => {
    expect(ruTexts.shownError({ code: '', detail: 'x' })).toBe('');
    expect(ruTexts.shownError({ code: 'invalid', detail: 'имя узла занято' })).toBe('Имя узла занято');
    expect(ruTexts.shownError({ code: 'limit_reached', detail: 'не больше 8 картинок' })).toBe('Не больше 8 картинок');
    expect(ruTexts.shownError({ code: 'bad_image', detail: 'png' })).toBe('Png');
    expect(ruTexts.shownError({ code: 'version_too_large', detail: 'больше 30 ГБ' })).toBe('Больше 30 ГБ');
    expect(ruTexts.shownError({ code: 'invalid', detail: '' })).toBe(ru['error.invalid']);
    expect(ruTexts.shownError({ code: 'forbidden', detail: 'secret hub text' })).toBe(ru['error.forbidden']);
    expect(ruTexts.shownError(toPageError(e('invalid: ' + 'я'.repeat(301))))).toBe('Я' + 'я'.repeat(300));
  });

  // A link, a drive mounted inside, a folder that changed under a move: the
  // texts tell of both a link and a mount, and name the folder the engine's
  // detail names, whichever way it writes it.
  const refused = 'путь выходит за пределы папки игры: ';
  test.each([
    [refused + '/игры/7/saves/a — b: c — ссылка на другую папку', '/игры/7/saves/a — b: c'],
    ['/игры/7/saves/cloud: папка другой файловой системы (точка монтирования), в неё удаление не входит', '/игры/7/saves/cloud'],
    [refused + '/игры/7/data — папка сменилась во время копирования (её перенесли, подменили или смонтировали на её место другой диск)', '/игры/7/data'],
    [refused + '"../x"', ''],
    ['', ''],
  ])('detailFolder(%j)', (detail, folder) => {
    expect(detailFolder(detail)).toBe(folder);
  });

  test('unsafe_path tells of a link or a mounted drive and names the folder', () => {
    for (const key of ['error.unsafe_path', 'settings.move.error.unsafe_path']) {
      expect(ru[key]).toMatch(/ссылк.*смонтирован другой диск/);
      expect(en[key]).toMatch(/link.*another drive mounted inside/);
    }
    const mount = { code: 'unsafe_path', detail: '/игры/7/saves/cloud: папка другой файловой системы (точка монтирования), в неё удаление не входит' };
    expect(ruTexts.shownError(mount)).toBe(ru['error.unsafe_path'] + ' Папка: /игры/7/saves/cloud');
    expect(enTexts.shownError(mount)).toBe(en['error.unsafe_path'] + ' Folder: /игры/7/saves/cloud');
    expect(ruTexts.shownMoveError({ code: 'unsafe_path', detail: refused + '/lib/cache/tmp/l — ссылка на другую папку' })).toBe(ru['settings.move.error.unsafe_path'] + ' Папка: /lib/cache/tmp/l');
    expect(ruTexts.shownError({ code: 'unsafe_path', detail: '' })).toBe(ru['error.unsafe_path']);
    expect(ruTexts.shownMoveError({ code: 'disk', detail: '/lib: x' })).toBe(ru['settings.move.error.disk']);
  });

  test('update, move and reset families', () => {
    expect(ruTexts.updateErrorText('untrusted')).toBe(ru['update.error.untrusted']);
    expect(ruTexts.updateErrorText('network')).toBe(ru['error.network']);
    expect(ruTexts.updateErrorText('nope')).toBe(ru['error.internal']);
    expect(ruTexts.moveErrorText('no_space')).toBe(ru['settings.move.error.no_space']);
    expect(ruTexts.moveErrorText('internal')).toBe(ru['settings.move.error.other']);
    expect(ruTexts.moveErrorText('signed_out')).toBe(ru['error.signed_out']);
    expect(ruTexts.moveErrorText('nope')).toBe(ru['settings.move.error.other']);
    expect(ruTexts.lostErrorText('busy')).toBe(ru['settings.lost.error.busy']);
    expect(ruTexts.lostErrorText('library_unavailable')).toBe(ru['settings.lost.error.library_unavailable']);
    expect(ruTexts.lostErrorText('disk')).toBe(ru['error.disk']);
    expect(ruTexts.lostErrorText('internal')).toBe(ru['settings.lost.error.other']);
  });
});
