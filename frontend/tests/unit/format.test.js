import { describe, expect, test } from 'vitest';
import { makeFormat, bareHost, initials, chipClass, projectStatus, versionState, chronicleName, CHRONICLE_CODES, makeAuditText } from '../../src/lib/format.js';
import { translateIn, pageLanguageOf, hasKey } from '../../src/lib/i18n/translate.js';

const fmtIn = (lang) => makeFormat(() => lang, (k, p) => translateIn(lang, k, p));
const en = fmtIn('en');
const ru = fmtIn('ru');

describe('formatters', () => {
  test.each([
    [1023, '1,023 B'],
    [1536, '1.5 KB'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [0, '0 B'],
    [1024, '1 KB'],
    [10.25 * 1024, '10.3 KB'],
    [150 * 1024 * 1024, '150 MB'],
    [2.345 * 1024 ** 3, '2.35 GB'],
    [5 * 1024 ** 5, '5,120 TB'],
  ])('formatBytes en %s = %s', (n, want) => expect(en.formatBytes(n)).toBe(want));

  test('formatBytes ru uses Russian units and the locale comma', () => {
    expect(ru.formatBytes(1536)).toBe('1,5 КБ');
    expect(ru.formatBytes(12)).toBe('12 Б');
    // Grouped as the language groups: "1 000 ГБ" beside "312 ГБ".
    expect(ru.formatBytes(1000 * 1024 ** 3)).toBe('1\u00a0000 ГБ');
  });

  test('formatDate: empty, invalid and the zero time give ""', () => {
    expect(en.formatDate('')).toBe('');
    expect(en.formatDate('not a time')).toBe('');
    expect(en.formatDate('0001-01-01T00:00:00Z')).toBe('');
    expect(en.formatDate('1999-12-31T10:00:00Z')).toBe('');
    expect(en.formatDate('2026-01-15T12:00:00Z', false)).toMatch(/2026/);
    expect(en.formatDate('2026-01-15T12:00:00Z').length).toBeGreaterThan(en.formatDate('2026-01-15T12:00:00Z', false).length);
  });

  test('formatNumber groups digits', () => {
    expect(en.formatNumber(48210)).toBe('48,210');
    expect(en.formatNumber(undefined)).toBe('0');
  });

  test.each([
    [1, 'one'], [21, 'one'], [11, 'many'], [12, 'many'], [2, 'few'], [22, 'few'], [0, 'many'], [5, 'many'], [111, 'many'], [101, 'one'], [-3, 'few'], [2.7, 'few'],
  ])('Russian plural of %s is %s', (n, form) => expect(ru.pluralForm(n)).toBe(form));

  test('English plural and pluralText', () => {
    expect(en.pluralForm(1)).toBe('one');
    expect(en.pluralForm(2)).toBe('many');
    expect(en.pluralForm(0)).toBe('many');
    expect(ru.pluralText(3, 'site.servers')).toBe('сервера');
    expect(en.pluralText(1, 'site.votes')).toBe('vote');
  });

  test('a version\'s files are counted in the plural form of the number', () => {
    const facts = (f, n) => f.countText(n, 'version.files');
    expect([1, 2, 9812].map((n) => facts(en, n))).toEqual(['1 file', '2 files', '9,812 files']);
    expect([1, 3, 11, 21, 9812].map((n) => facts(ru, n))).toEqual(['1 файл', '3 файла', '11 файлов', '21 файл', '9\u00a0812 файлов']);
  });

  test.each([
    [59.4, 'en', '59 s'],
    [59.6, 'en', '1 min'],
    [3570, 'en', '1 h 0 min'],
    [7260, 'en', '2 h 1 min'],
    [45, 'ru', '45 с'],
  ])('formatDuration(%s) in %s', (sec, lang, want) => expect(fmtIn(lang).formatDuration(sec)).toBe(want));

  test('hubReasonText', () => {
    expect(en.hubReasonText('http', 502)).toBe('The Tavrin server returned error 502. Try again later.');
    expect(en.hubReasonText('dns')).toBe(translateIn('en', 'hub.reason.dns'));
    expect(en.hubReasonText('other')).toBe('');
  });
});

describe('small functions', () => {
  test('bareHost', () => {
    expect(bareHost('  HTTPS://WWW.Example.org/// ')).toBe('Example.org');
    expect(bareHost('http://a.b/c/')).toBe('a.b/c');
    expect(bareHost('www.x.y')).toBe('x.y');
  });
  test('initials', () => {
    expect(initials('алексей воронов')).toBe('АВ');
    expect(initials('tavrin')).toBe('TA');
    expect(initials('  ')).toBe('?');
    expect(initials('a b c')).toBe('AB');
  });
  test('chips, statuses, chronicles', () => {
    expect(chipClass('warn')).toBe('chip');
    expect(chipClass('ok')).toBe('chip chip--ok');
    expect(projectStatus({ blocked: true, status: 'published' })).toEqual({ key: 'projects.status.blocked', tone: 'bad' });
    expect(projectStatus({ status: 'review' }).tone).toBe('warn');
    expect(projectStatus({ status: 'draft', uploadEnabled: true }).key).toBe('projects.status.draft');
    expect(projectStatus({ status: 'draft' }).key).toBe('projects.status.closed');
    expect(versionState({ state: 'ready' })).toEqual({ key: 'version.state.ready', tone: 'warn' });
    expect(versionState({ state: 'x' }).key).toBe('version.state.uploading');
    expect(CHRONICLE_CODES.map(chronicleName)).toEqual(['Interlude', 'Interlude+', 'High Five', 'Essence', 'Custom', 'Other']);
    expect(chronicleName('GRACIA')).toBe('GRACIA');
  });
  test('audit texts', () => {
    const t = (k, p) => translateIn('en', k, p);
    const a = makeAuditText(t, hasKey, en.formatBytes);
    expect(a.auditActionText('login')).toBe(t('audit.action.login'));
    expect(a.auditActionText('strange_thing')).toBe('strange_thing');
    expect(a.auditTargetText('node:601')).toBe(t('audit.target.node', { id: '601' }));
    expect(a.auditTargetText('planet:3')).toBe('planet:3');
    expect(a.auditMetaText(null)).toBe('');
    expect(a.auditMetaText({ enabled: true, trafficLimitBytes: 1024, empty: '', gone: null, extra: { a: 1 }, name: 'x' })).toBe(
      `${t('audit.meta.enabled')}: ${t('audit.yes')} · ${t('audit.meta.trafficLimitBytes')}: 1 KB · extra: {"a":1} · ${t('audit.meta.name')}: x`,
    );
  });
});

describe('translate and language', () => {
  test('params replace placeholders; no params keep braces; missing params leave nothing', () => {
    expect(translateIn('en', 'hub.reason.http', { code: 502 })).toContain('502');
    expect(translateIn('en', 'hub.reason.http')).toContain('{code}');
    expect(translateIn('en', 'time.hour', { h: 2 })).toBe('2 h  min');
    expect(translateIn('en', 'time.hour', { h: 2, m: null })).toBe('2 h  min');
    expect(translateIn('en', 'no.such.key')).toBe('');
    expect(translateIn('en', 'nav.home')).toBe('Home');
    expect(translateIn('ru', 'nav.home')).toBe('Главная');
    expect(translateIn('de', 'nav.home')).toBe('Главная');
  });
  test.each([
    ['', 'uk-UA', 'ru'],
    ['', 'de-DE', 'en'],
    ['', 'KK', 'ru'],
    ['', '', 'en'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    ['fr', 'be', 'ru'],
  ])('pageLanguage(%j, %j) = %s', (setting, browser, want) => expect(pageLanguageOf(setting, browser)).toBe(want));
});
