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
    ['invalid: ' + 'я'.repeat(301), { code: 'internal', detail: '' }],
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
    expect(ruTexts.shownError(toPageError(e('invalid: ' + 'я'.repeat(301))))).toBe(ru['error.internal']);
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
