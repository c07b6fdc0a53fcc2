// Screen logic of the library, downloads, install dialog and settings screens:
// plain functions of the records the back end sends, so they test alone.
import { sameId, isId, CHRONICLE_CODES } from '../format.js';
import { toPageError } from '../errors.js';
import JOB_KINDS from './jobkinds.json';

// The kinds of library jobs the page has texts for, the engine's own
// (app/methods_test.cpp holds the two lists equal).
export { JOB_KINDS };

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

// ----- catalog -----

// The chronicles of a catalog project: its packages' first, then its
// servers', empties dropped, each once.
export function chroniclesOf(project) {
  const out = [];
  for (const c of [...(project?.packages ?? []).map((p) => p?.chronicle), ...(project?.servers ?? []).map((sv) => sv?.chronicle)]) {
    if (c && !out.includes(c)) out.push(c);
  }
  return out;
}

// The package a project's tile stands for: its first client, else its first.
export function mainPackage(project) {
  const list = project?.packages ?? [];
  return list.find((p) => p?.kind === 'client') ?? list[0] ?? null;
}

// The chronicle filter's buttons: the known chronicles in their fixed order,
// only those some project has; none when fewer than two occur.
export function chronicleChoices(projects) {
  const seen = new Set((projects ?? []).flatMap(chroniclesOf));
  if (seen.size < 2) return [];
  return CHRONICLE_CODES.filter((c) => seen.has(c));
}

export function passesFilter(project, query, chronicle) {
  const q = String(query ?? '').trim().toLowerCase();
  if (q && !String(project?.name ?? '').toLowerCase().includes(q) && !String(project?.domain ?? '').toLowerCase().includes(q)) return false;
  return !chronicle || chroniclesOf(project).includes(chronicle);
}

// One server: "x" and its rates, its chronicle and, when given, the text of
// its opening, joined by the separator.
export function serverLine(sv, chronicleName, opens = '', sep = ' · ') {
  return [num(sv?.rates) > 0 ? 'x' + num(sv.rates) : '', sv?.chronicle ? chronicleName(sv.chronicle) : '', opens].filter(Boolean).join(sep);
}

// The servers line of a tile: the first two servers, then how many more.
export function serversLine(project, chronicleName) {
  const servers = project?.servers ?? [];
  let line = servers
    .slice(0, 2)
    .map((sv) => serverLine(sv, chronicleName, '', ' '))
    .filter(Boolean)
    .join(' · ');
  if (servers.length > 2) line += ' · +' + (servers.length - 2);
  return line;
}

export const tierBadge = (tier) => (num(tier) === 2 ? 'TOP' : num(tier) === 1 ? 'VIP' : '');

// The first catalog project (and its package) that carries a package id.
export function pairOf(packageId, projects) {
  for (const project of projects ?? []) {
    const pkg = (project?.packages ?? []).find((p) => sameId(p?.id, packageId));
    if (pkg) return { project, pkg };
  }
  return { project: null, pkg: null };
}

// ----- jobs and game states -----

export function jobPercent(job) {
  let share = 0;
  if (num(job?.bytesTotal) > 0) share = num(job.bytes) / num(job.bytesTotal);
  else if (num(job?.filesTotal) > 0) share = num(job.files) / num(job.filesTotal);
  return Math.min(100, Math.max(0, Math.floor(share * 100)));
}

// Whether the engine tells the game's uninstall begun and not ended, and
// why it stopped (a page error; null when the app ended during it).
export const uninstallStopped = (game) => game?.uninstallStopped === true;
export const uninstallReason = (game) => (game?.uninstallError ? toPageError(game.uninstallError) : null);

// The game whose stopped uninstall a library error tells, or null: the
// error of an uninstall of it (`uninstall`: its id) that the engine now
// tells stopped.
export const stoppedByError = (error, games) =>
  error?.code && isId(error.uninstall) ? ((games ?? []).find((g) => sameId(g?.id, error.uninstall) && uninstallStopped(g)) ?? null) : null;

// What the game-action of a package does, with the game and job it is about.
// What is left of a game whose uninstall stopped part-way is removed as a
// broken install's leftovers are.
export function gameStateOf(pkg, packageId, games, jobs) {
  const job = (jobs ?? []).find((j) => sameId(j?.packageId, packageId)) ?? null;
  const game = (games ?? []).find((g) => sameId(g?.packageId, packageId)) ?? null;
  let action = 'install';
  if (job) action = job.state === 'paused' || job.state === 'failed' ? 'stopped' : 'working';
  else if (uninstallStopped(game)) action = 'broken';
  else if (game && isId(game.versionId)) {
    if (pkg && !sameId(pkg.version?.id, game.versionId)) action = 'update';
    else if (game.kind === 'client' && game.launchPath) action = 'play';
    else action = 'open';
  } else if (game) action = 'broken';
  return { action, game, job };
}

// Text keys with their parameters: [key, params].
export function shortJobLabel(job) {
  if (job?.state === 'queued') return ['game.queued'];
  if (job?.state === 'running' && job.phase === 'downloading') return ['game.loading', { percent: jobPercent(job) }];
  return ['game.working'];
}

export function gameActionLabel(action, { pkg = null, job = null, started = false } = {}) {
  switch (action) {
    case 'install':
      return [pkg?.kind === 'file' ? 'game.download' : 'game.install'];
    case 'working':
      return shortJobLabel(job);
    case 'stopped':
      return [job?.state === 'paused' ? 'game.paused' : 'game.stopped'];
    case 'update':
      return ['game.update'];
    case 'play':
      return [started ? 'game.started' : 'game.play'];
    case 'open':
      return ['game.openFolder'];
    case 'broken':
      return ['game.removeBroken'];
  }
  return ['game.install'];
}

export const gameActionLook = (action) =>
  action === 'install' || action === 'update' || action === 'play' ? 'primary' : action === 'broken' ? 'danger' : 'plain';

// A job's kind, and the question before it is cancelled: a kind the page
// does not know shows as its own name, and is not taken for an install.
const knownKind = (job) => JOB_KINDS.includes(job?.kind);
export function jobKindLabel(job) {
  if (!knownKind(job)) return ['downloads.kind.other', { kind: String(job?.kind ?? '') }];
  if (job.kind === 'update') return ['downloads.kind.update', { n: num(job.versionNumber) }];
  return ['downloads.kind.' + job.kind];
}
export const jobCancelQuestion = (job) =>
  knownKind(job) ? ['downloads.cancel.' + job.kind] : ['downloads.cancel.other', { kind: String(job?.kind ?? '') }];

const PHASES = ['preparing', 'checking', 'copying', 'downloading', 'installing'];
// The state label; `duration` formats the waiting time.
export function jobStateLabel(job, duration) {
  switch (job?.state) {
    case 'queued':
      return ['downloads.state.queued'];
    case 'paused':
      return ['downloads.state.paused'];
    case 'failed':
      return ['downloads.state.failed'];
    case 'waiting':
      return ['downloads.state.waiting', { time: duration(num(job.retryInSec)) }];
  }
  return ['downloads.phase.' + (PHASES.includes(job?.phase) ? job.phase : 'preparing')];
}

export const jobShowsBar = (job) => job?.state !== 'queued' && (num(job?.bytesTotal) > 0 || num(job?.filesTotal) > 0);
export const jobActive = (job) => ['running', 'queued', 'waiting'].includes(job?.state);

// The chips of a player's game card: [key, params, tone].
export function gameChips(game, pair, catalogHasData, jobs) {
  const chips = [];
  if (uninstallStopped(game)) return [['game.uninstallStopped', null, 'bad']];
  if (pair.pkg && isId(game?.versionId) && !sameId(pair.pkg.version?.id, game.versionId)) chips.push(['game.updateReady', { n: num(pair.pkg.version?.number) }, 'warn']);
  if (game?.review) chips.push(['library.review', null, 'idle']);
  if (!pair.project && catalogHasData && !game?.review) chips.push(['library.notListed', null, 'idle']);
  if (!isId(game?.versionId) && !(jobs ?? []).some((j) => sameId(j?.gameId, game?.id))) chips.push(['game.broken', null, 'bad']);
  return chips;
}

// How a game is named in a question: project and title when they differ.
export function gameName(game) {
  const p = String(game?.projectName ?? '');
  const t = String(game?.title ?? '');
  return t && t !== p ? p + ' — ' + t : p;
}

// ----- the project page -----

// The packages a project page shows: the catalog's (maybe newer) when the
// project is listed, else the page's; a missing changelog comes from the
// page's package of the same version.
export function pagePackages(entry, pageData) {
  const own = pageData?.project?.packages ?? [];
  const list = entry ? (entry.packages ?? []) : own;
  return list.map((p) => {
    if (p?.version?.changelog) return p;
    const twin = own.find((o) => sameId(o?.version?.id, p?.version?.id) && o?.version?.changelog);
    return twin ? { ...p, version: { ...p.version, changelog: twin.version.changelog } } : p;
  });
}

// Whether a fresh catalog entry holds versions the open page lacks; the
// signature lets one refresh run per distinct set of versions.
export function refreshSignature(entry, pageData) {
  const have = new Set((pageData?.project?.packages ?? []).map((p) => String(p?.version?.id)));
  const pkgs = entry?.packages ?? [];
  if (pkgs.every((p) => have.has(String(p?.version?.id)))) return '';
  return String(entry.id) + ':' + pkgs.map((p) => String(p?.version?.id)).join(',');
}

export function aboutText(pageData, language) {
  const pg = pageData?.page ?? {};
  if (language === 'en' && pg.aboutEn) return pg.aboutEn;
  return pg.about || pageData?.description || '';
}

// A link's label: its host for sites, else the kind's text key.
export function linkLabel(link) {
  const kind = link?.kind;
  if (['telegram', 'discord', 'vk', 'youtube'].includes(kind)) return { key: 'page.link.' + kind };
  try {
    return { text: new URL(String(link?.url ?? '')).host || String(link?.url ?? '') };
  } catch {
    return { text: String(link?.url ?? '') };
  }
}

export const mediaOf = (pageData, kind) => (pageData?.media ?? []).filter((m) => m?.kind === kind);

// ----- install plan -----

// The bytes still to download: with a client folder that matches, what the
// folder does not cover.
export function planFetchBytes(estimate, source) {
  const e = estimate ?? {};
  if (source && num(e.matchBytes) > 0) return Math.max(num(e.fetchBytes) - num(e.matchFetchBytes), 0);
  return num(e.fetchBytes);
}

// ----- settings -----

// A typed number: rounded and held within bounds; not a number gives the
// lower bound.
export function clampNumber(value, lo, hi) {
  const text = typeof value === 'string' ? value.trim().replace(',', '.') : value;
  const n = text === '' || text == null ? NaN : Number(text);
  if (!Number.isFinite(n)) return lo;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

export const SETTING_BOUNDS = {
  parallel: [1, 16],
  speed: [0, 1000],
  cacheDays: [1, 3650],
  cacheMaxGb: [0, 100000],
};

// The speed field shows MB/s and saves KiB/s.
export const speedShown = (speedLimitKb) => Math.round(num(speedLimitKb) / 1024);
export const speedSaved = (typed) => clampNumber(typed, ...SETTING_BOUNDS.speed) * 1024;

export function movePercent(move) {
  if (!(num(move?.bytes) > 0)) return 0;
  return Math.min(100, Math.floor((num(move.bytesDone) / num(move.bytes)) * 100));
}
