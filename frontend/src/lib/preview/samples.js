// Sample data of the preview back end. Ids are decimal strings, as the
// application sends them.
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
    session: '4200000000000000001',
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
export const CATALOG = NAMES.map((name, i) => {
  const id = String(101 + i);
  return {
    id,
    name,
    domain: name.toLowerCase().replace(/\s+/g, '-') + '.example',
    tier: [2, 1, 0][i % 3],
    votes: i === 4 ? 0 : 5200 - i * 610,
    banner: i % 3 === 2 ? '' : 'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="520"><rect width="100%" height="100%" fill="hsl(${i * 50},40%,35%)"/></svg>`),
    servers: [{ id: String(5001 + i * 2), name: name + ' x10', chronicle: CHRONICLES[i % 6], rates: 10 }].concat(
      i % 2 ? [{ id: String(5002 + i * 2), name: name + ' x100', chronicle: CHRONICLES[(i + 1) % 6], rates: 100 }] : [],
    ),
    packages: [
      {
        id: String(2001 + i),
        projectId: id,
        kind: i === 6 ? 'file' : 'client',
        title: i === 6 ? 'Патч' : 'Клиент ' + CHRONICLES[i % 6],
        chronicle: CHRONICLES[i % 6],
        version: { id: String(30001 + i), number: 3, totalBytes: Math.round((6 + i) * GiB), files: 9812 },
      },
    ],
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
    media: p.banner ? [{ id: p.id + '1', kind: 'banner', path: p.banner }] : [],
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
      launchPath: 'system\\l2.exe',
      launchArgs: '',
      review: false,
      installedAt: '2025-11-02T12:00:00Z',
      updatedAt: '2025-11-02T12:00:00Z',
      playedAt: '',
    };
  });
}
export function newGame(pkg, n) {
  const p = CATALOG.find((x) => x.id === pkg.projectId);
  return { id: String(7101 + n), packageId: pkg.id, projectId: pkg.projectId, projectName: p?.name ?? '', title: pkg.title, kind: pkg.kind, chronicle: pkg.chronicle, dir: 'D:\\Games\\Tavrin\\games\\' + pkg.id, versionId: '0', versionNumber: 0, manifestId: '', totalBytes: pkg.version.totalBytes, launchPath: '', launchArgs: '', review: false, installedAt: new Date().toISOString(), updatedAt: '', playedAt: '' };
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

export function sampleNodes(now) {
  const period = { startedAt: new Date(now - 12 * 24 * H).toISOString(), endsAt: new Date(now + 18 * 24 * H).toISOString() };
  const limits = { trafficLimitBytes: 1000 * GiB, trafficResetDay: 1, trafficMode: 'sum', maxConnections: 0, speedLimitBps: 0, diskReserveBytes: 5 * GiB };
  const mk = (i, name, state, extra = {}) => ({
    id: String(601 + i), name, domain: name + '.nodes.tavrin.example', location: ['Франкфурт', 'Амстердам', 'Хельсинки', 'Варшава', 'Рига', 'Москва'][i],
    state, enabled: true, version: '2.3.1', problem: '', lastSeenAt: new Date(now - 60000).toISOString(), diskBytes: 2000 * GiB, diskFreeBytes: 800 * GiB,
    files: 48210, missingFiles: 0, traffic: { ...period, usedBytes: 312 * GiB }, transfers: 3, tasks: 0, taskError: '', ...limits, ...extra,
  });
  return [
    mk(0, 'fra-1', 'active'),
    mk(1, 'ams-2', 'syncing', { missingFiles: 1200 }),
    mk(2, 'hel-1', 'exhausted', { trafficLimitBytes: 500 * GiB, trafficMode: 'out', traffic: { ...period, usedBytes: 500 * GiB } }),
    mk(3, 'waw-1', 'unreachable', { problem: 'connection refused' }),
    mk(4, 'rix-1', 'offline', { lastSeenAt: new Date(now - 3 * H).toISOString(), tasks: 4, taskError: 'disk write failed' }),
    mk(5, 'mow-1', 'pending', { version: '', lastSeenAt: '', diskBytes: 0, diskFreeBytes: 0, files: 0 }),
  ];
}
export function newNode(name, domain, location, n) {
  return { id: String(701 + n), name, domain, location: location ?? '', state: 'pending', enabled: true, version: '', problem: '', lastSeenAt: '', diskBytes: 0, diskFreeBytes: 0, files: 0, missingFiles: 0, transfers: 0, tasks: 0, taskError: '', trafficLimitBytes: 0, trafficResetDay: 1, trafficMode: 'sum', maxConnections: 0, speedLimitBps: 0, diskReserveBytes: 5 * GiB };
}
export function installRecord(node, hub, now) {
  const token = 'JOIN-TOKEN-PREVIEW';
  return { node, command: `curl -fsSL ${hub}/agent/install.sh | sudo bash -s -- --token ${token} --domain ${node.domain}`, token, expiresAt: new Date(now + H).toISOString() };
}
export function agentRollout(mode, nodes, now) {
  if (mode === 'none') return undefined;
  const next = new Date(now + 9 * 60000).toISOString();
  return { state: mode, version: '2.4.0', nextAt: mode === 'rolling' ? next : '', reason: mode === 'failed' ? 'агент не запустился после обновления' : '', nodes: nodes.slice(0, 4).map((n, i) => ({ nodeId: n.id, name: n.name, state: i === 0 ? (mode === 'failed' ? 'failed' : 'updated') : mode === 'done' ? 'updated' : ['', 'waiting', 'updating', 'waiting'][i], hold: ['', 'soak', '', 'self'][i] })) };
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
    { id: '91', version: '1.5.0', state: 'draft', mandatory: false, size: 18195456, createdAt: '2025-12-01T10:00:00Z', nodes: ['fra-1'] },
    { id: '90', version: '1.4.2', state: 'public', mandatory: true, size: 18003000, createdAt: '2025-11-10T10:00:00Z', nodes: ['fra-1', 'ams-2'] },
    { id: '89', version: '1.4.1', state: 'withdrawn', mandatory: false, size: 17990000, createdAt: '2025-10-20T10:00:00Z', nodes: [] },
  ],
  signing: true,
};
export function backup(mode, now) {
  if (mode === 'none') return { known: false };
  const stores = [{ name: 'local', ok: true, snapshots: 31, error: '' }];
  if (mode !== 'nobox') stores.push({ name: 'box', ok: mode !== 'failed', snapshots: mode === 'failed' ? 30 : 31, error: mode === 'failed' ? 'upload timed out' : '' });
  return { known: true, at: new Date(now - (mode === 'stale' ? 50 : 5) * H).toISOString(), stale: mode === 'stale', ok: mode !== 'failed', files: 179, newParts: 10, stores };
}
export function audit(now) {
  return Array.from({ length: 16 }, (_, i) => ({ id: String(5000 - i), at: new Date(now - i * H).toISOString(), actor: i % 4 === 0 ? 'system' : 'Алексей Воронов', action: ['login', 'node_update', 'project_submit', 'release_publish'][i % 4], target: ['user:1', 'node:601', 'project:101', 'release:90'][i % 4], ip: '192.0.2.' + (10 + i), meta: i % 4 === 1 ? { trafficLimitBytes: 1000 * GiB, enabled: true } : null }));
}
export function streams(now) {
  const platforms = ['twitch', 'youtube', 'kick'];
  return {
    streams: Array.from({ length: 5 }, (_, i) => ({ id: String(9100 + i), platform: platforms[i % 3], channel: 'streamer' + (i + 1), title: 'Осада замка — вечерний эфир', viewers: 1200 - i * 190, startedAt: new Date(now - (i + 1) * H).toISOString(), projectId: i < 3 ? CATALOG[i].id : '0', picture: '' })),
    platforms: [
      { platform: 'twitch', state: 'ok', error: '' },
      { platform: 'youtube', state: 'failing', error: 'quota exceeded' },
      { platform: 'kick', state: 'off', error: '' },
    ],
    now: new Date(now).toISOString(),
  };
}
export function announcements(now) {
  return Array.from({ length: 6 }, (_, i) => ({ projectId: CATALOG[i].id, name: CATALOG[i].name, server: CATALOG[i].servers[0], opensAt: new Date(now + (-90 + i * 44) * H).toISOString() }));
}
export function site(mode, now, period) {
  if (mode === 'off') return { servers: [], chronicles: [], period };
  if (mode === 'empty') return { servers: [], chronicles: CHRONICLES, period };
  const share = { day: 0.004, week: 0.03, month: 0.12, all: 1 }[period] ?? 0.12;
  const servers = Array.from({ length: 44 }, (_, i) => ({ id: String(10001 + i), name: 'server' + (i + 1) + '.example', chronicle: CHRONICLES[i % 6], rates: [1, 10, 50, 100][i % 4], votes: Math.round((20000 - i * 400) * share), inRating: i % 11 !== 10, vip: i < 2, top: i === 2 }));
  return { servers: servers.filter((s) => period === 'all' || s.inRating), chronicles: CHRONICLES, period, stale: mode === 'stale', updatedAt: new Date(now - (mode === 'stale' ? H : 60000)).toISOString() };
}
export const publishSummary = () => ({ files: 9812, bytes: Math.round(14.2 * GiB), packedBytes: Math.round(14.2 * GiB * 0.44), unchanged: 8572, skipped: [{ path: 'logs\\l2.log', reason: 'ignored' }, { path: 'system\\l2.ini.bak', reason: 'ignored' }, { path: 'Thumbs.db', reason: 'ignored' }, { path: 'music\\тема?.ogg', reason: 'bad_name' }] });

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
