// The preview back end: the facade's members answered from sample data inside
// the page, so that the page can run without the application. It never
// reaches the network or the file system; only its settings survive a reload.
import { METHOD_NAMES, memberName } from '../facade.js';
import { settingsDefault, accountDefault, loginDefault, publishDefault, updateDefault, moveDefault } from '../defaults.js';
import * as S from './samples.js';
import { createOwner } from './owner.js';

export const PREVIEW_SETTINGS_KEY = 'tavrin-preview-settings';
const HUB_URL = 'https://hub.tavrin.example';
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const fail = (text) => {
  throw new Error(text);
};

export function readPreviewSettings(storage) {
  let stored = {};
  try {
    const text = storage?.getItem(PREVIEW_SETTINGS_KEY);
    if (text) {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed;
    }
  } catch {
    stored = {};
  }
  const rec = { ...settingsDefault(), ...stored };
  rec.theme = rec.theme === 'light' ? 'light' : 'dark';
  rec.language = typeof stored.language === 'string' ? stored.language : '';
  return rec;
}

// The audit page's groups by the action's kind, and its page size.
const AUDIT_PAGE = 15;
function auditGroup(action) {
  if (/^(login|logout|session_|identity_)/.test(action)) return 'auth';
  if (/^(project_|media_|package_|version_|member_)/.test(action)) return 'projects';
  if (/^(node_|agent_|blobs_)/.test(action)) return 'nodes';
  if (action.startsWith('channel_')) return 'channels';
  if (action.startsWith('release_')) return 'releases';
  return '';
}

export function createPreview({ win = globalThis.window, timers } = {}) {
  const T = timers ?? {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
    now: () => Date.now(),
  };
  const now = () => T.now();
  const iso = (ms) => new Date(ms).toISOString();
  const wait = (ms) => new Promise((r) => T.setTimeout(r, ms));
  const storage = () => {
    try {
      return win?.localStorage ?? null;
    } catch {
      return null;
    }
  };
  const query = (name) => {
    try {
      return new URL(win?.location?.href ?? 'http://x/').searchParams.get(name) ?? '';
    } catch {
      return '';
    }
  };

  const listeners = {};
  const listen = (event) => (cb) => {
    (listeners[event] ??= new Set()).add(cb);
    return () => listeners[event].delete(cb);
  };
  const send = (event, value) => {
    for (const cb of listeners[event] ?? []) cb(copy(value));
  };
  const timersRunning = new Set();
  const every = (ms, fn) => {
    const id = T.setInterval(fn, ms);
    timersRunning.add(id);
    return () => {
      T.clearInterval(id);
      timersRunning.delete(id);
    };
  };

  // ----- account -----
  let account = { ...accountDefault(), status: 'signedOut', providers: { telegram: true, google: true, email: true } };
  let identities = [];
  let signInTimer = null;
  // ---- vote state of the preview (?vote=voted: already voted today) ----
  // A vote made here holds until the next midnight of Moscow time (UTC+3).
  let voted = null;
  const nextMoscowMidnight = (ms) => (Math.floor((ms + 3 * 3600000) / 86400000) + 1) * 86400000 - 3 * 3600000;
  const voteState = () => {
    if (voted && voted.until <= now()) voted = null;
    const sample = query('vote') === 'voted';
    const telegram = identities.some((i) => i.provider === 'telegram');
    const until = voted?.until ?? (sample ? now() + 8 * 3600000 : 0);
    return { enabled: true, telegram, canVote: telegram && !until, nextVoteAt: until ? iso(until) : null, votedServerId: voted?.serverId ?? (sample ? 10002 : 0), character: voted?.character ?? '', servers: [] };
  };
  const siteServer = (id) => S.site('', now(), 'all').servers.find((x) => String(x.id) === String(id));
  const voteChoice = (x) => ({ id: x.id, name: x.title || x.name, rate: x.rate, chronicle: x.chronicle });
  // ---- end of vote state ----
  const pushAccount = () => send('account', account);
  function signInAs(provider, handle) {
    identities = [...identities.filter((i) => i.provider !== provider), { provider, display: handle, linkedAt: iso(now()) }];
    account = {
      ...account,
      status: 'signedIn',
      stale: false,
      notice: '',
      me: S.sampleUser(identities, iso(now() + 15 * 60000)),
      login: loginDefault(),
    };
    pushAccount();
  }

  // ----- update -----
  const updateMode = query('update');
  let update = S.sampleUpdate(updateMode);
  let updateStop = null;
  const pushUpdate = () => send('update', update);

  // ----- library -----
  const lost = query('library') === 'lost';
  const lib = {
    dir: '',
    lostDir: lost ? 'D:\\Games\\Tavrin' : '',
    lostTries: 0,
    games: S.sampleGames(),
    jobs: S.sampleJobs(),
    move: moveDefault(),
  };
  const libraryState = () => {
    const dir = lib.dir || (lib.move.active ? lib.move.from : '') || lib.lostDir;
    const ready = !!lib.dir && !lib.move.active;
    const problem = ready ? '' : lib.move.active ? 'library_moving' : lib.lostDir ? 'library_unavailable' : 'library_not_set';
    return { dir, ready, problem, links: true, freeBytes: 186 * GiB, games: lib.games.filter((g) => g.versionId !== '0').length };
  };
  const needLibrary = () => {
    const st = libraryState();
    if (!st.ready) fail(st.problem);
  };
  const pushLibrary = () => {
    send('jobs', lib.jobs);
    send('games', lib.games);
  };
  every(500, () => {
    let moved = false;
    for (const j of [...lib.jobs]) {
      if (j.state !== 'running') continue;
      moved = true;
      j.bytes = Math.min(j.bytesTotal, j.bytes + Math.round(j.speed / 2));
      j.files = Math.min(j.filesTotal, Math.round((j.filesTotal * j.bytes) / Math.max(1, j.bytesTotal)));
      j.etaSec = Math.round((j.bytesTotal - j.bytes) / Math.max(1, j.speed));
      if (j.bytes >= j.bytesTotal) {
        const g = lib.games.find((x) => x.id === j.gameId);
        if (g) {
          const c = S.CATALOG.flatMap((p) => p.packages).find((p) => p.id === g.packageId);
          g.versionId = c?.version?.id ?? g.versionId;
          g.versionNumber = c?.version?.number ?? g.versionNumber;
        }
        lib.jobs = lib.jobs.filter((x) => x !== j);
      }
    }
    if (moved) pushLibrary();
  });

  // ----- nodes -----
  let nodes = S.sampleNodes(now());
  const agent = query('agent') || 'rolling';

  // ----- project teams -----
  let members = S.sampleMembers();

  // ----- publish -----
  let publish = publishDefault();
  let publishStop = null;
  const pushPublish = () => send('publish', publish);

  const settings = () => readPreviewSettings(storage());
  const owner = createOwner({ now, fail, query });

  const m = {
    ...owner,
    // application and hub
    Info: () => ({ version: 'preview', hubUrl: HUB_URL, dataDir: '', os: 'browser', arch: '', debug: true }),
    Settings: () => settings(),
    SaveSettings: (rec) => {
      try {
        storage()?.setItem(PREVIEW_SETTINGS_KEY, JSON.stringify(rec));
      } catch {
        // kept for this page only
      }
      return rec;
    },
    HubStatus: () => ({ state: 'online', reason: '', httpStatus: 0, latencyMs: 42, hubVersion: 'preview', checkedAt: iso(now()), url: HUB_URL }),
    CheckHub: async () => {
      await wait(400);
      return m.HubStatus();
    },
    OpenInBrowser: (url) => {
      win?.open?.(url, '_blank', 'noopener');
    },
    SetLanguage: () => {},

    // account
    Account: () => account,
    RefreshAccount: () => account,
    SignIn: (provider) => {
      account = {
        ...account,
        login: { ...loginDefault(), phase: 'waiting', provider, link: account.status === 'signedIn', verifyCode: '4821', expiresAt: iso(now() + 600000) },
      };
      pushAccount();
      T.clearTimeout(signInTimer);
      signInTimer = T.setTimeout(() => signInAs(provider, provider === 'telegram' ? '@preview_player' : 'player@example.com'), 5000);
    },
    SignInEmail: async (address) => {
      await wait(500);
      const a = String(address ?? '').trim();
      if (!/^[^@\s]+@[^@\s]+\.[A-Za-z]{2,}$/.test(a)) return { error: 'invalid_email', retryAfterSec: 0 };
      account = {
        ...account,
        login: { ...loginDefault(), phase: 'code', provider: 'email', email: a.toLowerCase(), expiresAt: iso(now() + 600000), resendAt: iso(now() + 60000) },
      };
      pushAccount();
      return { error: '', retryAfterSec: 0 };
    },
    SubmitEmailCode: async (code) => {
      await wait(400);
      if (account.login.phase !== 'code') return { error: 'login_not_found', retryAfterSec: 0 };
      if (String(code).trim() === S.WRONG_EMAIL_CODE) return { error: 'wrong_code', retryAfterSec: 0 };
      signInAs('email', account.login.email);
      return { error: '', retryAfterSec: 0 };
    },
    OpenSignIn: () => {},
    CopySignInLink: () => {},
    CancelSignIn: () => {
      T.clearTimeout(signInTimer);
      account = { ...account, login: loginDefault() };
      pushAccount();
    },
    SignOut: () => {
      T.clearTimeout(signInTimer);
      identities = [];
      account = { ...account, status: 'signedOut', me: null, login: loginDefault() };
      pushAccount();
    },
    Devices: () => ({ sessions: account.status === 'signedIn' ? [S.sampleSession(iso(now()))] : [] }),
    RevokeDevice: () => {},
    UnlinkIdentity: (provider) => {
      identities = identities.filter((i) => i.provider !== provider);
      if (account.me) account = { ...account, me: { ...account.me, identities } };
      pushAccount();
    },
    MyProjects: () => S.myProjects(),

    // library
    InstalledGames: () => lib.games,
    Downloads: () => lib.jobs,
    Library: () => libraryState(),
    LibraryChoices: () => S.LIBRARY_CHOICES,
    PickLibraryDir: () => ({ dir: 'E:\\Игры\\Tavrin', plain: false, freeBytes: 512 * GiB }),
    SetLibraryDir: (dir) => {
      if (!S.KNOWN_DIRS.includes(dir)) fail('invalid');
      if (lib.lostDir && lib.games.length > 0) fail('library_in_use');
      lib.dir = dir;
      lib.lostDir = '';
      return libraryState();
    },
    RetryLibrary: () => {
      if (lib.dir) return libraryState();
      if (!lib.lostDir) fail('library_not_set');
      lib.lostTries++;
      if (lib.lostTries === 1) fail('library_unavailable');
      lib.dir = lib.lostDir;
      lib.lostDir = '';
      return libraryState();
    },
    ResetLibrary: (dir) => {
      if (!S.KNOWN_DIRS.includes(dir) || dir === lib.lostDir) fail('invalid');
      if (lib.dir) fail('library_back');
      lib.games = [];
      lib.jobs = [];
      lib.dir = dir;
      lib.lostDir = '';
      pushLibrary();
      return libraryState();
    },
    Catalog: () => ({ projects: S.CATALOG }),
    CatalogPage: (projectId) => {
      const p = S.CATALOG.find((x) => x.id === String(projectId));
      if (!p) fail('not_found');
      return S.catalogPage(p);
    },
    PickClientFolder: () => 'C:\\Games\\Lineage II',
    PlanInstall: async (packageId, source = '') => {
      await wait(600);
      needLibrary();
      const project = S.CATALOG.find((p) => p.packages.some((x) => x.id === String(packageId)));
      const pkg = project?.packages.find((x) => x.id === String(packageId));
      if (!pkg) fail('gone');
      // ---- library screens: the plan as the application answers it ----
      return S.installPlan(project, pkg, source, libraryState().dir, lib.games.find((g) => g.packageId === pkg.id));
      // ---- end of library screens ----
    },
    OpenLibraryFolder: () => {},
    Install: (packageId) => {
      needLibrary();
      if (lib.games.some((g) => g.packageId === String(packageId))) fail('already_installed');
      const pkg = S.CATALOG.flatMap((p) => p.packages).find((p) => p.id === String(packageId));
      if (!pkg) fail('gone');
      const g = S.newGame(pkg, lib.games.length);
      lib.games.push(g);
      lib.jobs.push(S.newJob(g, 'install', Math.round(pkg.version.totalBytes * 0.82), lib.jobs.some((j) => j.state === 'running') ? 'queued' : 'running'));
      pushLibrary();
    },
    InstallForReview: () => needLibrary(),
    UpdateGame: (gameId) => addJob(gameId, 'update', 0.06),
    VerifyGame: (gameId) => addJob(gameId, 'verify', 1),
    UninstallGame: (gameId) => {
      lib.games = lib.games.filter((g) => g.id !== String(gameId));
      lib.jobs = lib.jobs.filter((j) => j.gameId !== String(gameId));
      pushLibrary();
    },
    PlayGame: (gameId) => {
      const g = lib.games.find((x) => x.id === String(gameId)) ?? fail('not_found');
      const pkg = S.CATALOG.flatMap((p) => p.packages).find((p) => p.id === g.packageId);
      if (pkg && pkg.version.id !== g.versionId) fail('update_available');
    },
    OpenGameFolder: () => {},
    PauseDownload: (jobId) => setJob(jobId, (j) => (j.state = 'paused')),
    ResumeDownload: (jobId) =>
      setJob(jobId, (j) => {
        j.state = 'running';
        j.speed = 12 * MiB;
        j.nodes = ['fra-1'];
        if (!j.bytesTotal) {
          j.bytesTotal = 4 * GiB;
          j.filesTotal = 9000;
        }
      }),
    CancelDownload: (jobId) => {
      const j = lib.jobs.find((x) => x.id === String(jobId)) ?? fail('not_found');
      lib.jobs = lib.jobs.filter((x) => x !== j);
      if (j.kind === 'install') lib.games = lib.games.filter((g) => g.id !== j.gameId);
      pushLibrary();
    },
    CacheInfo: () => ({ files: 5230, bytes: 7.4 * GiB, sharedBytes: 1.2 * GiB, freeBytes: 186 * GiB }),
    ClearCache: async () => {
      await wait(700);
      if (lib.jobs.some((j) => j.state === 'running')) fail('busy');
      return Math.round(5.4 * GiB);
    },
    LibraryMove: () => lib.move,
    PlanLibraryMove: (dir) => {
      const st = libraryState();
      if (!st.dir) fail(st.problem);
      if (!S.KNOWN_DIRS.includes(dir)) fail('invalid');
      if (dir === lib.dir) fail('move_target: это текущая папка библиотеки');
      const sameDisk = dir[0] === (lib.dir || st.dir)[0];
      const freeBytes = dir[0] === 'C' ? 41 * GiB : 512 * GiB;
      const bytes = Math.round(58.3 * GiB);
      // The app's copy leaves 64 MiB free beyond what it writes.
      const needed = bytes + 64 * 1024 * 1024;
      return { dir, sameDisk, bytes, freeBytes, needed, enough: sameDisk || freeBytes >= needed, plain: /^[\x20-\x7e]*$/.test(dir) };
    },
    MoveLibrary: (dir) => {
      const plan = m.PlanLibraryMove(dir);
      if (lib.move.active || lib.jobs.some((j) => ['running', 'queued', 'waiting'].includes(j.state))) fail('busy');
      runMove(plan);
    },
    CancelLibraryMove: () => {
      if (lib.move.active) {
        lib.move = { ...lib.move, stopping: true };
        send('move', lib.move);
      }
    },

    // publishing
    PublishState: () => publish,
    PickPackageSource: (...args) => (args.at(-1) === 'file' ? 'C:\\Builds\\patch.zip' : 'C:\\Builds\\Interlude'),
    PackageSource: () => '',
    StartPublish: (projectId, packageId, path) => startPublish(projectId, packageId, path),
    ContinuePublish: () => continuePublish(),
    CancelPublish: () => {
      publishStop?.();
      publish = publishDefault();
      pushPublish();
    },

    // owner and administrator
    ProjectMembers: async () => {
      await wait(250);
      return { members };
    },
    RemoveMember: (_projectId, userId) => {
      members = members.filter((m) => m.userId !== String(userId));
    },
    InviteMember: () => ({ code: S.inviteCode(), expiresAt: iso(now() + 24 * 3600000) }),
    AcceptInvite: (code) => {
      if (String(code ?? '').trim().length !== 20) fail('invite_invalid');
      return S.MANAGED.find((p) => p.role === 'helper');
    },
    // storage nodes
    Nodes: async () => {
      await wait(350);
      return { nodes, libraryBlobs: 48210, libraryBytes: Math.round(3.1 * 1024 * GiB), agentUpdate: S.agentRollout(agent, nodes, now()) };
    },
    AddNode: (name, domain, location) => {
      // The page sends one record; positional values are read too.
      if (name && typeof name === 'object') ({ name, domain, location } = name);
      if (!/^[a-z][a-z0-9-]*$/.test(String(name ?? ''))) fail('invalid: имя узла — латинские строчные буквы, цифры и дефис, начиная с буквы');
      if (nodes.some((n) => n.name === name)) fail('node_exists');
      const node = S.newNode(name, domain, location, nodes.length);
      nodes = [...nodes, node];
      return S.installRecord(node, HUB_URL, now());
    },
    NodeInstall: (id) => {
      const n = nodes.find((x) => x.id === String(id)) ?? fail('node_not_found');
      return S.installRecord(n, HUB_URL, now());
    },
    UpdateNode: (id, patch) => {
      const n = nodes.find((x) => x.id === String(id)) ?? fail('node_not_found');
      return S.updateNode(n, patch ?? {});
    },
    DeleteNode: (id, force) => {
      const n = nodes.find((x) => x.id === String(id)) ?? fail('node_not_found');
      if (n === nodes[0] && !force) fail('sole_copies: на узле лежат единственные копии файлов: 37');
      nodes = nodes.filter((x) => x !== n);
    },

    // releases, backup, journal
    Backup: async () => {
      await wait(350);
      return S.backup(query('backup') || 'ok', now());
    },
    AuditLog: async (group, search, before) => {
      await wait(350);
      const q = String(search ?? '').trim().toLowerCase();
      const from = Number(before) || 0;
      const found = S.audit(now()).filter(
        (e) => (!group || auditGroup(e.action) === group) && (!q || [e.actor, e.action, e.target].join(' ').toLowerCase().includes(q)) && (!from || Number(e.id) < from),
      );
      const entries = found.slice(0, AUDIT_PAGE);
      return { entries, next: found.length > AUDIT_PAGE ? Number(entries[entries.length - 1].id) : 0 };
    },

    // streams and the vote site
    Streams: async () => {
      await wait(350);
      return S.streams(now());
    },
    Announcements: async () => {
      await wait(350);
      return S.announcements(now());
    },
    SearchProjects: (text) => {
      const q = String(text ?? '').trim().toLowerCase();
      if (q.length < 2) return [];
      return S.CATALOG.filter((p) => p.name.toLowerCase().includes(q) || p.domain.includes(q)).map((p) => ({ id: p.id, name: p.name, domain: p.domain }));
    },
    SiteAnnounces: async () => {
      await wait(300);
      if (query('site') === 'down') fail('site_unavailable');
      return S.site(query('site'), now(), 'all');
    },
    SiteRating: async (period) => {
      await wait(300);
      if (query('site') === 'down') fail('network');
      return S.site(query('site'), now(), period || 'month');
    },
    // ---- vote records as the hub sends them ----
    VoteState: () => voteState(),
    VoteOptions: (serverId) => {
      if (!identities.some((i) => i.provider === 'telegram')) fail('telegram_required');
      if (query('vote') === 'down') fail('vote_unavailable');
      if (query('vote') === 'off') fail('vote_off');
      const server = siteServer(serverId) ?? fail('not_found');
      const same = S.site('', now(), 'all').servers.filter((x) => x.inRating && x.name === server.name);
      return { ...voteState(), servers: same.map(voteChoice) };
    },
    Vote: async (serverId, character, stars) => {
      await wait(500);
      if (!identities.some((i) => i.provider === 'telegram')) fail('telegram_required');
      if (!voteState().canVote) fail('vote_cooldown');
      const nick = String(character ?? '');
      if (nick.trim() === 'busy') fail('vote_unavailable');
      if (!/^[\p{L}\p{N}_. -]{1,24}$/u.test(nick)) fail('bad_nick');
      if (!(stars >= 1 && stars <= 5)) fail('stars_required');
      const server = siteServer(serverId) ?? fail('not_found');
      voted = { serverId: server.id, character: nick, until: nextMoscowMidnight(now()) };
      return { serverId: server.id, votes: server.votes + 1, character: nick, nextVoteAt: iso(voted.until) };
    },
    // ---- end of vote records ----
    OpenServerSite: () => {},
    OpenStream: () => {},

    // self-update
    UpdateState: () => update,
    CheckUpdate: async () => {
      await wait(600);
      update = { ...update, checkedAt: now() };
      pushUpdate();
      return update;
    },
    InstallUpdate: () => {
      if (update.phase === 'downloading' || update.phase === 'installing') return;
      let step = 0;
      update = { ...update, phase: 'downloading', done: 0, error: '' };
      pushUpdate();
      updateStop?.();
      updateStop = every(140, () => {
        step++;
        update = { ...update, done: Math.round((update.size * step) / 24) };
        if (step >= 24) {
          updateStop();
          if (updateMode === 'failed') {
            update = { ...update, phase: 'failed', error: 'unavailable' };
            pushUpdate();
            return;
          }
          update = { ...update, phase: 'installing' };
          pushUpdate();
          T.setTimeout(() => {
            update = { ...updateDefault(), current: update.version, updatedFrom: update.current, checkedAt: now() };
            pushUpdate();
          }, 1500);
          return;
        }
        pushUpdate();
      });
    },
    DismissUpdateNote: () => {
      update = { ...update, updatedFrom: '', failedVersion: '' };
      pushUpdate();
      return update;
    },
  };

  function addJob(gameId, kind, share) {
    needLibrary();
    const g = lib.games.find((x) => x.id === String(gameId)) ?? fail('not_found');
    if (lib.jobs.some((j) => j.gameId === g.id)) fail('busy');
    lib.jobs.push(S.newJob(g, kind, Math.round(g.totalBytes * share), lib.jobs.some((j) => j.state === 'running') ? 'queued' : 'running'));
    pushLibrary();
  }
  function setJob(jobId, change) {
    const j = lib.jobs.find((x) => x.id === String(jobId)) ?? fail('not_found');
    change(j);
    pushLibrary();
  }
  function runMove(plan) {
    const from = lib.dir;
    const steps = plan.sameDisk ? [['switch', 3]] : [['scan', 4], ['copy', 28], ['switch', 1], ['cleanup', 4]];
    let i = 0;
    let tick = 0;
    lib.move = { ...moveDefault(), active: true, from, to: plan.dir, phase: steps[0][0], files: 48210, bytes: plan.bytes };
    send('move', lib.move);
    const stopMove = every(250, () => {
      const [phase, count] = steps[i];
      tick++;
      if (lib.move.stopping && (phase === 'scan' || phase === 'copy')) {
        stopMove();
        lib.move = { ...lib.move, active: false, stopping: false, result: 'canceled' };
        send('move', lib.move);
        return;
      }
      if (phase === 'copy') {
        lib.move = { ...lib.move, filesDone: Math.round((48210 * tick) / count), bytesDone: Math.round((plan.bytes * tick) / count) };
      }
      if (tick >= count) {
        i++;
        tick = 0;
        if (i >= steps.length) {
          stopMove();
          lib.dir = plan.dir;
          for (const g of lib.games) g.dir = g.dir.replace(from, plan.dir);
          lib.move = { ...lib.move, active: false, phase: '', result: 'done' };
          send('move', lib.move);
          pushLibrary();
          return;
        }
        lib.move = { ...lib.move, phase: steps[i][0] };
      }
      send('move', lib.move);
    });
  }
  function startPublish(projectId, packageId, path) {
    if (publish.phase !== 'idle' && publish.phase !== 'ready' && publish.phase !== 'failed') fail('publish_busy');
    publishStop?.();
    let tick = 0;
    publish = { ...publishDefault(), phase: 'scanning', projectId, packageId, path, scan: { ...publishDefault().scan, listing: true } };
    pushPublish();
    publishStop = every(220, () => {
      tick++;
      if (tick <= 5) publish = { ...publish, scan: { ...publish.scan, listing: true, filesTotal: Math.round((9812 * tick) / 5) } };
      else if (tick <= 25) {
        const k = tick - 5;
        publish = { ...publish, scan: { listing: false, files: Math.round((1240 * k) / 20), filesTotal: 1240, bytes: Math.round((1.9 * GiB * k) / 20), bytesTotal: Math.round(1.9 * GiB), current: 'system/L2.exe' } };
      } else if (tick <= 29) publish = { ...publish, phase: 'preparing', summary: S.publishSummary() };
      else {
        publishStop();
        publish = {
          ...publish,
          phase: 'scanned',
          version: S.scannedVersion(packageId, now()),
          upload: { ...publishDefault().upload, filesTotal: 214, bytesTotal: 312 * MiB },
          canResume: true,
        };
      }
      pushPublish();
    });
  }
  function continuePublish() {
    if (publish.phase !== 'scanned') fail('publish_nothing');
    publishStop?.();
    publish = { ...publish, phase: 'uploading' };
    pushPublish();
    publishStop = every(400, () => {
      const u = publish.upload;
      const bytesDone = Math.min(u.bytesTotal, u.bytesDone + Math.round(1.24 * MiB));
      const filesDone = Math.round((u.filesTotal * bytesDone) / u.bytesTotal);
      const detour = bytesDone > u.bytesTotal / 10 ? ['ams-2'] : [];
      publish = { ...publish, upload: { ...u, bytesDone, filesDone, speed: Math.round(3.1 * MiB), current: 'textures/t' + filesDone + '.utx', detour } };
      if (bytesDone >= u.bytesTotal) {
        publishStop();
        publish = { ...publish, phase: 'ready', version: { ...publish.version, state: 'ready', missingBlobs: 0, missingBytes: 0 } };
      }
      pushPublish();
    });
  }

  // Answers after a short wait, so loading states show; each answer is a copy
  // so that the page never shares objects with the samples.
  const facade = { preview: true };
  for (const name of METHOD_NAMES) {
    const impl = m[name] ?? (() => null);
    facade[memberName(name)] = async (...args) => {
      await wait(S.delayOf(name));
      return copy(await impl(...copy(args)));
    };
  }
  // The same reshaping as the real facade for the members that need it.
  const raw = { ...facade };
  const orEmpty = (v) => (v == null ? [] : v);
  facade.devices = async () => orEmpty((await raw.devices())?.sessions);
  facade.projectMembers = async (...a) => orEmpty((await raw.projectMembers(...a))?.members);
  facade.adminPublications = async (...a) => orEmpty((await raw.adminPublications(...a))?.items);
  facade.copySignInLink = async () => true;
  facade.copyText = async (text) => {
    try {
      await win?.navigator?.clipboard?.writeText(text);
    } catch {
      // reported as done all the same
    }
    return true;
  };
  facade.mediaURL = (path) => path;
  facade.onAccount = listen('account');
  facade.onPublish = listen('publish');
  facade.onGames = listen('games');
  facade.onDownloads = listen('jobs');
  facade.onLibraryMove = listen('move');
  facade.onUpdate = listen('update');
  facade.onHubStatus = () => () => {};
  facade.onCatalog = () => () => {};
  facade.onNavigate = () => () => {};
  facade.stop = () => {
    for (const id of timersRunning) T.clearInterval(id);
    timersRunning.clear();
  };
  return facade;
}
