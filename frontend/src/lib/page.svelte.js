// The page: its state, the choice of back end, the boot, the event wiring and
// the core actions every screen uses. One page is created when the script
// loads (main.js); tests create their own with a scripted runtime.
import { createFacade, firstAnswers, pageRuntime } from './facade.js';
import { errorCode, toPageError, makeErrorTexts } from './errors.js';
import { translateIn, pageLanguageOf, hasKey } from './i18n/translate.js';
import { makeFormat, makeAuditText, sameId, isId } from './format.js';
import * as D from './defaults.js';
import { createLibraryActions } from './library/actions.js';
import { createConsoleActions } from './consoles/actions.js';
import { createStreamActions } from './streams/actions.js';
import { createSiteActions } from './site/actions.js';
import { createProfileActions } from './profile/actions.js';

export const THEME_KEY = 'tavrin-theme';

// Timers are looked up when used, so fake timers installed later apply.
const globalTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
  now: () => Date.now(),
};

// An answer still on its way (a call), not one at hand.
const pending = (v) => typeof v?.then === 'function';

export function createPage(env = {}) {
  const win = env.win ?? globalThis.window;
  const timers = env.timers ?? globalTimers;
  const root = () => win?.document?.documentElement;
  const storage = () => {
    try {
      return win?.localStorage ?? null;
    } catch {
      return null;
    }
  };

  const s = $state(D.pageStateDefault());
  const browser = $state({ language: win?.navigator?.language ?? '' });
  let facade = null;
  let booted = false;

  const pageLanguage = () => pageLanguageOf(s.language, browser.language);
  const t = (key, params) => translateIn(pageLanguage(), key, params);
  const texts = makeErrorTexts(t);
  const fmt = makeFormat(pageLanguage, t);
  const audit = makeAuditText(t, hasKey, fmt.formatBytes);

  // ----- access and navigation -----
  const isAdmin = () => s.account?.me?.roles?.admin === true;
  const signedIn = () => s.account?.status === 'signedIn';
  function canOpen(page) {
    if (page === 'nodes' || page === 'moderation' || page === 'audit') return isAdmin();
    if (page === 'projects') return signedIn();
    return true;
  }
  function openPage(page) {
    if (canOpen(page)) s.page = page;
  }

  // ----- theme and language -----
  function applyTheme(theme) {
    const el = root();
    if (el) el.setAttribute('data-theme', theme);
    try {
      storage()?.setItem(THEME_KEY, theme);
    } catch {
      // a storage failure changes nothing on screen
    }
  }
  function setTheme(theme) {
    if (theme === s.theme) return;
    s.theme = theme;
    applyTheme(theme);
    storeSettings();
  }

  let announced = null;
  let rootLang = null;
  function syncLanguage() {
    const lang = pageLanguage();
    if (lang !== rootLang) {
      rootLang = lang;
      root()?.setAttribute('lang', lang);
    }
    if (s.ready && facade && lang !== announced) {
      announced = lang;
      Promise.resolve()
        .then(() => facade.setLanguage(lang))
        .catch(() => {});
    }
  }
  function chooseLanguage(lang) {
    if (lang === s.language) return;
    s.language = lang;
    syncLanguage();
    storeSettings();
  }
  syncLanguage();
  win?.addEventListener?.('languagechange', () => {
    browser.language = win.navigator?.language ?? '';
    syncLanguage();
  });

  // ----- settings: one save at a time, the newest record last -----
  let saving = null;
  let saveAgain = false;
  // Until boot has read the real record, the held one is a placeholder that
  // must never be saved over the user's settings.
  let settingsRead = false;
  function storeSettings() {
    if (!facade || !settingsRead) return Promise.resolve();
    if (saving) {
      saveAgain = true;
      return saving;
    }
    saving = (async () => {
      do {
        saveAgain = false;
        const sent = { ...$state.snapshot(s.settings), theme: s.theme, language: s.language };
        try {
          const saved = await facade.saveSettings(sent);
          // A newer change waits to go out: it carries the user's latest
          // values, so this answer must not overwrite them.
          if (!saveAgain) s.settings = saved ?? sent;
          s.saveFailed = false;
        } catch {
          s.saveFailed = true;
        }
      } while (saveAgain);
      saving = null;
    })();
    return saving;
  }
  function changeSettings(patch) {
    s.settings = { ...$state.snapshot(s.settings), ...patch };
    return storeSettings();
  }

  // ----- hub -----
  async function checkHubNow() {
    if (!facade || s.checking) return;
    s.checking = true;
    try {
      s.hub = await facade.checkHub();
    } catch {
      // the indicator keeps the last status
    } finally {
      s.checking = false;
    }
  }

  // ----- runners -----
  function makeRunner({ get, busy, setError, form, followUp }) {
    return async (action, opts = {}) => {
      const area = get();
      if (!facade || area[busy]) return opts.result ? null : false;
      area[busy] = true;
      setError(form === 'code' ? '' : D.pageError());
      try {
        const r = await action(facade);
        if (followUp) await followUp(r);
        return opts.result ? r : r === undefined ? true : r;
      } catch (err) {
        setError(form === 'code' ? errorCode(err) : toPageError(err));
        return opts.result ? null : false;
      } finally {
        get()[busy] = false;
      }
    };
  }
  const runAccount = makeRunner({ get: () => s, busy: 'accountBusy', setError: (e) => {
    s.accountError = e;
  }, form: 'code' });
  const runNode = makeRunner({ get: () => s, busy: 'nodeBusy', setError: (e) => {
    s.nodeError = e;
  }, followUp: () => loadNodes() });
  const runRelease = makeRunner({ get: () => s, busy: 'releaseBusy', setError: (e) => {
    s.releaseError = e;
  }, followUp: () => loadReleases() });
  const runProject = makeRunner({ get: () => s, busy: 'projectBusy', setError: (e) => {
    s.projectError = e;
  } });
  const runLibrary = makeRunner({ get: () => s.library, busy: 'busy', setError: (e) => {
    s.library.error = e;
  } });
  const runMove = makeRunner({ get: () => s.library, busy: 'moveBusy', setError: (e) => {
    s.library.moveError = e;
  } });
  const runLost = makeRunner({ get: () => s.library, busy: 'lostBusy', setError: (e) => {
    s.library.lostError = e;
  } });
  const runStreams = makeRunner({ get: () => s.streams, busy: 'busy', setError: (e) => {
    s.streams.error = e;
  } });
  async function runEmail(action, followUp) {
    if (!facade || s.emailForm.busy) return null;
    s.emailForm.busy = true;
    s.emailForm.error = '';
    try {
      const r = await action(facade);
      s.emailForm.error = r?.error ?? '';
      if (followUp) followUp(r);
      return r;
    } catch {
      s.emailForm.error = 'internal';
      return null;
    } finally {
      s.emailForm.busy = false;
    }
  }

  // ----- loaders: one load slot each, the old data kept on failure -----
  async function load(getSlot, fetch, codeOf = (e) => toPageError(e).code) {
    const sl = getSlot();
    if (!facade || sl.loading) return;
    sl.loading = true;
    try {
      const data = await fetch(facade);
      getSlot().data = data;
      getSlot().error = '';
    } catch (err) {
      getSlot().error = codeOf(err);
    } finally {
      getSlot().loading = false;
    }
  }
  const loadManaged = () => load(() => s.managed, (f) => f.managedProjects());
  const loadNodes = () => load(() => s.nodes, (f) => f.nodes());
  const loadReleases = () => load(() => s.releases, (f) => f.releases());
  const loadBackup = () => load(() => s.backup, (f) => f.backup());
  const loadDevices = () => load(() => s.devices, (f) => f.devices(), errorCode);
  const loadMyProjects = () => load(() => s.projects, (f) => f.myProjects(), errorCode);
  // ---- streams, vote site and profile (lib/streams, lib/site, lib/profile) ----
  const areaCtx = { s, facade: () => facade, timers, signedIn, toPageError, errorCode, sameId, changeSettings, load, runAccount, runEmail, runStreams, errorText: texts.errorText, pageLanguage, loadDevices };
  const streamsArea = createStreamActions(areaCtx);
  const siteArea = createSiteActions(areaCtx);
  const profileArea = createProfileActions({ ...areaCtx, loadFeed: (force) => streamsArea.loadFeed(force) });
  const { loadFeed, loadAnnouncements } = streamsArea;
  // ---- end of streams, vote site and profile ----
  const library = createLibraryActions({ ...areaCtx, applyCatalog, applyMove, loadLibrary, openPage, runLibrary, runMove, runLost });
  const consoles = createConsoleActions({ ...areaCtx, reloadProject, loadManaged, loadAdminSummary, runProject, runNode, runRelease });

  async function loadAdminSummary() {
    if (!facade) return;
    try {
      s.adminSummary = await facade.adminSummary();
    } catch {
      // kept as it was
    }
  }
  function loadSignedIn() {
    loadManaged();
    if (isAdmin()) loadAdminSummary();
  }
  const asked = (member) => facade[member]();
  // The three library records, each asked with `ask`; answers already at
  // hand are applied at once.
  async function loadLibraryWith(ask) {
    if (!facade) return;
    const parts = ['library', 'games', 'downloads'].map(ask);
    try {
      const [state, games, jobs] = parts.some(pending) ? await Promise.all(parts) : parts;
      s.library.state = state;
      s.library.games = games;
      s.library.jobs = jobs;
    } catch {
      // the library keeps what it had
    }
  }
  // At start the boot and the first screen both load the library records:
  // the boot's load, started in the task that makes the page ready, serves
  // the first screen's load within that task too.
  let startLoad = null;
  function loadLibrary() {
    if (startLoad) {
      const p = startLoad;
      startLoad = null;
      return p;
    }
    return loadLibraryWith(asked);
  }
  const loadVoteState = () => siteArea.loadVoteState();
  async function reloadProject() {
    const id = s.project.id;
    if (!facade || !isId(id) || s.project.loading) return;
    s.project.loading = true;
    try {
      const data = await facade.managedProject(id);
      if (sameId(s.project.id, id)) {
        s.project.data = data;
        s.project.error = '';
      }
    } catch (err) {
      if (sameId(s.project.id, id)) s.project.error = toPageError(err).code;
    } finally {
      if (sameId(s.project.id, id)) s.project.loading = false;
    }
  }

  // ----- library catalog and move -----
  function applyCatalog(projects) {
    s.library.catalog.data = projects ?? [];
    s.library.catalog.error = '';
    s.library.catalog.loading = false;
    library.catalogChanged(s.library.catalog.data);
  }
  let movePoll = null;
  function applyMove(move) {
    const ended = s.library.move.active && !move?.active;
    s.library.move = move ?? D.moveDefault();
    if (move?.active && !movePoll) {
      movePoll = timers.setInterval(async () => {
        try {
          applyMove(await facade.libraryMove());
        } catch {
          // the next tick tries again
        }
      }, 1000);
    } else if (!move?.active && movePoll) {
      timers.clearInterval(movePoll);
      movePoll = null;
    }
    if (ended) library.afterMove();
  }

  // ----- events -----
  function handleAccount(snap) {
    const was = signedIn();
    const oldUser = s.account?.me?.user?.id;
    s.account = snap ?? D.accountDefault();
    if (s.account.login?.phase === 'failed') {
      s.emailForm.open = false;
      s.emailForm.error = '';
    }
    if (!signedIn() || !was || !sameId(s.account.me?.user?.id, oldUser)) {
      s.devices = D.slot();
      s.projects = D.slot();
      s.nodes = D.slot();
      s.managed = D.slot();
      s.releases = D.slot();
      s.backup = D.slot();
      s.streams.mine = D.slot();
      s.accountError = '';
      s.nodeError = D.pageError();
      s.projectError = D.pageError();
      s.streams.error = D.pageError();
      s.releaseError = D.pageError();
      s.project = D.projectDefault();
      s.adminSummary = { review: 0, requests: 0 };
      // the vote state and the vote dialog belong to the vote-site screens
      siteArea.setVoteState(null);
      s.vote.dialog = D.voteDialogDefault();
      if (signedIn()) {
        loadVoteState();
        loadSignedIn();
      }
    }
    if (!canOpen(s.page)) s.page = 'home';
  }
  function handlePublish(ps) {
    const before = s.publish?.phase;
    s.publish = ps ?? D.publishDefault();
    const phase = s.publish.phase;
    if (phase !== before && ['scanned', 'ready', 'failed'].includes(phase) && isId(s.project.id) && sameId(s.publish.projectId, s.project.id)) {
      reloadProject();
    }
  }

  // Records an event has already brought during boot: the boot's own answer
  // to the same record was asked earlier and must not overwrite it.
  const fresh = { hub: false, account: false, publish: false, update: false, move: false };
  function subscribe() {
    facade.onDownloads((v) => {
      s.library.jobs = v;
    });
    facade.onGames((v) => {
      s.library.games = v;
    });
    facade.onCatalog((v) => applyCatalog(v?.projects ?? []));
    facade.onLibraryMove((v) => {
      fresh.move = true;
      applyMove(v);
    });
    facade.onNavigate((v) => {
      if (v === 'downloads' || v === 'library' || v === 'projects') openPage(v);
    });
    facade.onPublish((v) => {
      fresh.publish = true;
      handlePublish(v);
    });
    facade.onHubStatus((v) => {
      fresh.hub = true;
      s.hub = v;
    });
    facade.onUpdate((v) => {
      fresh.update = true;
      s.update = v;
    });
    facade.onAccount((v) => {
      fresh.account = true;
      handleAccount(v);
    });
  }

  // ----- boot -----
  let adminPoll = null;
  async function boot() {
    if (booted) return;
    booted = true;
    // The preview runs only where the application's runtime is absent; inside
    // the application the page waits for the real back end however long.
    // The preview is a script of its own, fetched only when it runs, so the
    // application's page never loads it.
    const rt = pageRuntime(win);
    facade = env.facade ?? (rt ? createFacade(rt, () => firstPaint) : (await import('./preview/backend.js')).createPreview({ win, timers }));
    s.preview = facade.preview === true;
    // The application's document carries the answers of the first calls it
    // had ready; only the others are asked. With all of them there, nothing
    // below waits: the page is ready before its frame mounts, and the first
    // frame WebKit draws is the first screen.
    const first = rt && !env.facade ? firstAnswers(win) : {};
    const ask = (member) => (Object.hasOwn(first, member) ? first[member] : facade[member]());
    // Subscribe first, so nothing sent while the first answers travel is lost.
    subscribe();
    // All the first screen needs is asked at once; the answers are applied
    // in their order below.
    const calls = ['info', 'settings', 'hubStatus', 'account', 'publishState', 'updateState'].map(ask);
    const moving = ask('libraryMove');
    if (pending(moving)) moving.catch(() => {});
    // Ready without waiting: the first screen mounts in this task.
    const atOnce = facade !== env.facade && !calls.some(pending) && !pending(moving);
    const [info, settings, hub, account, publish, update] = calls.some(pending)
      ? (await Promise.allSettled(calls)).map((r) => (r.status === 'fulfilled' ? r.value : undefined))
      : calls;
    if (update && !fresh.update) s.update = update;
    if (info) s.info = info;
    if (settings) {
      s.settings = settings;
      settingsRead = true;
    }
    s.theme = s.settings.theme === 'light' ? 'light' : 'dark';
    s.language = s.settings.language === 'ru' || s.settings.language === 'en' ? s.settings.language : '';
    if (hub && !fresh.hub) s.hub = hub;
    const accountFromBoot = account && !fresh.account;
    if (accountFromBoot) s.account = account;
    if (publish && !fresh.publish) s.publish = publish;
    applyTheme(s.theme);
    try {
      const move = pending(moving) ? await moving : moving;
      if (!fresh.move) applyMove(move);
    } catch {
      // no move to show
    }
    startLoad = loadLibraryWith(ask);
    timers.setTimeout(() => (startLoad = null), 0);
    if (accountFromBoot && signedIn()) loadSignedIn();
    adminPoll = timers.setInterval(() => {
      if (isAdmin()) loadAdminSummary();
    }, 60000);
    s.ready = true;
    if (atOnce) holdUntilPainted();
    syncLanguage();
  }

  // A page ready from its document's answers alone mounts its first screen
  // in the task that boots it, and WebKit paints that screen only once the
  // tasks queued before its frame have run. Answers and events that come in
  // the meantime (the first screen's own loads: the catalog, the streams)
  // would each redraw part of the screen first and hold that frame back by
  // tens of milliseconds; they are delivered right after it instead, in the
  // order they came. A window that paints nothing (hidden) gets them after a
  // second.
  let firstPaint = null;
  function holdUntilPainted() {
    if (typeof win?.requestAnimationFrame !== 'function' || typeof win.setTimeout !== 'function') return;
    let release;
    firstPaint = new Promise((resolve) => (release = resolve));
    let fallback = null;
    const open = () => {
      if (!firstPaint) return;
      firstPaint = null;
      timers.clearTimeout(fallback);
      release();
    };
    // The animation frame's callback runs before that frame is painted; a
    // task it queues, after.
    win.requestAnimationFrame(() => win.setTimeout(open, 0));
    fallback = timers.setTimeout(open, 1000);
  }

  // ----- update actions -----
  const updateOffered = () => !!s.update.version && s.update.phase !== 'idle' && s.update.phase !== 'off';
  function openUpdate() {
    s.updateError = '';
    s.updateOpen = true;
  }
  function postponeUpdate() {
    if (s.update.mandatory || s.update.phase === 'downloading' || s.update.phase === 'installing') return;
    s.updateOpen = false;
    s.updateLater = true;
  }
  async function installUpdateNow() {
    if (!facade) return;
    s.updateError = '';
    s.updateOpen = true;
    try {
      await facade.installUpdate();
    } catch (err) {
      s.updateError = errorCode(err);
    }
  }
  async function checkUpdateNow() {
    if (!facade || s.updateChecking) return;
    s.updateChecking = true;
    s.updateError = '';
    try {
      s.update = await facade.checkUpdate();
      s.updateLater = false;
    } catch (err) {
      s.updateError = toPageError(err).code;
    } finally {
      s.updateChecking = false;
    }
  }
  async function dismissUpdateNoteNow() {
    if (!facade) return;
    try {
      s.update = await facade.dismissUpdateNote();
    } catch {
      // the note stays
    }
  }

  // ----- small helpers -----
  function openLink(url) {
    if (!facade) return;
    Promise.resolve()
      .then(() => facade.openInBrowser(url))
      .catch(() => {});
  }
  async function copyToClipboard(text) {
    if (!facade) return false;
    return facade.copyText(text);
  }
  const mediaSrc = (path) => (!path || !facade ? '' : facade.mediaURL(path));

  // A loader now and every minute while the calling screen is shown.
  function pollMinute(loader) {
    loader();
    const id = timers.setInterval(loader, 60000);
    return () => timers.clearInterval(id);
  }
  function pollFeed(withAnnouncements) {
    return pollMinute(() => {
      loadFeed();
      if (withAnnouncements) loadAnnouncements();
    });
  }

  function stop() {
    if (adminPoll) timers.clearInterval(adminPoll);
    if (movePoll) timers.clearInterval(movePoll);
    siteArea.stopSite();
    facade?.stop?.();
  }

  const api = {
    state: s,
    get facade() {
      return facade;
    },
    // The page's timers: screens use them, so the test bench's fake clock drives them.
    timers,
    boot,
    stop,
    t,
    pageLanguage,
    ...texts,
    ...fmt,
    ...audit,
    errorCode,
    toPageError,
    canOpen,
    openPage,
    setTheme,
    applyTheme,
    chooseLanguage,
    storeSettings,
    changeSettings,
    checkHubNow,
    runAccount,
    runEmail,
    runNode,
    runRelease,
    runProject,
    runLibrary,
    runStreams,
    loadManaged,
    loadNodes,
    loadReleases,
    loadBackup,
    loadDevices,
    loadMyProjects,
    loadFeed,
    loadAnnouncements,
    loadAdminSummary,
    loadSignedIn,
    loadLibrary,
    loadVoteState,
    reloadProject,
    applyCatalog,
    applyMove,
    updateOffered,
    openUpdate,
    postponeUpdate,
    installUpdateNow,
    checkUpdateNow,
    dismissUpdateNoteNow,
    openLink,
    copyToClipboard,
    mediaSrc,
    pollMinute,
    pollFeed,
    // ---- streams, vote site and profile ----
    ...streamsArea,
    ...siteArea,
    ...profileArea,
    // ---- end of streams, vote site and profile ----
    ...library,
    ...consoles,
  };
  return api;
}
