// Home and streams screens: platform names, openings by local day, the
// live-for time of a stream, fresh catalog projects and the user's games.

const PLATFORMS = { twitch: 'Twitch', youtube: 'YouTube', kick: 'Kick' };
export const platformName = (code) => PLATFORMS[code] ?? String(code ?? '');

// A time text as a Date when readable and of year 2000 or later, else null.
export function readTime(value) {
  if (value == null || value === '') return null;
  const d = new Date(value);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 2000) return null;
  return d;
}

// The local calendar date of a moment as whole days since 1970-01-01.
export const localDay = (d) => Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000);

// Openings sorted into "opened", "today", "tomorrow" and "week" by the local
// day of the hub's clock (or of now when the clock is unreadable).
export function groupOpenings(servers, hubNow, nowMs = Date.now()) {
  const ref = localDay(readTime(hubNow) ?? new Date(nowMs));
  const groups = { opened: [], today: [], tomorrow: [], week: [] };
  for (const o of servers ?? []) {
    const at = readTime(o?.opensAt);
    if (!at) continue;
    const diff = localDay(at) - ref;
    if (diff < 0) groups.opened.push(o);
    else if (diff === 0) groups.today.push(o);
    else if (diff === 1) groups.tomorrow.push(o);
    else if (diff <= 7) groups.week.push(o);
  }
  groups.opened.sort((a, b) => readTime(b.opensAt) - readTime(a.opensAt));
  return groups;
}

export function openingTimeText(opensAt, group, lang) {
  const d = readTime(opensAt);
  if (!d) return '';
  const time = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' }).format(d);
  if (group === 'today' || group === 'tomorrow') return time;
  if (group === 'week') return new Intl.DateTimeFormat(lang, { weekday: 'short', day: 'numeric', month: 'short' }).format(d) + ', ' + time;
  return new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'short' }).format(d);
}

// Seconds a stream has been live at `nowMs`, or 0 when not to be shown.
export function liveSeconds(since, nowMs) {
  const d = readTime(since);
  if (!d) return 0;
  const s = (nowMs - d.getTime()) / 1000;
  return s > 0 ? s : 0;
}

// Catalog projects published or updated lately, newest first, at most 6.
export function freshProjects(projects) {
  const rows = [];
  for (const p of projects ?? []) {
    const own = readTime(p?.publishedAt);
    let ver = null;
    let number = 0;
    for (const pk of p?.packages ?? []) {
      const at = readTime(pk?.version?.publishedAt);
      if (at && (!ver || at > ver)) {
        ver = at;
        number = pk.version.number ?? 0;
      }
    }
    if (!own && !ver) continue;
    const time = own && ver ? (own > ver ? own : ver) : (own ?? ver);
    const isNew = !ver || number <= 1 || (own && own >= ver);
    rows.push({ project: p, time, number, isNew });
  }
  rows.sort((a, b) => b.time - a.time);
  return rows.slice(0, 6);
}

// The first four installed games, each with the catalog project and package
// that carry its package id.
export function pairGames(games, projects) {
  return (games ?? []).slice(0, 4).map((game) => {
    for (const p of projects ?? []) {
      const pk = (p?.packages ?? []).find((x) => String(x?.id) === String(game?.packageId));
      if (pk) return { game, project: p, pkg: pk };
    }
    return { game, project: null, pkg: null };
  });
}
