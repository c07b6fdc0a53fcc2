// The page's own texts as the screens render them, read from the rendered
// text (not the markup) once each screen's data arrived, in both languages:
// numbers and dates written in the page's language, and every counted word
// in the form its number takes.
import { TEXTS } from '../../src/lib/i18n/texts.js';
import { SCREENS, visit } from './screens.mjs';

// The counted words of each language: per family ("site.servers"), its
// forms' words ("сервер", "сервера", "серверов"); "{n} зритель" counts too.
function countedWords(lang) {
  const col = lang === 'ru' ? 1 : 2;
  const families = {};
  for (const row of TEXTS) {
    const m = /^(.+)\.(one|few|many)$/.exec(row[0]);
    if (!m) continue;
    const word = row[col].replace(/^\{n\} /, '');
    if (/[{}]/.test(word)) continue;
    (families[m[1]] ??= {})[m[2]] = word;
  }
  return families;
}

// What a screen must have shown for its read to count: so many dates, numbers
// of four digits or more, and counted words at least.
const READS = {
  home: { dates: 1, counts: 1, big: 1 },
  announces: { dates: 10, counts: 10, big: 10 },
  rating: { dates: 1, counts: 5, big: 10 },
  library: { dates: 0, counts: 0, big: 1 },
  streams: { dates: 0, counts: 1, big: 1 },
  downloads: { dates: 0, counts: 0, big: 1 },
  profile: { dates: 2, counts: 0, big: 0 },
  settings: { dates: 1, counts: 0, big: 0 },
  projects: { dates: 1, counts: 0, big: 0 },
  moderation: { dates: 0, counts: 0, big: 0 },
  feed: { dates: 1, counts: 1, big: 0 },
  nodes: { dates: 4, counts: 0, big: 4 },
  audit: { dates: 10, counts: 0, big: 0 },
  statistics: { dates: 10, counts: 3, big: 0 },
};

// In the page: the faults of the screen's rendered text and how much it read.
function readScreen([l, families]) {
  const out = [];
  // What names a thing by its number (the journal's "Канал 8803") is no count.
  let text = document.querySelector('.area').innerText;
  for (const el of document.querySelectorAll('.area [data-ident]')) text = text.replace(el.innerText, ' ');
  // The charts' labels are drawn text.
  for (const el of document.querySelectorAll('.area svg text')) text += '\n' + el.textContent;
  // What a pointer shows over a figure ("Домену 5 лет", "44 зрителя").
  for (const el of document.querySelectorAll('.area [title]')) text += '\n' + el.title;
  const read = { dates: 0, counts: 0, big: 0 };
  // A number of four digits or more that is not grouped (years aside).
  for (const m of text.matchAll(/(?<![\d\p{L}.,:/#_-])\d{4,}(?![\d\p{L}])/gu)) if (!/^(19|20)\d\d$/.test(m[0])) out.push('raw number ' + m[0]);
  const group = l === 'ru' ? '[\u00a0\u202f ]' : ',';
  read.big = [...text.matchAll(new RegExp(`(?<![\\d.,])\\d{1,3}(${group}\\d{3})+(?![\\d])`, 'g'))].length;
  // A day and month made by hand ("24.12") on the English page.
  if (l === 'en') for (const m of text.matchAll(/(?<![\d.])\d{2}\.\d{2}(?![\d.])/g)) out.push('hand-made date ' + m[0]);
  // A decimal point on the Russian page (versions have two points; "18.11" is its short day).
  const day = /^(0[1-9]|[12]\d|3[01])\.(0[1-9]|1[0-2])$/;
  if (l === 'ru') for (const m of text.matchAll(/(?<![\d.\p{L}])\d+\.\d+(?![\d.])/gu)) if (!day.test(m[0])) out.push('decimal point ' + m[0]);
  for (const el of document.querySelectorAll('.area input')) if (l === 'ru' && /^\d+\.\d+$/.test(el.value)) out.push('field ' + el.value);
  // Dates as the page writes them: "17 дек. 2026 г.", "17.12", "Dec 17, 2026", "Dec 17".
  const dates = l === 'ru' ? /(?<!\d)\d{1,2} (янв|февр|мар|апр|мая|июн|июл|авг|сент|окт|нояб|дек)\.?|(?<![\d.])(0[1-9]|[12]\d|3[01])\.(0[1-9]|1[0-2])(?![\d.])/g : /\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{1,2}\b/g;
  read.dates = [...text.matchAll(dates)].length;
  // A counted word after its number in another form than the number takes.
  const formOf = (n) => {
    if (l !== 'ru') return n === 1 ? 'one' : 'many';
    const [d, h] = [n % 10, n % 100];
    if (d === 1 && h !== 11) return 'one';
    if (d >= 2 && d <= 4 && (h < 10 || h >= 20)) return 'few';
    return 'many';
  };
  const words = [...new Set(Object.values(families).flatMap((f) => Object.values(f)))].sort((a, b) => b.length - a.length);
  const counted = new RegExp(`(?<![\\d\\p{L}.,])(\\d{1,3}(?:${group}\\d{3})+|\\d+)[\u00a0 ](${words.join('|')})(?![\\p{L}])`, 'gu');
  for (const m of text.matchAll(counted)) {
    const n = Number(m[1].replace(/\D/g, ''));
    read.counts++;
    if (!Object.values(families).some((f) => f[formOf(n)] === m[2])) out.push(`wrong form "${m[0]}"`);
  }
  return { out, read };
}

export default function (kit) {
  const { test, expect, waitFor, open, clean, ready, signInAdmin } = kit;

  for (const lang of ['ru', 'en']) {
    test(`texts: numbers, dates and counted words in the page's language on every screen, ${lang}`, async () => {
      const page = await open('?backup=failed', { lang: lang === 'ru' ? 'ru-RU' : 'en-US' });
      await ready(page);
      // The preview starts signed out; its administrator sees every screen,
      // the consoles among them.
      await signInAdmin(page);
      const families = countedWords(lang);
      const faults = [];
      const look = async (where) => {
        const { out, read } = await page.evaluate(readScreen, [lang, families]);
        for (const f of out) faults.push(where + ': ' + f);
        for (const [what, least] of Object.entries(READS[where])) if (read[what] < least) faults.push(`${where}: read ${read[what]} ${what}, fewer than ${least}`);
      };
      for (const [id] of SCREENS) {
        await visit(kit, page, id);
        await look(id);
      }
      // The moderation's feed of publications: dates and file counts.
      await visit(kit, page, 'moderation');
      await page.click('[data-testid=moderation] [role=tab][data-tab=feed]');
      await waitFor(page, () => document.querySelector('[data-testid=publication]'), null, 'the feed');
      await look('feed');
      // A project's statistics: the range and the chart's days.
      await visit(kit, page, 'projects');
      await page.click('[data-testid=project-card]');
      await page.click('[data-tab=stats]');
      await page.waitForSelector('[data-testid=stats-range]');
      await page.waitForSelector('[data-testid=stats-chart] svg text');
      await look('statistics');
      expect(faults.length === 0, [...new Set(faults)].slice(0, 12).join('; '));
      await clean(page);
    });
  }

  // The vote site's lists with every count set to each number of the table:
  // the totals of servers and votes, a row's votes, a domain's age in days,
  // months and years.
  const COUNTS = [1, 2, 5, 11, 21, 22];
  const siteList = ([n, period, now]) => {
    const D = 86400000;
    const day = (ms) => new Date(ms).toISOString().slice(0, 10);
    const ages = [n, n < 12 ? n * 30 : n * 365, n * 365];
    const servers = ages.map((age, i) => ({
      id: 20001 + i, name: 'Server ' + (i + 1), title: '', website: 'https://s' + i + '.example', chronicle: 'Interlude', chronicleSlug: 'interlude', rate: 'x10', players: 0,
      votes: n, votesTotal: n, tier: 0, inRating: true, registered: day(now - age * D), opensOn: day(now + (i - 1) * D), projectId: 0,
    }));
    return { enabled: true, period, updatedAt: new Date(now).toISOString(), stale: false, now: new Date(now).toISOString(), servers, chronicles: [{ slug: 'interlude', name: 'Interlude', main: true, count: 3 }], totals: { servers: n, votes: n } };
  };
  for (const lang of ['ru', 'en']) {
    test(`texts: counted words on the vote site take the form of 1, 2, 5, 11, 21 and 22, ${lang}`, async () => {
      const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', bench: { script: () => window.TavrinBench.start() } });
      await ready(page);
      const families = countedWords(lang);
      const faults = [];
      for (const id of ['announces', 'rating']) {
        for (const n of COUNTS) {
          const now = Date.now();
          await page.evaluate(
            ([a, r]) => {
              window.TavrinBench.script.answer('SiteAnnounces', a);
              window.TavrinBench.script.answer('SiteRating', r);
            },
            [siteList([n, 'all', now]), siteList([n, 'month', now])],
          );
          if (n === COUNTS[0]) await kit.screen(page, id);
          else await page.click('[data-testid=site-toolbar] button[aria-label]:not([data-chronicle])');
          const totals = (l, k) => new Intl.NumberFormat(l).format(k);
          await waitFor(page, (want) => document.querySelector('[data-testid=site-toolbar] .stool__totals')?.textContent.startsWith(want) && document.querySelectorAll('.area [data-testid=vote-button]').length >= 3, totals(lang, n) + ' ', `${id} with ${n}`);
          const { out, read } = await page.evaluate(readScreen, [lang, families]);
          // the totals (two) and the three servers' ages or votes
          if (read.counts < 5) faults.push(`${id} ${n}: read ${read.counts} counted words`);
          for (const f of out) faults.push(`${id} ${n}: ${f}`);
        }
      }
      expect(faults.length === 0, faults.slice(0, 12).join('; '));
      await clean(page);
    });
  }
}
