// Vote site screens: rate text, titles, filters, sorting, day numbers and
// labels, domain age, avatars, the announces columns, the rating's top
// blocks and pager, and the check of a character name.
import { readTime, localDay } from '../streams/logic.js';
import { shortDayText } from '../format.js';

export function formatRate(text) {
  const raw = String(text ?? '').trim();
  const m = /^x?\s*(\d[\d\s'.,]*?)\s*(k)?$/i.exec(raw);
  if (!m) return raw;
  let n = Number(m[1].replace(/[\s',]/g, ''));
  if (!Number.isFinite(n)) return raw;
  if (m[2]) n *= 1000;
  if (n <= 9999) return 'x' + n;
  return 'x' + Math.floor(n / 1000) + 'k';
}

export const serverTitle = (s) => (s?.title ? s.name + ' ' + s.title : (s?.name ?? ''));

// Whole days since 1970-01-01 of a site date text "YYYY-MM-DD", or null.
export function siteDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ''));
  if (!m) return null;
  return Math.floor(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 86400000);
}
export const referenceDay = (now, nowMs = Date.now()) => localDay(readTime(now) ?? new Date(nowMs));

const dayDate = (day) => new Date(day * 86400000);
// The short day text in the page language ("05.03", "Mar 5").
export const shortDay = (day, lang = 'ru') => shortDayText(dayDate(day), lang, 'UTC');
export const longDay = (day, lang) => {
  const d = dayDate(day);
  const dm = new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'long', timeZone: 'UTC' }).format(d);
  const wd = new Intl.DateTimeFormat(lang, { weekday: 'long', timeZone: 'UTC' }).format(d);
  return dm + ', ' + wd;
};

export const mainChronicles = (list) => (list?.chronicles ?? []).filter((c) => c.main).map((c) => c.slug);

export function matchesSiteView(server, view, mains) {
  const ch = view?.chronicle ?? '';
  if (ch === 'other') {
    if (mains.includes(server.chronicleSlug)) return false;
  } else if (ch !== '' && server.chronicleSlug !== ch) return false;
  const q = String(view?.query ?? '').trim().toLowerCase();
  if (q === '') return true;
  return (server.name + ' ' + server.title + ' ' + server.website).toLowerCase().includes(q);
}

// A stable sort; unreadable dates go last.
export function sortServers(servers, sort, dir = 1) {
  const rows = [...servers];
  const byDay = (key, d) => (a, b) => {
    const x = siteDay(a[key]);
    const y = siteDay(b[key]);
    if (x === null || y === null) return (x === null) - (y === null);
    return (x - y) * d;
  };
  if (sort === 'votes') rows.sort((a, b) => (b.votes ?? 0) - (a.votes ?? 0));
  else if (sort === 'age') rows.sort(byDay('registered', 1));
  else rows.sort(byDay('opensOn', dir));
  return rows;
}

export function domainAge(registered, refDay) {
  const reg = siteDay(registered);
  if (reg === null) return { kind: 'unknown', n: null, unit: '' };
  const days = Math.max(0, refDay - reg);
  if (days < 30) return { kind: 'new', n: days, unit: 'site.days' };
  const months = Math.round(days / 30);
  if (months < 12) return { kind: 'mid', n: months, unit: 'site.months' };
  return { kind: 'old', n: Math.max(1, Math.round(days / 365)), unit: 'site.years' };
}

// The day label of a row: { key, tag } or { text } or null.
export function dayLabel(diff, day, lang = 'ru') {
  if (diff === 0) return { key: 'site.when.today', tag: 'now' };
  if (diff === 1) return { key: 'site.when.tomorrow', tag: 'next' };
  if (diff === -1) return { key: 'site.when.yesterday', tag: 'past' };
  return day === null || day === undefined ? null : { text: shortDay(day, lang), tag: '' };
}

export function siteAvatar(name) {
  const whole = String(name ?? '');
  const base = whole.split('.')[0];
  // "L2 Aurora" keeps a blank after the abbreviation: the letter is the
  // first one after it, not the blank.
  const rest = base.replace(/^la?2[-_]?/i, '').trimStart();
  const word = rest === '' ? base : rest;
  const letter = (Array.from(word)[0] ?? '').toUpperCase();
  let h = 0;
  for (let i = 0; i < whole.length; i++) h = (h * 31 + whole.charCodeAt(i)) % 4294967296;
  const hue = h % 360;
  return { letter, hue, hue2: (hue + 42) % 360 };
}

const byTier = (rows) => [...rows].sort((a, b) => (b.server.tier ?? 0) - (a.server.tier ?? 0));
const sortRows = (rows, sort, dir) => {
  const order = sortServers(rows.map((r) => r.server), sort, dir);
  const at = new Map(order.map((s, i) => [s, i]));
  return [...rows].sort((a, b) => at.get(a.server) - at.get(b.server));
};

const SOON_GROUPS = [
  { id: 'today', title: 'site.group.today', color: '--info', has: (d) => d === 0, date: 'ref0' },
  { id: 'tomorrow', title: 'site.group.tomorrow', color: '--hot', has: (d) => d === 1, date: 'ref1' },
  { id: 'week', title: 'site.group.week', color: '--acc', has: (d) => d >= 2 && d <= 7, date: 'until' },
  { id: 'later', title: 'site.group.later', color: '--dim', has: (d) => d > 7, date: 'from' },
];
const OPENED_GROUPS = [
  { id: 'yesterday', title: 'site.group.yesterday', color: '--ice', has: (d) => d === -1, date: 'ref-1' },
  { id: 'last7', title: 'site.group.last7', color: '--info', has: (d) => d >= -7 && d <= -2, date: 'from' },
  { id: 'older', title: 'site.group.older', color: '--dim', has: (d) => d >= -30 && d <= -8, date: 'until' },
];

// The two columns of the announces page. A group's `date` is
// { long: day } or { key, day } for the page to word.
export function announcesColumns(list, view, nowMs = Date.now()) {
  const ref = referenceDay(list?.now, nowMs);
  const mains = mainChronicles(list);
  const rows = [];
  for (const server of list?.servers ?? []) {
    if (!matchesSiteView(server, view, mains)) continue;
    const day = siteDay(server.opensOn);
    if (day === null) continue;
    rows.push({ server, day, diff: day - ref });
  }
  const column = (id, dir, inCol, groups) => {
    const all = rows.filter((r) => inCol(r.diff));
    const promoted = byTier(sortRows(all.filter((r) => (r.server.tier ?? 0) > 0), view?.sort, dir));
    const plain = all.filter((r) => !((r.server.tier ?? 0) > 0));
    const out = [];
    for (const g of groups) {
      const gr = sortRows(plain.filter((r) => g.has(r.diff)), view?.sort, dir);
      if (gr.length === 0) continue;
      const days = gr.map((r) => r.day);
      let date;
      if (g.date.startsWith('ref')) date = { long: ref + Number(g.date.slice(3)) };
      else if (g.date === 'until') date = { key: 'site.until', day: Math.max(...days) };
      else date = { key: 'site.from', day: Math.min(...days) };
      out.push({ ...g, rows: gr, date });
    }
    return { id, count: all.length, promoted, groups: out };
  };
  return {
    ref,
    soon: column('soon', 1, (d) => d >= 0, SOON_GROUPS),
    opened: column('opened', -1, (d) => d >= -30 && d <= -1, OPENED_GROUPS),
  };
}

const TOP_COLORS = ['--acc', '--ice', '--info', '--hot'];
export function ratingTopBlocks(list) {
  if (!list) return [];
  const servers = list.servers ?? [];
  const mains = mainChronicles(list);
  const top3 = (rows) => sortServers(rows, 'votes').slice(0, 3);
  const blocks = (list.chronicles ?? [])
    .filter((c) => c.main)
    .map((c, i) => {
      const rows = servers.filter((s) => s.chronicleSlug === c.slug);
      return { id: c.slug, title: c.name, color: TOP_COLORS[i % TOP_COLORS.length], count: rows.length, top: top3(rows) };
    });
  const others = servers.filter((s) => !mains.includes(s.chronicleSlug));
  blocks.push({ id: '', titleKey: 'rating.others', color: '--ok', count: others.length, top: top3(others) });
  return blocks;
}

export const PAGE_SIZE = 30;
export const pageCount = (n) => Math.max(1, Math.ceil(n / PAGE_SIZE));
export const clampPage = (page, pages) => Math.min(Math.max(1, Math.floor(Number(page) || 1)), pages);

// The pager's entries: page numbers and "…" for gaps.
export function pagerItems(current, last) {
  const want = new Set([1, last, current - 1, current, current + 1]);
  if (current <= 3) [2, 3, 4].forEach((p) => want.add(p));
  if (current >= last - 2) [last - 1, last - 2, last - 3].forEach((p) => want.add(p));
  const pages = [...want].filter((p) => p >= 1 && p <= last).sort((a, b) => a - b);
  const out = [];
  for (let i = 0; i < pages.length; i++) {
    if (i > 0 && pages[i] - pages[i - 1] > 1) out.push('…');
    out.push(pages[i]);
  }
  return out;
}

// Percentage of a row's votes against the first row's, 0 to 100.
export const voteBar = (votes, firstVotes) => Math.min(100, Math.round(((votes ?? 0) / Math.max(1, firstVotes ?? 0)) * 100));

// The typed character name: { character, error }.
export function checkNick(text) {
  const character = String(text ?? '').trim().replace(/\s+/g, ' ');
  if (character === '') return { character, error: 'nick_required' };
  if (character.length > 24 || !/^[\p{L}\p{Nd}_.\- ]+$/u.test(character)) return { character, error: 'bad_nick' };
  return { character, error: '' };
}

// The server's name with the chosen server's, unless that adds nothing.
export function fullVoteName(server, target) {
  const n = server?.name ?? '';
  const tn = target?.name ?? '';
  if (tn === '' || tn.toLowerCase() === n.toLowerCase()) return n;
  return n + ' ' + tn;
}
