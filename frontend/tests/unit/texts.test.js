import { describe, expect, test } from 'vitest';
import { TEXTS, ru, en } from '../../src/lib/i18n/texts.js';
import { makeFormat, CHRONICLE_CODES, chronicleName } from '../../src/lib/format.js';
import { translateIn } from '../../src/lib/i18n/translate.js';

// Keys per area, in dictionary order.
const AREAS = {
  nav: 12, common: 8, preview: 10, top: 2, home: 17, site: 58, vote: 31, rating: 19, library: 21, game: 22, install: 34,
  streams: 21, channels: 31, streamers: 5, downloads: 35, signIn: 10, login: 26, email: 18, error: 94, projects: 20,
  project: 23, stats: 22, admin: 22, page: 29, packages: 11, package: 30, version: 24, publish: 38, time: 3, files: 16,
  members: 8, mod: 33, nodes: 74, account: 32, settings: 109, update: 28, releases: 21, backup: 16, agents: 22, audit: 104, hub: 8,
};
const NAMES = new Set('n date size time name v done total id files free note speed node list max used text dir age nick percent need platform email from to title path added changed nodes file h m exec reason limit current by newSize filesTotal games code kind'.split(' '));
const placeholders = (text) => new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]));

describe('dictionaries', () => {
  test('both hold the same 1,167 keys in 41 areas, in the same order', () => {
    expect(TEXTS).toHaveLength(1167);
    expect(Object.keys(ru)).toEqual(Object.keys(en));
    expect(Object.keys(ru)).toHaveLength(1167);
    const counts = {};
    const order = [];
    for (const [key] of TEXTS) {
      const area = key.split('.')[0];
      if (!counts[area]) order.push(area);
      counts[area] = (counts[area] ?? 0) + 1;
    }
    expect(counts).toEqual(AREAS);
    expect(order).toEqual(Object.keys(AREAS));
  });

  test('every text is written, plain, with the same placeholders in both languages', () => {
    for (const [key, r, e] of TEXTS) {
      expect(r, key).not.toBe('');
      expect(e, key).not.toBe('');
      expect(r, key).not.toBe(key);
      expect(/<[a-z]/i.test(r) || /<[a-z]/i.test(e), key).toBe(false);
      expect(placeholders(r), key).toEqual(placeholders(e));
      for (const name of placeholders(r)) expect(NAMES.has(name), key + ' {' + name + '}').toBe(true);
    }
  });

  test('only the seven fixed keys read the same in both languages', () => {
    expect(TEXTS.filter(([, r, e]) => r === e).map(([k]) => k)).toEqual(['site.other', 'downloads.kind.other', 'page.link.telegram', 'page.link.discord', 'page.link.youtube', 'version.facts', 'nodes.filesValue']);
  });

  test('counted words have all three forms; the detour pair has two', () => {
    for (const base of ['site.servers', 'site.votes', 'site.days', 'site.months', 'site.years', 'version.files', 'streams.viewers', 'channels.viewers', 'stats.days']) {
      for (const form of ['one', 'few', 'many']) expect(Object.hasOwn(en, base + '.' + form), base + '.' + form).toBe(true);
    }
    expect(Object.hasOwn(ru, 'publish.detour.one') && Object.hasOwn(ru, 'publish.detour.many')).toBe(true);
    expect(Object.hasOwn(ru, 'publish.detour.few')).toBe(false);
  });

  test('no text ends in a date and a full stop: a Russian date ends in "г." already', () => {
    expect(TEXTS.filter(([, r]) => /\{date\}\.$/.test(r)).map(([k]) => k)).toEqual([]);
  });

  test('texts that are read as one: a clock time is a moment, hints do not contradict', () => {
    // "{time}" is a clock time (hours and minutes), never a duration.
    expect(ru['account.identities.hint']).toBe('Способы входа можно менять до {time}.');
    expect(en['account.identities.hint']).toBe('Sign-in methods can be changed until {time}.');
    // The owner's project preview installs for real: its hint does not speak of "the preview".
    expect(ru['preview.installHint']).not.toMatch(/предпросмотр/i);
    expect(en['preview.installHint']).not.toMatch(/preview/i);
    // The published banner joins two sentences that agree.
    expect(ru['project.banner.published'] + ' ' + ru['project.banner.publishedSoon']).toBe(
      'Проект опубликован {date}, игроки видят его в библиотеке. Сразу после публикации он появляется там в течение нескольких минут.',
    );
    expect(en['project.banner.publishedSoon']).not.toMatch(/^The project is published/);
    expect(ru['project.banner.publishedNoDate'] + ' ' + ru['project.banner.publishedSoon']).toBe(
      'Проект опубликован, игроки видят его в библиотеке. Сразу после публикации он появляется там в течение нескольких минут.',
    );
    // The skipped count takes in folders, links and pipes as well as files.
    expect([ru['publish.skipped.title'], en['publish.skipped.title']]).toEqual(['Пропущено элементов: {n} ({size})', 'Items skipped: {n} ({size})']);
  });

  test('texts read with what follows them: a duration after "live", a server after the character', () => {
    // "{time}" of the live-for text is a duration: it reads "for", never "since".
    expect([ru['streams.since'], en['streams.since']]).toEqual(['в эфире {time}', 'live for {time}']);
    // The name step's heading is followed by the server's name.
    expect([ru['vote.nick.title'] + ' L2-Server1.example', en['vote.nick.title'] + ' L2-Server1.example']).toEqual([
      'Персонаж на сервере L2-Server1.example',
      'Your character on L2-Server1.example',
    ]);
  });

  test('texts the frame and the codes depend on', () => {
    expect(ru['error.internal']).toBe('Что-то пошло не так. Попробуйте ещё раз.');
    expect(en['nav.audit']).toBe('Journal');
    expect(ru['update.rolledBack']).toContain('{v}');
    expect(ru['error.bad_file_name']).toBe('Имя файла не подходит для сборки. Переименуйте его: без знаков < > : " | ? * и не длиннее 120 знаков.');
    expect(Object.hasOwn(ru, 'error.rate_limited')).toBe(false);
    expect(placeholders(ru['settings.move.phase.copy'])).toEqual(new Set(['done', 'total', 'files', 'filesTotal']));
    expect(placeholders(ru['backup.facts'])).toEqual(new Set(['files', 'size', 'n', 'newSize']));
  });
});

// Placeholders that the page fills with a count.
const COUNTS = new Set(['n', 'files', 'done', 'total', 'exec', 'added', 'changed', 'max', 'games', 'filesTotal']);
// Words that may follow a count without agreeing with it: units,
// prepositions, and the English adjectives that do not take a plural.
const AFTER_COUNT = {
  ru: new Set(['из', 'за', 'мс', 'с', 'мин', 'ч']),
  en: new Set(['of', 'in', 'ms', 's', 'min', 'h', 'online', 'expected', 'missing', 'added', 'changed', 'more']),
};
// A number right after the word "version" is the version's number, not a count.
const AFTER_VERSION = /(верси[яиюей]|version)\s$/i;
const FORMS = ['one', 'few', 'many'];
const family = (key) => (FORMS.includes(key.split('.').pop()) ? key.slice(0, key.lastIndexOf('.')) : '');

// The counts of a text that a word follows: "{n} files", "{n} зрителей".
function countedWords(lang, text) {
  const out = [];
  for (const m of text.matchAll(/\{(\w+)\}\s+(\p{L}+)/gu)) {
    if (!COUNTS.has(m[1]) || AFTER_VERSION.test(text.slice(0, m.index))) continue;
    if (!AFTER_COUNT[lang].has(m[2].toLowerCase())) out.push('{' + m[1] + '} ' + m[2]);
  }
  return out;
}

describe('texts that carry numbers', () => {
  test('a count followed by its word comes from a family of plural forms', () => {
    const bare = [];
    for (const [key, r, e] of TEXTS) {
      for (const [lang, text] of [['ru', r], ['en', e]]) {
        const words = countedWords(lang, text);
        if (words.length && !family(key)) bare.push(`${key} (${lang}): ${words.join(', ')}`);
      }
    }
    expect(bare).toEqual([]);
  });

  test('every counted word reads right with 1, 2, 5, 11, 21 and 22 in both languages', () => {
    // The form each number takes, as each language declines a counted word.
    const EXPECTED = {
      ru: { 1: 'one', 2: 'few', 5: 'many', 11: 'many', 21: 'one', 22: 'few' },
      en: { 1: 'one', 2: 'many', 5: 'many', 11: 'many', 21: 'many', 22: 'many' },
    };
    const families = [...new Set(TEXTS.map(([k]) => family(k)).filter(Boolean))].filter((b) => b !== 'publish.detour');
    expect(families.length).toBeGreaterThan(5);
    for (const lang of ['ru', 'en']) {
      const t = (key, params) => translateIn(lang, key, params);
      const fmt = makeFormat(() => lang, t);
      for (const base of families) {
        for (const form of FORMS) expect(Object.hasOwn(ru, base + '.' + form), base + '.' + form).toBe(true);
        // The forms a language tells apart differ in its texts.
        if (lang === 'en') expect(t(base + '.one'), base).not.toBe(t(base + '.many'));
        else expect(new Set(FORMS.map((f) => t(base + '.' + f))).size, base).toBe(3);
        for (const [n, form] of Object.entries(EXPECTED[lang])) {
          const shown = t(base + '.one').includes('{n}') ? fmt.countText(Number(n), base) : fmt.pluralText(Number(n), base);
          expect(shown, `${base} ${n} ${lang}`).toBe(t(base + '.' + form, { n }));
        }
      }
    }
  });

  test('a count and a size never stand as "N, M", which reads as one decimal number in Russian', () => {
    const pairs = TEXTS.filter(([, r]) => [...r.matchAll(/\{(\w+)\}, \{\w+\}/g)].some((m) => COUNTS.has(m[1]))).map(([k]) => k);
    expect(pairs).toEqual([]);
  });

  test('the Latin words of the Russian texts are names: the hub, the platforms, the formats, the badges and chronicles', () => {
    const NAMES = new Set(['Tavrin', 'Telegram', 'Google', 'Twitch', 'YouTube', 'Kick', 'Discord', 'JPEG', 'PNG', 'WebP', 'QR', 'https', 'root', 'Lancer', 'TOP', 'VIP', 'VOTE']);
    for (const code of CHRONICLE_CODES) for (const w of chronicleName(code).split(/[^A-Za-z]+/)) if (w) NAMES.add(w);
    const foreign = [];
    for (const [key, r] of TEXTS) {
      // Placeholders and file paths ("system\l2.exe") are not words.
      const text = r.replace(/\{\w+\}/g, '').replace(/[\w\\/]+\.\w+/g, '');
      for (const w of text.match(/[A-Za-z]+/g) ?? []) if (!NAMES.has(w)) foreign.push(key + ': ' + w);
    }
    expect(foreign).toEqual([]);
  });
});
