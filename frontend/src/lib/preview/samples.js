// Sample data of the preview back end. Ids are decimal strings, as the
// application sends them.
import { chronicleName } from '../format.js';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const H = 3600000;

export const WRONG_EMAIL_CODE = '000000';
export const KNOWN_DIRS = ['C:\\Tavrin', 'D:\\Games\\Tavrin', 'E:\\Игры\\Tavrin'];
export const LIBRARY_CHOICES = [
  { dir: 'D:\\Games\\Tavrin', plain: true, freeBytes: 640 * GiB },
  { dir: 'C:\\Tavrin', plain: true, freeBytes: 41 * GiB },
];

const AREA_DELAY = [
  [/^(ManagedProject|SaveProjectPage|RequestProjectAccess|SubmitProject|WithdrawProject|CreatePackage|UpdatePackage|DeletePackage)/, 250],
  [/^(Library|InstalledGames|Downloads|Catalog|Install|Update(Game)?|Verify|Uninstall|Play|Pause|Resume|Cancel(Download|LibraryMove)|Cache|Move|PlanLibraryMove|Retry|Reset|SetLibraryDir)/, 350],
  [/^(Streams|Announcements|MyChannels|AddChannel|RemoveChannel|SetChannelProject|ProjectChannels|AdminChannels)/, 350],
  [/^(UpdateState|DismissUpdateNote|Releases|PublishRelease|WithdrawRelease|DeleteRelease|SetReleaseMandatory|AuditLog|Backup)/, 350],
  [/^(Site|Vote)/, 300],
];
export function delayOf(name) {
  if (['Info', 'Settings', 'SaveSettings', 'HubStatus', 'Account', 'PublishState', 'SetLanguage'].includes(name)) return 120;
  for (const [re, ms] of AREA_DELAY) if (re.test(name)) return ms;
  return 200;
}

export function sampleUser(identities, changeUntil) {
  return {
    user: { id: '9007199254740993', name: 'Алексей Воронов', createdAt: '2024-03-18T10:00:00Z' },
    identities,
    roles: { admin: true, projects: 1 },
    session: sampleSession('2026-01-15T08:00:00Z'),
    identityChangesUntil: changeUntil,
  };
}
export const sampleSession = (at) => ({ id: '4200000000000000001', device: 'Tavrin Desktop — DESKTOP-PREVIEW', appVersion: 'preview', ip: '192.0.2.10', current: true, createdAt: at, lastSeenAt: at });
export const myProjects = () => ({ telegramLinked: true, projects: [{ id: '101', name: 'Aurora', domain: 'aurora.example', inRating: true, servers: [{ id: '5001', name: 'Aurora x10', chronicle: 'INTERLUDE', rates: 10 }] }], syncedAt: new Date().toISOString() });

export function sampleUpdate(mode) {
  const base = { phase: 'idle', current: '1.4.2', version: '', mandatory: false, draft: false, notes: '', size: 0, done: 0, error: '', updatedFrom: '', failedVersion: '', checkedAt: Date.now() };
  const offer = { ...base, phase: 'available', version: '1.5.0', size: 18195456, notes: '• Быстрее загрузка игр\n• Новый экран рейтинга\n• Исправлены ошибки' };
  switch (mode) {
    case 'available':
      return offer;
    case 'mandatory':
      return { ...offer, mandatory: true };
    case 'failed':
      return { ...offer, failedVersion: '1.5.0' };
    case 'updated':
      return { ...base, updatedFrom: '1.4.1' };
    case 'off':
      return { ...base, phase: 'off' };
  }
  return base;
}

const CHRONICLES = ['INTERLUDE', 'INTERLUDE_PLUS', 'HIGH_FIVE', 'ESSENCE', 'CUSTOM', 'OTHER'];
const NAMES = ['Aurora', 'Valhalla', 'Giran Nights', 'Elmore', 'Aden Classic', 'Talking Island', 'Oren Legacy'];
const svg = (w, h, hue, light = 35) =>
  'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="100%" height="100%" fill="hsl(${hue},40%,${light}%)"/></svg>`);
// Publication times count back from when the samples were made: two projects
// are new this week, one has a fresh version.
const MADE = Date.now();
const DAY = 24 * H;
const PUBLISHED_DAYS_AGO = [200, 3, 120, 1, 90, 60, 30];
const VERSION_DAYS_AGO = [2, 3, 40, 1, 80, 55, 25];
export const CATALOG = NAMES.map((name, i) => {
  const id = String(101 + i);
  const kind = i === 6 ? 'file' : 'client';
  return {
    id,
    name,
    domain: name.toLowerCase().replace(/\s+/g, '-') + '.example',
    logo: i % 4 === 3 ? '' : svg(256, 256, i * 50 + 20, 45),
    banner: i % 3 === 2 ? '' : svg(1600, 520, i * 50),
    tier: [2, 1, 0][i % 3],
    votes: i === 4 ? 0 : 5200 - i * 610,
    servers: [{ id: String(5001 + i * 2), name: name + ' x10', chronicle: CHRONICLES[i % 6], rates: 10 }].concat(
      i % 2 ? [{ id: String(5002 + i * 2), name: name + ' x100', chronicle: CHRONICLES[(i + 1) % 6], rates: 100 }] : [],
    ),
    packages: [
      {
        id: String(2001 + i),
        kind,
        title: i === 6 ? 'Патч' : 'Клиент ' + chronicleName(CHRONICLES[i % 6]),
        chronicle: CHRONICLES[i % 6],
        launchPath: kind === 'client' ? 'system/l2.exe' : '',
        launchArgs: '',
        version: { id: String(30001 + i), number: 3, manifestId: (i + 10).toString(16).repeat(64).slice(0, 64), files: 9812, totalBytes: Math.round((6 + i) * GiB), publishedAt: new Date(MADE - VERSION_DAYS_AGO[i] * DAY).toISOString() },
      },
    ],
    publishedAt: new Date(MADE - PUBLISHED_DAYS_AGO[i] * DAY).toISOString(),
  };
});
export function catalogPage(p) {
  // ---- library screens: the page record as the hub sends it ----
  const links = [
    { kind: 'site', url: 'https://' + p.domain },
    { kind: 'telegram', url: 'https://t.me/' + p.domain.split('.')[0] },
    { kind: 'discord', url: 'https://discord.gg/example' },
  ];
  const about = p.id === '101' ? 'Подробный рассказ о проекте.\nСтарт сезона — в пятницу.' : '';
  const project = { ...p, packages: p.packages.map((k) => ({ ...k, version: { ...k.version, changelog: p.id === '101' ? '• Новые локации\n• Исправлены ошибки' : '' } })) };
  return {
    project,
    description: 'Сервер с классическими рейтами и живым сообществом.',
    page: { about, aboutEn: p.id === '101' ? 'A longer story of the project.' : '', links },
    media: [
      ...(p.logo ? [{ id: p.id + '1', kind: 'logo', path: p.logo, width: 256, height: 256 }] : []),
      ...(p.banner ? [{ id: p.id + '2', kind: 'banner', path: p.banner, width: 1600, height: 520 }] : []),
      ...[0, 1, 2].map((k) => ({ id: p.id + '3' + k, kind: 'shot', path: svg(1280, 720, Number(p.id) * 7 + k * 40, 30 + k * 8), width: 1280, height: 720 })),
    ],
  };
  // ---- end of library screens ----
}
// ---- library screens: an install plan ----
export function installPlan(project, pkg, source, libraryDir, game) {
  const total = pkg.version.totalBytes;
  const ready = game && game.versionId !== '0' ? Math.round(total * 0.94) : 0;
  const cached = ready ? 0 : Math.round(total * 0.18);
  const fetch = total - ready - cached;
  const match = source && !ready ? Math.round(total * 0.6) : 0;
  const disk = fetch + 4 * MiB;
  const free = 186 * GiB;
  return {
    packageId: pkg.id,
    projectId: project.id,
    projectName: project.name,
    title: pkg.title,
    versionNumber: pkg.version.number,
    estimate: {
      files: pkg.version.files, totalBytes: total, readyBytes: ready, cachedBytes: cached, fetchBytes: fetch,
      matchBytes: match, matchFetchBytes: Math.round(match * 0.82), diskBytes: disk, freeBytes: free, enough: free >= disk, links: true,
    },
    libraryDir,
  };
}
// ---- end of library screens ----

export function sampleGames() {
  return CATALOG.slice(0, 5).map((p, i) => {
    const pkg = p.packages[0];
    return {
      id: String(7001 + i),
      packageId: pkg.id,
      projectId: p.id,
      projectName: p.name,
      title: pkg.title,
      kind: pkg.kind,
      chronicle: pkg.chronicle,
      dir: 'D:\\Games\\Tavrin\\games\\' + pkg.id,
      versionId: i >= 3 ? '0' : i === 1 ? String(Number(pkg.version.id) - 100) : pkg.version.id,
      versionNumber: i >= 3 ? 0 : i === 1 ? 2 : 3,
      manifestId: '',
      totalBytes: pkg.version.totalBytes,
      launchPath: 'system/l2.exe',
      launchArgs: '',
      review: false,
      installedAt: '2025-11-02T12:00:00Z',
      updatedAt: '2025-11-02T12:00:00Z',
      playedAt: '',
    };
  });
}
export function newGame(pkg, n) {
  const p = CATALOG.find((x) => x.packages.some((k) => k.id === pkg.id));
  return { id: String(7101 + n), packageId: pkg.id, projectId: p?.id ?? '0', projectName: p?.name ?? '', title: pkg.title, kind: pkg.kind, chronicle: pkg.chronicle, dir: 'D:\\Games\\Tavrin\\games\\' + pkg.id, versionId: '0', versionNumber: 0, manifestId: '', totalBytes: pkg.version.totalBytes, launchPath: '', launchArgs: '', review: false, installedAt: new Date().toISOString(), updatedAt: '', playedAt: '' };
}
let jobSeq = 8100;
export function newJob(g, kind, bytesTotal, state) {
  return {
    id: String(++jobSeq), gameId: g.id, packageId: g.packageId, projectId: g.projectId, projectName: g.projectName, title: g.title, kind, state,
    versionNumber: 3, phase: 'downloading', files: 0, filesTotal: 9000, bytes: 0, bytesTotal, speed: state === 'running' ? 12 * MiB : 0,
    etaSec: 0, downloadedBytes: 0, reusedBytes: 0, nodes: state === 'running' ? ['fra-1'] : [], problem: '', detail: '', retryInSec: 0,
  };
}
export function sampleJobs() {
  const g = sampleGames();
  return [
    { ...newJob(g[3], 'install', Math.round(7.4 * GiB), 'running'), id: '8001', bytes: Math.round(2.1 * GiB), files: 2600, speed: 14 * MiB, nodes: ['fra-1', 'ams-2'], reusedBytes: 420 * MiB, downloadedBytes: Math.round(1.7 * GiB) },
    { ...newJob(g[1], 'update', 380 * MiB, 'paused'), id: '8002', bytes: 120 * MiB },
    { ...newJob(g[4], 'install', 9 * GiB, 'failed'), id: '8003', problem: 'no_space', detail: '' },
  ];
}

// The storage nodes as the hub lists them: limits and traffic in their own
// records, the members left out when empty omitted.
const nodeLimits = (over = {}) => ({ trafficLimitBytes: 0, trafficResetDay: 1, trafficMode: 'sum', maxConnections: 0, speedLimitBps: 0, diskReserveBytes: 5 * GiB, ...over });
function nodeRecord(id, name, url, location, over = {}) {
  return {
    id, name, url, location, state: 'pending', enabled: true, agentVersion: '', diskTotalBytes: 0, diskFreeBytes: 0, blobs: 0, blobBytes: 0, missingBlobs: 0,
    transfers: 0, tasks: 0, failingTasks: 0, traffic: { usedBytes: 0, rxBytes: 0, txBytes: 0 }, limits: nodeLimits(), ...over,
  };
}
export function sampleNodes(now) {
  const period = { periodStart: new Date(now - 12 * 24 * H).toISOString(), periodEnd: new Date(now + 18 * 24 * H).toISOString() };
  const traffic = (usedBytes, outShare = 0.9) => ({ usedBytes, rxBytes: Math.round(usedBytes * (1 - outShare)), txBytes: Math.round(usedBytes * outShare), ...period });
  const mk = (i, name, state, over = {}) => {
    const blobs = over.blobs ?? 48210;
    return nodeRecord(String(601 + i), name, `https://${name}.nodes.tavrin.example`, ['Франкфурт', 'Амстердам', 'Хельсинки', 'Варшава', 'Рига', 'Москва'][i], {
      state, agentVersion: '2.3.1', joinedAt: '2025-06-01T10:00:00Z', lastSeenAt: new Date(now - 60000).toISOString(), diskTotalBytes: 2000 * GiB, diskFreeBytes: 800 * GiB,
      blobs, blobBytes: blobs * 24 * MiB, transfers: 3, traffic: traffic(312 * GiB), limits: nodeLimits({ trafficLimitBytes: 1000 * GiB }), ...over,
    });
  };
  const pending = nodeRecord('606', 'mow-1', 'https://mow-1.nodes.tavrin.example', 'Москва');
  return [
    mk(0, 'fra-1', 'active'),
    mk(1, 'ams-2', 'syncing', { missingBlobs: 1200 }),
    mk(2, 'hel-1', 'exhausted', { limits: nodeLimits({ trafficLimitBytes: 500 * GiB, trafficMode: 'out' }), traffic: traffic(500 * GiB, 1) }),
    mk(3, 'waw-1', 'unreachable', { problem: 'connection refused' }),
    mk(4, 'rix-1', 'offline', { lastSeenAt: new Date(now - 3 * H).toISOString(), tasks: 4, failingTasks: 1, lastTaskError: 'disk write failed' }),
    pending,
  ];
}
export function newNode(name, domain, location, n) {
  return nodeRecord(String(701 + n), name, 'https://' + domain, location ?? '');
}
// A change of a node's settings (only the members given) applied to it.
export function updateNode(node, change = {}) {
  const { domain, location, enabled, ...limits } = change;
  if (domain !== undefined) node.url = 'https://' + domain;
  if (location !== undefined) node.location = location;
  if (enabled !== undefined) {
    node.enabled = !!enabled;
    node.state = node.enabled ? 'active' : 'disabled';
  }
  for (const k of Object.keys(node.limits)) if (limits[k] !== undefined) node.limits[k] = limits[k];
  return node;
}
export function installRecord(node, hub, now) {
  const joinToken = 'JOIN-TOKEN-PREVIEW';
  return { node, command: `curl -fsSL ${hub}/agent/install.sh | sudo bash -s -- --token ${joinToken} --domain ${new URL(node.url).host}`, joinToken, expiresAt: new Date(now + H).toISOString() };
}
export function agentRollout(mode, nodes, now) {
  if (mode === 'none') return undefined;
  const at = (ms) => new Date(now - ms).toISOString();
  const rollout = { version: '2.4.0', state: mode };
  if (mode === 'rolling') rollout.nextAt = new Date(now + 9 * 60000).toISOString();
  if (mode === 'failed') Object.assign(rollout, { failedNode: nodes[0]?.name ?? '', failedError: 'агент не запустился после обновления', failedAt: at(600000) });
  rollout.nodes = nodes.slice(0, 4).map((n, i) => {
    const state = i === 0 ? (mode === 'failed' ? 'updating' : 'updated') : mode === 'done' ? 'updated' : ['', 'waiting', 'updating', 'waiting'][i];
    const item = { id: n.id, name: n.name, version: state === 'updated' ? '2.4.0' : n.agentVersion, state, checkedAt: at(60000) };
    if (state === 'updated') item.updatedAt = at((i + 1) * 20 * 60000);
    if (state === 'waiting' && mode !== 'done') item.hold = ['', 'soak', '', 'self'][i];
    return item;
  });
  return rollout;
}

const statusOf = ['published', 'draft', 'review', 'rejected', 'draft', 'draft', 'published'];
export const MANAGED = statusOf.map((status, i) => ({
  id: String(101 + i),
  name: NAMES[i],
  domain: CATALOG[i].domain,
  inRating: i === 0,
  role: i === 2 ? 'helper' : i >= 5 ? 'admin' : 'owner',
  uploadEnabled: i !== 1,
  accessRequestedAt: i === 5 ? new Date().toISOString() : undefined,
  status,
  blocked: i === 6,
  packages: i === 0 ? 2 : 0,
  logo: '',
  maxVersionBytes: 30 * GiB,
}));
export const adminSummary = () => ({ review: MANAGED.filter((p) => p.status === 'review').length, requests: MANAGED.filter((p) => p.accessRequestedAt && !p.uploadEnabled).length });

export const RELEASES = {
  releases: [
    { id: '91', version: '1.5.0', os: 'windows', arch: 'amd64', sha256: 'a1'.repeat(32), state: 'draft', mandatory: false, size: 18195456, createdAt: '2025-12-01T10:00:00Z', nodes: 1, by: 'Алексей Воронов', notes: { ru: 'Новый экран статистики.', en: 'A new statistics screen.' } },
    { id: '90', version: '1.4.2', os: 'windows', arch: 'amd64', sha256: 'b2'.repeat(32), state: 'public', mandatory: true, size: 18003000, createdAt: '2025-11-10T10:00:00Z', publishedAt: '2025-11-11T09:00:00Z', nodes: 2, by: 'Алексей Воронов', notes: { ru: 'Загрузки быстрее.', en: 'Faster downloads.' } },
    { id: '89', version: '1.4.1', os: 'windows', arch: 'amd64', sha256: 'c3'.repeat(32), state: 'withdrawn', mandatory: false, size: 17990000, createdAt: '2025-10-20T10:00:00Z', publishedAt: '2025-10-21T09:00:00Z', withdrawnAt: '2025-11-10T10:00:00Z', nodes: 0, by: 'Алексей Воронов', notes: { ru: 'Исправления.', en: 'Fixes.' } },
  ],
  signing: true,
};
export function backup(mode, now) {
  if (mode === 'none') return { known: false };
  const stores = [{ name: 'local', ok: true, snapshots: 31, error: '' }];
  if (mode !== 'nobox') stores.push({ name: 'box', ok: mode !== 'failed', snapshots: mode === 'failed' ? 30 : 31, error: mode === 'failed' ? 'upload timed out' : '' });
  const store = (x) => x && { ok: x.ok, error: x.error, snapshots: x.snapshots, bytes: x.snapshots * 3 * GiB };
  const at = new Date(now - (mode === 'stale' ? 50 : 5) * H).toISOString();
  return { known: true, time: at, stale: mode === 'stale', ok: mode !== 'failed', error: mode === 'failed' ? 'upload timed out' : '', files: 179, bytes: 96 * GiB, new: 10, newBytes: 3 * GiB, local: store(stores[0]), ...(stores[1] ? { box: store(stores[1]) } : {}) };
}
const AUDIT_SAMPLES = [
  ['login', 'user:1'],
  ['node_update', 'node:601', { trafficLimitBytes: 1000 * GiB, enabled: true }],
  ['project_submit', 'project:101'],
  ['release_publish', 'release:90'],
  ['channel_hide', 'channel:8803', { note: 'Эфиры не по играм сообщества.' }],
  ['version_publish', 'version:30001'],
  ['session_revoke', 'session:77'],
  ['node_create', 'node:602'],
];
// The journal, newest first: 40 entries over the groups of the audit page.
export function audit(now) {
  return Array.from({ length: 40 }, (_, i) => {
    const [action, target, meta] = AUDIT_SAMPLES[i % AUDIT_SAMPLES.length];
    const system = i % 4 === 0;
    return { id: String(5000 - i), at: new Date(now - i * H).toISOString(), actorId: system ? 0 : 1, actor: system ? '' : 'Алексей Воронов', action, target, meta: meta ?? {}, ip: '192.0.2.' + (10 + i) };
  });
}
// ---- streams and the vote site (the records the hub sends) ----
export function streams(now) {
  // Only the platforms the feed has switched on carry streams (Kick is off).
  const platforms = ['twitch', 'youtube'];
  const home = { twitch: 'https://www.twitch.tv/', youtube: 'https://www.youtube.com/@' };
  const names = ['Lina Plays', 'Siege Master', 'Aden Radio', 'Oren Night', 'Giran Trader'];
  return {
    streams: names.map((name, i) => ({
      channelId: 9100 + i,
      platform: platforms[i % 2],
      name,
      avatar: '',
      url: home[platforms[i % 2]] + 'streamer' + (i + 1),
      embed: '/embed/' + platforms[i % 2] + '/streamer' + (i + 1),
      title: i === 3 ? '' : 'Осада замка — вечерний эфир',
      category: 'Lineage II',
      viewers: 1200 - i * 190,
      since: new Date(now - (i + 1) * H).toISOString(),
      preview: '',
      project: i < 3 ? { id: Number(CATALOG[i].id), name: CATALOG[i].name, domain: CATALOG[i].domain } : null,
    })),
    platforms: ['twitch', 'youtube'],
  };
}
export function announcements(now) {
  return {
    now: new Date(now).toISOString(),
    servers: Array.from({ length: 6 }, (_, i) => ({
      serverId: 7001 + i,
      projectId: Number(CATALOG[i].id),
      project: CATALOG[i].name,
      domain: CATALOG[i].domain,
      server: CATALOG[i].servers[0].name,
      chronicle: CATALOG[i].servers[0].chronicle,
      rates: CATALOG[i].servers[0].rates,
      opensAt: new Date(now + (-30 + i * 11) * H).toISOString(),
      tier: [2, 1, 0][i % 3],
      votes: 300 - i * 40,
    })),
  };
}
const SITE_CHRONICLES = [
  { slug: 'interlude', name: 'Interlude', main: true },
  { slug: 'high-five', name: 'High Five', main: true },
  { slug: 'essence', name: 'Essence', main: true },
  { slug: 'classic', name: 'Classic', main: false },
];
// Server names and titles as the vote site lists them.
const SITE_NAMES = ['L2 Aurora', 'Elmore', 'L2 Gracia', 'Giran', 'Heine PvP', 'L2 Dion', 'Aden Classic', 'Valakas', 'L2 Oren', 'Antharas', 'Schuttgart'];
const SITE_TITLES = ['Craft-PvP', 'Long-term', 'Multiproff', 'Classic'];
const siteDate = (ms) => new Date(ms).toISOString().slice(0, 10);
export function site(mode, now, period) {
  const base = { enabled: mode !== 'off', period: period === 'all' && mode === 'announces' ? '' : period, updatedAt: new Date(now - (mode === 'stale' ? H : 60000)).toISOString(), stale: mode === 'stale', now: new Date(now).toISOString() };
  const share = { day: 0.004, week: 0.03, month: 0.12, all: 1 }[period] ?? 0.12;
  const servers =
    mode === 'off' || mode === 'empty'
      ? []
      : Array.from({ length: 44 }, (_, i) => {
          const ch = SITE_CHRONICLES[i % 4];
          // The fifth server shares the fourth one's name: a vote for it
          // offers both.
          const n = i === 4 ? 3 : i;
          return {
            id: 10001 + i,
            name: SITE_NAMES[n % SITE_NAMES.length] + (n < SITE_NAMES.length ? '' : ' ' + ['II', 'III', 'IV'][Math.floor(n / SITE_NAMES.length) - 1]),
            title: i % 5 === 0 ? SITE_TITLES[(i / 5) % SITE_TITLES.length] : '',
            website: 'https://server' + (i + 1) + '.example',
            chronicle: ch.name,
            chronicleSlug: ch.slug,
            rate: ['x1', 'x10', 'x50', 'x1200'][i % 4],
            players: i % 3 === 0 ? 0 : 300 + i * 17,
            votes: Math.round((20000 - i * 400) * share),
            votesTotal: 20000 - i * 400,
            tier: i === 0 ? 2 : i < 3 ? 1 : 0,
            inRating: i % 11 !== 10,
            registered: siteDate(now - (20 + i * 40) * 24 * H),
            opensOn: siteDate(now + (i - 22) * 24 * H),
            projectId: i < 7 ? Number(CATALOG[i].id) : 0,
          };
        });
  const chronicles = mode === 'off' ? [] : SITE_CHRONICLES.map((c) => ({ ...c, count: servers.filter((x) => x.chronicleSlug === c.slug).length }));
  const shown = servers.filter((x) => period === 'all' || x.inRating);
  return { ...base, servers: shown, chronicles, totals: { servers: shown.length, votes: shown.reduce((a, x) => a + x.votes, 0) } };
}
// ---- end of streams and the vote site ----
// The version a scan made: waiting for the files the hub lacks.
export const scannedVersion = (packageId, now) => ({
  id: '900001', packageId: String(packageId), number: 4, state: 'uploading', manifestId: 'cd'.repeat(32), files: 9812, totalBytes: Math.round(14.2 * GiB),
  newBytes: 312 * MiB, execFiles: 7, execAdded: 0, execChanged: 1, missingBlobs: 214, missingBytes: 312 * MiB, changelog: '', createdAt: new Date(now).toISOString(), current: false,
});
// A scan's summary: the skipped files listed are the first of their total.
export const publishSummary = () => ({
  files: 9812,
  bytes: Math.round(14.2 * GiB),
  uniqueBytes: Math.round(14.2 * GiB * 0.44),
  contentBytes: Math.round(14.2 * GiB * 0.81),
  hashed: 1240,
  reused: 8572,
  skipped: [
    { path: 'logs/l2.log', size: 48213, reason: 'ignored', kind: 'file' },
    { path: 'logs/service', size: 0, reason: 'ignored', kind: 'folder' },
    { path: 'system/l2.ini.bak', size: 2210, reason: 'ignored', kind: 'file' },
    { path: 'Thumbs.db', size: 9216, reason: 'ignored', kind: 'file' },
    { path: 'music/тема?.ogg', size: 3145728, reason: 'bad_name', kind: 'file' },
    { path: 'system/current', size: 0, reason: 'link', kind: 'other' },
  ],
  skippedTotal: 42,
  skippedCount: { ignored: 39, bad_name: 2, link: 1 },
  skippedBytes: 96 * MiB,
  tooDeep: ['backup/' + Array(99).fill('old').join('/')],
  tooDeepTotal: 1,
});

export const sampleMembers = () => [
  { userId: '31', name: 'Мария Светлова', addedAt: '2025-09-01T10:00:00Z' },
  { userId: '32', name: 'Dmitry K.', addedAt: '2025-10-12T10:00:00Z' },
];
export function inviteCode() {
  const abc = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  let code = '';
  for (let i = 0; i < 20; i++) code += abc[Math.floor(Math.random() * abc.length)];
  return code;
}
