// Preview back end: the owner and administrator consoles, releases, channels
// and statistics over sample projects.
import { MANAGED, CATALOG, RELEASES } from './samples.js';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const DAY = 86400000;
const KEEP_DEFAULT = ['system/*.ini', 'screenshots/**', 'macro/**'];
const IGNORE_DEFAULT = ['logs/**', '*.log', '*.tmp', 'Thumbs.db'];
const LIMITS = { maxVersionBytes: 30 * GiB, maxFiles: 200000, maxPackages: 5, maxShots: 8, maxImageBytes: 6 * MiB, maxHelpers: 10, maxAbout: 4000, maxLinks: 8 };

const picture = (w, h, hue) =>
  'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="100%" height="100%" fill="hsl(${hue},45%,40%)"/></svg>`);

export function createOwner({ now, fail, query }) {
  const iso = (ms) => new Date(ms).toISOString();
  let seq = 50000;
  const nextId = () => String(++seq);

  const version = (packageId, number, state, extra = {}) => ({
    id: nextId(), packageId, number, state, manifestId: 'ab'.repeat(32), files: 9812, totalBytes: Math.round(14.2 * GiB), newBytes: 0,
    execFiles: 7, execAdded: 0, execChanged: 1, missingBlobs: 0, missingBytes: 0, changelog: '', createdAt: iso(now() - number * 7 * DAY), current: false, ...extra,
  });
  const pkg = (projectId, kind, title, chronicle, versions = [], launchPath = kind === 'client' ? 'system/l2.exe' : '') => {
    const id = nextId();
    const p = { id, projectId, kind, title, chronicle, launchPath, launchArgs: '', keepPatterns: [...KEEP_DEFAULT], keepDefault: true, ignorePatterns: [...IGNORE_DEFAULT], ignoreDefault: true, currentVersionId: '0', versions: [] };
    p.versions = versions.map(([n, state, extra]) => version(id, n, state, extra));
    const cur = p.versions.find((v) => v.current);
    if (cur) p.currentVersionId = cur.id;
    return p;
  };

  // A project's logo in the lists is its logo picture, as the hub keeps it.
  const showLogo = (d) => {
    d.project.logo = d.media.find((m) => m.kind === 'logo')?.path ?? '';
  };

  // One ProjectDetails per sample managed project.
  const details = MANAGED.map((m, i) => {
    const project = { ...m };
    const d = {
      project,
      description: 'Классический сервер с умеренными рейтами и дружным кланом новичков.',
      servers: [
        { id: String(5001 + i * 2), name: m.name + ' x10', chronicle: 'INTERLUDE', rates: 10 },
        { id: String(5002 + i * 2), name: m.name + ' x100', chronicle: 'HIGH_FIVE', rates: 100, opensAt: iso(now() + 5 * DAY) },
      ],
      page: { about: '', aboutEn: '', links: [] },
      media: [],
      packages: [],
      limits: { ...LIMITS },
      review: { note: '', blockNote: '' },
      locked: '',
      canInvite: m.role === 'owner',
    };
    if (i === 0) {
      d.media = [
        { id: nextId(), kind: 'logo', path: picture(256, 256, 40), width: 256, height: 256 },
        { id: nextId(), kind: 'banner', path: picture(1600, 520, 210), width: 1600, height: 520 },
        ...[0, 1, 2].map((k) => ({ id: nextId(), kind: 'shot', path: picture(1280, 720, 100 + k * 60), width: 1280, height: 720 })),
      ];
      d.page.links = [
        { kind: 'site', url: 'https://' + m.domain },
        { kind: 'telegram', url: 'https://t.me/' + m.domain.split('.')[0] },
        { kind: 'discord', url: 'https://discord.gg/example' },
      ];
      d.packages = [
        pkg(project.id, 'client', 'Клиент Interlude', 'INTERLUDE', [
          [3, 'uploading', { missingBlobs: 214, missingBytes: 312 * MiB }],
          [2, 'published', { current: true, changelog: 'Новые текстуры замков и исправленный интерфейс.', publishedAt: iso(now() - 3 * DAY) }],
          [1, 'published', { publishedAt: iso(now() - 40 * DAY) }],
        ]),
        pkg(project.id, 'file', 'Патч', '', [[1, 'ready', { files: 1, totalBytes: 48 * MiB, readyAt: iso(now() - DAY) }]]),
      ];
      d.review.publishedAt = iso(now() - 60 * DAY);
    }
    if (m.status === 'review') {
      d.locked = 'review';
      d.review.submittedAt = iso(now() - 2 * DAY);
    }
    if (!m.uploadEnabled) d.locked = 'closed';
    if (m.status === 'rejected') d.review = { ...d.review, reviewedAt: iso(now() - DAY), note: 'Добавьте описание и хотя бы один скриншот.' };
    if (m.blocked) d.review = { ...d.review, blockNote: 'Жалобы игроков на подмену клиента.', publishedAt: iso(now() - 90 * DAY) };
    project.packages = d.packages.length;
    showLogo(d);
    return d;
  });

  const find = (id) => details.find((d) => d.project.id === String(id)) ?? fail('not_found');
  const findPackage = (id) => {
    for (const d of details) {
      const p = d.packages.find((x) => x.id === String(id));
      if (p) return [d, p];
    }
    return fail('not_found');
  };
  const findVersion = (id) => {
    for (const d of details) {
      for (const p of d.packages) {
        const v = p.versions.find((x) => x.id === String(id));
        if (v) return [d, p, v];
      }
    }
    return fail('not_found');
  };
  const counts = () => ({
    review: details.filter((d) => d.project.status === 'review').length,
    requests: details.filter((d) => d.project.accessRequestedAt && !d.project.uploadEnabled).length,
  });
  const hasPublished = (d) => d.packages.some((p) => p.versions.some((v) => v.state === 'published'));

  // A fixed file list of 107 entries: the system folder, textures and maps.
  const FILES = [
    ...['l2.exe', 'l2.bin', 'updater.exe', 'crash.exe', 'l2.ini', 'user.ini', 'option.ini'].map((n, k) => ({ path: 'system/' + n, size: 2 * MiB + k * 4096, exec: k < 4, keep: k >= 5 })),
    ...Array.from({ length: 60 }, (_, k) => ({ path: `textures/t${String(k).padStart(2, '0')}.utx`, size: 12 * MiB + k * 1000, exec: false, keep: false })),
    ...Array.from({ length: 40 }, (_, k) => ({ path: `maps/${20 + (k % 8)}_${10 + Math.floor(k / 8)}.unr`, size: 30 * MiB + k * 777, exec: false, keep: false })),
  ];

  // A fixed pseudo-random number in 0..1 for a seed.
  const noise = (x) => {
    const v = Math.sin(x * 12.9898) * 43758.5453;
    return v - Math.floor(v);
  };
  const moscowDay = (ms) => new Date(ms + 3 * 3600000).toISOString().slice(0, 10);

  // Channels and the stream sample of the streams area.
  // Each channel as the hub keeps it; the user's own lists leave out its owner.
  const projectRef = (id) => {
    const p = CATALOG.find((x) => x.id === String(id));
    return p ? { id: p.id, name: p.name, domain: p.domain } : null;
  };
  const channel = (id, platform, name, url, projectId, more = {}) => ({
    id, platform, name, avatar: '', url, project: projectRef(projectId), projectHidden: false, hidden: false, hiddenNote: '',
    live: false, title: '', viewers: 0, owner: 'Алексей Воронов', createdAt: iso(now() - 20 * DAY), ...more,
  });
  let channels = [
    channel('8801', 'twitch', 'aurora_live', 'https://twitch.tv/aurora_live', '101', { live: true, title: 'Осада Адена, вечерний сбор', viewers: 340 }),
    channel('8802', 'youtube', 'valhalla_tv', 'https://youtube.com/@valhalla_tv', '102', { projectHidden: true }),
    channel('8803', 'twitch', 'old_stream', 'https://twitch.tv/old_stream', '0', { hidden: true, hiddenNote: 'Эфиры не по играм сообщества.' }),
  ];
  const own = ({ owner: _owner, ...c }) => c;
  const ofProject = (projectId) => channels.filter((c) => c.project && c.project.id === String(projectId) && !c.hidden).map(own);
  const PLATFORMS = [
    { platform: 'twitch', enabled: true, polledAt: iso(now() - 60000), failedAt: null, failure: '' },
    { platform: 'youtube', enabled: true, polledAt: iso(now() - 3 * 60000), failedAt: iso(now() - 40 * 60000), failure: 'quota exceeded' },
    { platform: 'kick', enabled: false, polledAt: null, failedAt: null, failure: '' },
  ];
  const CHANNEL = /^(?:https?:\/\/)?(?:www\.)?(twitch\.tv|youtube\.com|kick\.com)\/@?([A-Za-z0-9_.-]{3,40})\/?$/i;

  let releases = JSON.parse(JSON.stringify(RELEASES));
  const findRelease = (id) => releases.releases.find((r) => r.id === String(id)) ?? fail('not_found');

  return {
    ManagedProjects: () => ({ projects: details.filter((d) => d.project.role !== 'admin').map((d) => d.project), telegramLinked: true, syncedAt: iso(now() - 180000) }),
    ManagedProject: (id) => find(id),
    SaveProjectPage: (id, upd) => {
      const d = find(id);
      for (const l of upd?.links ?? []) if (!String(l.url ?? '').startsWith('https://')) fail('invalid: ссылка должна начинаться с https://');
      d.page = { about: String(upd?.about ?? '').trim(), aboutEn: String(upd?.aboutEn ?? '').trim(), links: upd?.links ?? [] };
      return d;
    },
    RequestProjectAccess: (id) => {
      const d = find(id);
      d.project.accessRequestedAt = iso(now());
      return d;
    },
    SubmitProject: (id) => {
      const d = find(id);
      if (!hasPublished(d)) fail('nothing_to_publish');
      d.project.status = 'review';
      d.project.submittedAt = iso(now());
      d.review = { ...d.review, submittedAt: iso(now()), note: '' };
      d.locked = 'review';
      return d;
    },
    WithdrawProject: (id) => {
      const d = find(id);
      d.project.status = 'draft';
      d.locked = '';
      return d;
    },
    PickProjectImage: (id, kind) => {
      const d = find(id);
      if (kind === 'shot' && d.media.filter((m) => m.kind === 'shot').length >= d.limits.maxShots) fail('limit_reached: не больше 8 скриншотов');
      const size = { logo: [256, 256], banner: [1600, 520], shot: [1280, 720] }[kind] ?? [1280, 720];
      const media = { id: nextId(), kind, path: picture(size[0], size[1], (seq * 37) % 360), width: size[0], height: size[1] };
      if (kind !== 'shot') d.media = d.media.filter((m) => m.kind !== kind);
      d.media.push(media);
      showLogo(d);
      return { cancelled: false, media };
    },
    DeleteProjectMedia: (mediaId) => {
      for (const d of details) {
        d.media = d.media.filter((m) => m.id !== String(mediaId));
        showLogo(d);
      }
    },
    CreatePackage: (projectId, rec) => {
      const d = find(projectId);
      if (!String(rec?.title ?? '').trim()) fail('invalid: укажите название сборки');
      const p = pkg(d.project.id, rec.kind === 'file' ? 'file' : 'client', rec.title.trim(), rec.chronicle ?? '', [], '');
      d.packages.push(p);
      d.project.packages = d.packages.length;
      return p;
    },
    UpdatePackage: (packageId, upd = {}) => {
      const [, p] = findPackage(packageId);
      for (const k of ['title', 'chronicle', 'launchPath', 'launchArgs']) if (upd[k] !== undefined) p[k] = upd[k];
      if (upd.keepDefault) Object.assign(p, { keepPatterns: [...KEEP_DEFAULT], keepDefault: true });
      else if (upd.keepPatterns) Object.assign(p, { keepPatterns: upd.keepPatterns, keepDefault: false });
      if (upd.ignoreDefault) Object.assign(p, { ignorePatterns: [...IGNORE_DEFAULT], ignoreDefault: true });
      else if (upd.ignorePatterns) Object.assign(p, { ignorePatterns: upd.ignorePatterns, ignoreDefault: false });
      return p;
    },
    DeletePackage: (packageId) => {
      const [d, p] = findPackage(packageId);
      d.packages = d.packages.filter((x) => x !== p);
      d.project.packages = d.packages.length;
    },
    PublishVersion: (versionId, changelog) => {
      const [, p, v] = findVersion(versionId);
      if (v.state === 'uploading') fail('version_not_ready');
      if (p.kind === 'client' && !p.launchPath) fail('invalid: укажите файл запуска сборки');
      for (const x of p.versions) x.current = false;
      Object.assign(v, { state: 'published', current: true, changelog: String(changelog ?? '').trim(), publishedAt: iso(now()) });
      p.currentVersionId = v.id;
      return v;
    },
    SetCurrentVersion: (versionId) => {
      const [, p, v] = findVersion(versionId);
      for (const x of p.versions) x.current = x === v;
      p.currentVersionId = v.id;
      return p;
    },
    DeleteVersion: (versionId) => {
      const [, p, v] = findVersion(versionId);
      p.versions = p.versions.filter((x) => x !== v);
      if (v.current) {
        const next = p.versions.find((x) => x.state === 'published');
        if (next) next.current = true;
        p.currentVersionId = next?.id ?? '0';
      }
      return p;
    },
    VersionFiles: (_versionId, search, execOnly, offset = 0, limit = 100) => {
      const q = String(search ?? '').toLowerCase();
      const pass = FILES.filter((f) => f.path.toLowerCase().includes(q) && (!execOnly || f.exec));
      return {
        allFiles: FILES.length,
        allBytes: FILES.reduce((a, f) => a + f.size, 0),
        execs: FILES.filter((f) => f.exec).length,
        total: pass.length,
        files: pass.slice(offset, offset + limit),
      };
    },
    VersionExecChanges: (versionId) => {
      const [, , v] = findVersion(versionId);
      const paths = ['system/l2.exe', 'system/updater.exe', 'system/crash.exe', 'system/l2.bin'];
      return { addedCount: v.execAdded, changedCount: v.execChanged, added: paths.slice(0, v.execAdded), changed: paths.slice(v.execAdded, v.execAdded + v.execChanged) };
    },

    AdminProjects: (filter, search, offset = 0) => {
      const q = String(search ?? '').toLowerCase();
      const keep = (d) =>
        filter === 'review' ? d.project.status === 'review' : filter === 'requests' ? !!d.project.accessRequestedAt && !d.project.uploadEnabled : filter === 'enabled' ? d.project.uploadEnabled : true;
      const all = details.filter((d) => keep(d) && (d.project.name.toLowerCase().includes(q) || d.project.domain.includes(q))).map((d) => d.project);
      return { projects: all.slice(offset, offset + 50), total: all.length, ...counts() };
    },
    AdminSummary: () => counts(),
    AdminSetAccess: (id, upd = {}) => {
      const d = find(id);
      if (upd.uploadEnabled !== undefined) {
        d.project.uploadEnabled = upd.uploadEnabled;
        if (upd.uploadEnabled) delete d.project.accessRequestedAt;
        d.locked = upd.uploadEnabled ? (d.locked === 'closed' ? '' : d.locked) : 'closed';
      }
      if (upd.maxVersionBytes !== undefined) d.project.maxVersionBytes = upd.maxVersionBytes || 30 * GiB;
      return d;
    },
    AdminReview: (id, approve, note) => {
      // The page sends one decision record; positional values are read too.
      if (approve && typeof approve === 'object') ({ approve, note } = approve);
      const d = find(id);
      if (!approve && !String(note ?? '').trim()) fail('invalid: укажите причину отказа');
      d.project.status = approve ? 'published' : 'rejected';
      d.review = { ...d.review, reviewedAt: iso(now()), note: String(note ?? '').trim(), ...(approve ? { publishedAt: iso(now()) } : {}) };
      d.locked = '';
      return d;
    },
    AdminBlock: (id, block, note) => {
      if (block && typeof block === 'object') ({ blocked: block, note } = block);
      const d = find(id);
      if (block && !String(note ?? '').trim()) fail('invalid: укажите причину блокировки');
      d.project.blocked = !!block;
      d.review = { ...d.review, blockNote: block ? String(note).trim() : '' };
      return d;
    },
    AdminUnpublish: (id) => {
      const d = find(id);
      if (d.project.status !== 'published') fail('wrong_state');
      d.project.status = 'draft';
      return d;
    },
    AdminPublications: () => {
      const items = [];
      for (const d of details)
        for (const p of d.packages)
          for (const v of p.versions)
            if (v.state === 'published') items.push({ projectId: d.project.id, projectName: d.project.name, packageId: p.id, packageTitle: p.title, version: v, by: 'Алексей Воронов' });
      items.sort((a, b) => String(b.version.publishedAt).localeCompare(String(a.version.publishedAt)));
      return { items };
    },

    ProjectStats: (projectId, days) => {
      const d = find(projectId);
      const n = days || 30;
      const empty = query('stats') === 'empty';
      const series = (p) =>
        Array.from({ length: n }, (_, k) => {
          const back = n - 1 - k;
          const at = now() - back * DAY;
          const weekend = [0, 6].includes(new Date(at + 3 * 3600000).getUTCDay()) ? 1.5 : 1;
          const share = p.kind === 'file' ? 0.15 : 1;
          const base = empty ? 0 : noise(Number(p.id) * 100 + back) * weekend * share;
          const updates = empty || back >= 10 ? 0 : Math.round(base * 40 * (back + 1) / 10);
          return { day: moscowDay(at), installs: Math.round(base * 9), updates, launches: Math.round(base * 64) };
        });
      const sum = (list) => list.reduce((a, x) => ({ installs: a.installs + x.installs, updates: a.updates + x.updates, launches: a.launches + x.launches }), { installs: 0, updates: 0, launches: 0 });
      const packages = d.packages.map((p) => {
        const ds = series(p);
        const period = sum(ds);
        const scale = (v, off) => (empty ? 0 : v * 6 + off);
        const all = { installs: scale(period.installs, 120), updates: scale(period.updates, 40), launches: scale(period.launches, 900) };
        return { packageId: p.id, title: p.title, kind: p.kind, days: ds, period, allTime: all };
      });
      const byDay = Array.from({ length: n }, (_, k) => sum(packages.map((p) => p.days[k])));
      const dayList = byDay.map((x, k) => ({ ...x, day: packages[0]?.days[k]?.day ?? moscowDay(now() - (n - 1 - k) * DAY) }));
      const all = sum(packages.map((p) => p.allTime));
      return { from: dayList[0]?.day ?? '', to: dayList.at(-1)?.day ?? '', days: dayList, packages, period: sum(packages.map((p) => p.period)), allTime: all };
    },

    Releases: () => releases,
    PublishRelease: (id) => Object.assign(findRelease(id), { state: 'public' }),
    WithdrawRelease: (id) => Object.assign(findRelease(id), { state: 'withdrawn' }),
    SetReleaseMandatory: (id, mandatory) => Object.assign(findRelease(id), { mandatory: !!mandatory }),
    DeleteRelease: (id) => {
      const r = findRelease(id);
      releases = { ...releases, releases: releases.releases.filter((x) => x !== r) };
    },

    MyChannels: () => ({ channels: channels.map(own), limit: 5, platforms: ['twitch', 'youtube'] }),
    AddChannel: (url, projectId) => {
      const m = CHANNEL.exec(String(url ?? '').trim());
      if (!m) fail('invalid: ссылка не похожа на адрес канала');
      const platform = { 'twitch.tv': 'twitch', 'youtube.com': 'youtube', 'kick.com': 'kick' }[m[1].toLowerCase()];
      const name = m[2];
      if (/^nobody/i.test(name)) fail('channel_not_found');
      if (platform === 'kick') fail('platform_off');
      if (channels.some((c) => c.name.toLowerCase() === name.toLowerCase())) fail('channel_exists');
      if (channels.length >= 5) fail('channel_limit');
      const c = channel(nextId(), platform, name, String(url).trim(), projectId, { createdAt: iso(now()) });
      channels = [...channels, c];
      return own(c);
    },
    SetChannelProject: (id, projectId) => {
      const c = channels.find((x) => x.id === String(id)) ?? fail('not_found');
      Object.assign(c, { project: projectRef(projectId), projectHidden: false });
      return own(c);
    },
    RemoveChannel: (id) => {
      channels = channels.filter((x) => x.id !== String(id));
    },
    ProjectChannels: (projectId) => ofProject(projectId),
    HideProjectChannel: (projectId, id, hide) => {
      const c = channels.find((x) => x.id === String(id)) ?? fail('not_found');
      c.projectHidden = !!hide;
      return ofProject(projectId);
    },
    AdminChannels: (search) => {
      const q = String(search ?? '').toLowerCase();
      return { channels: channels.filter((c) => [c.name, c.owner, c.project?.name ?? ''].join(' ').toLowerCase().includes(q)), platforms: PLATFORMS };
    },
    AdminHideChannel: (id, hide, note) => {
      const c = channels.find((x) => x.id === String(id)) ?? fail('not_found');
      Object.assign(c, { hidden: !!hide, hiddenNote: hide ? String(note ?? '') : '', live: hide ? false : c.live });
      return c;
    },
  };
}
