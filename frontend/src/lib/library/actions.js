// The page actions of the library screens, the install dialog and the
// library part of the settings screen. They work on the page's state and
// reach the back end only through its facade.
import { installDefault, moveDefault, pageError } from '../defaults.js';
import { toPageError } from '../errors.js';
import { sameId, isId } from '../format.js';
import { refreshSignature } from './logic.js';

export function createLibraryActions({ s, facade, signedIn, applyCatalog, applyMove, loadLibrary, openPage, runLibrary, runMove, runLost }) {
  const f = () => facade();

  // ----- catalog and the project page -----
  let signature = '';

  async function fetchCatalog(force = false) {
    const sl = s.library.catalog;
    if (!f() || sl.loading) return;
    sl.loading = true;
    try {
      const r = await f().catalog(force);
      applyCatalog(r?.projects ?? []);
    } catch (err) {
      s.library.catalog.error = toPageError(err).code;
      s.library.catalog.loading = false;
    }
  }

  // Run after every new catalog: an open page whose project now lists
  // versions it lacks is read again, once per set of versions.
  function catalogChanged(projects) {
    const pg = s.library.page;
    if (!isId(pg.id) || !pg.data) return;
    const entry = (projects ?? []).find((p) => sameId(p?.id, pg.id));
    if (!entry) return;
    const sig = refreshSignature(entry, pg.data);
    if (!sig || sig === signature) return;
    signature = sig;
    refreshLibraryPage(pg.id);
  }

  async function refreshLibraryPage(id) {
    if (!f()) return;
    try {
      const data = await f().catalogPage(id);
      if (sameId(s.library.page.id, id)) s.library.page.data = data;
    } catch {
      // the page keeps what it shows
    }
  }

  function clearLibraryError() {
    s.library.error = pageError();
  }

  async function openLibraryProject(id) {
    s.library.page = { id, data: null, loading: true, error: '' };
    signature = '';
    clearLibraryError();
    if (!f()) return;
    try {
      const data = await f().catalogPage(id);
      if (sameId(s.library.page.id, id)) {
        s.library.page.data = data;
        s.library.page.error = '';
      }
    } catch (err) {
      if (sameId(s.library.page.id, id)) s.library.page.error = toPageError(err).code;
    } finally {
      if (sameId(s.library.page.id, id)) s.library.page.loading = false;
    }
  }

  function closeLibraryProject() {
    s.library.page = { id: 0, data: null, loading: false, error: '' };
    clearLibraryError();
  }

  // ----- runner actions (one at a time, failures in library.error) -----
  const run = (fn) => runLibrary(async (fc) => {
    await fn(fc);
  });
  const updateGameNow = (id) => run((fc) => fc.updateGame(id));
  const verifyGameNow = (id) => run((fc) => fc.verifyGame(id));
  // Whether an uninstall that failed stopped part-way is the engine's to
  // tell (the game's record says so): the games are read again before the
  // failure is shown, which then names the game it is about, so that the
  // stop is told once, with why, where the alert says it too.
  const uninstallGameNow = (id) =>
    runLibrary(async (fc) => {
      try {
        await fc.uninstallGame(id);
      } catch (err) {
        await loadLibrary();
        s.library.error = { ...toPageError(err), uninstall: id };
        return false;
      }
      await loadLibrary();
      return true;
    });
  async function playGameNow(id) {
    const ok = await run((fc) => fc.playGame(id));
    if (!ok && s.library.error.code === 'update_available') fetchCatalog(true);
    return ok;
  }
  const openGameFolderNow = (id) => run((fc) => fc.openGameFolder(id));
  const openLibraryFolderNow = () => run((fc) => fc.openLibraryFolder());
  const pauseJob = (id) => run((fc) => fc.pauseDownload(id));
  const resumeJob = (id) => run((fc) => fc.resumeDownload(id));
  async function cancelJob(id) {
    const ok = await run((fc) => fc.cancelDownload(id));
    await loadLibrary();
    return ok;
  }

  // ----- install dialog -----
  function openInstall(packageId) {
    s.install = { ...installDefault(), open: true, packageId };
    return advanceInstall();
  }
  function openReviewInstall(projectId, packageId) {
    s.install = { ...installDefault(), open: true, packageId, reviewProjectId: projectId };
    return advanceInstall();
  }
  function closeInstall() {
    s.install = installDefault();
  }

  async function advanceInstall() {
    const I = s.install;
    I.error = pageError();
    if (!signedIn()) {
      I.step = 'signin';
      return;
    }
    if (!f()) return;
    I.loading = true;
    try {
      const st = await f().library();
      s.library.state = st;
      if (st?.problem === 'library_moving') {
        I.error = { code: 'library_moving', detail: '' };
        return;
      }
      if (!st?.ready && st?.problem === 'library_unavailable' && (st.games ?? 0) > 0) {
        I.step = 'lost';
        return;
      }
      if (!st?.ready) {
        const choices = await f().libraryChoices();
        I.choices = choices;
        I.dir = choices[0]?.dir ?? '';
        I.step = 'folder';
        return;
      }
      if (isId(I.reviewProjectId)) {
        await f().installForReview(I.reviewProjectId, I.packageId);
        closeInstall();
        openPage('downloads');
        return;
      }
      I.step = 'plan';
      const plan = await f().planInstall(I.packageId, I.source);
      I.plan = plan;
    } catch (err) {
      I.error = toPageError(err);
      if (I.error.code === 'signed_out') I.step = 'signin';
    } finally {
      I.loading = false;
    }
  }

  async function pickInstallFolder() {
    const I = s.install;
    if (!f() || I.loading) return;
    try {
      const c = await f().pickLibraryDir();
      if (!c?.dir) return;
      I.choices = [c, ...I.choices.filter((x) => x.dir !== c.dir)];
      selectInstallFolder(c.dir);
    } catch (err) {
      I.error = toPageError(err);
    }
  }

  // Another folder chosen: what was said of the refused one goes with it.
  function selectInstallFolder(dir) {
    const I = s.install;
    if (I.loading) return;
    I.dir = dir;
    I.refused = '';
    I.error = pageError();
  }

  async function confirmInstallFolder() {
    const I = s.install;
    if (!f() || !I.dir || I.loading) return;
    I.loading = true;
    I.error = pageError();
    try {
      s.library.state = await f().setLibraryDir(I.dir);
      s.settings = await f().settings();
    } catch (err) {
      I.error = toPageError(err);
      // A folder that cannot hold a library (a file, a read-only drive) is no
      // choice. The error names it; no other folder is chosen in its place,
      // which would read as if that one had been refused.
      if (I.error.code === 'library_unavailable') {
        I.refused = I.dir;
        I.choices = I.choices.filter((c) => c.dir !== I.dir);
        I.dir = '';
      }
      I.loading = false;
      return;
    }
    I.loading = false;
    if (isId(I.packageId)) await advanceInstall();
    else closeInstall();
  }

  async function pickInstallSource() {
    const I = s.install;
    if (!f() || I.loading) return;
    let dir = '';
    try {
      dir = await f().pickClientFolder();
    } catch (err) {
      I.error = toPageError(err);
      return;
    }
    if (!dir) return;
    I.source = dir;
    await advanceInstall();
  }

  function clearInstallSource() {
    const I = s.install;
    if (I.loading) return;
    I.source = '';
    return advanceInstall();
  }

  async function startInstall() {
    const I = s.install;
    if (!f() || !I.plan || I.loading) return;
    I.loading = true;
    I.error = pageError();
    try {
      await f().install(I.packageId, I.source);
    } catch (err) {
      I.error = toPageError(err);
      I.loading = false;
      return;
    }
    closeInstall();
    openPage('downloads');
  }

  async function retryFromInstall() {
    const I = s.install;
    if (I.loading) return;
    I.loading = true;
    const ok = await retryLibraryNow();
    I.loading = false;
    if (ok) await advanceInstall();
    else I.error = { ...s.library.lostError };
  }

  // The settings screen's folder choice: the dialog at its folder step,
  // with no package waiting.
  async function chooseLibraryFolder() {
    if (!f()) return;
    s.install = { ...installDefault(), open: true, step: 'folder', loading: true };
    const I = s.install;
    try {
      const choices = await f().libraryChoices();
      I.choices = choices;
      I.dir = choices[0]?.dir ?? '';
    } catch (err) {
      I.error = toPageError(err);
    } finally {
      I.loading = false;
    }
  }

  // ----- move, retry, reset and the cache -----
  async function loadCacheInfo() {
    if (!f()) return;
    try {
      s.library.cache = await f().cacheInfo();
    } catch {
      s.library.cache = null;
    }
  }

  async function afterMove() {
    await loadLibrary();
    if (s.library.state?.ready) loadCacheInfo();
    try {
      s.settings = await f().settings();
    } catch {
      // the page keeps its record
    }
  }

  async function planMove() {
    if (s.library.move.active) return;
    await runMove(async (fc) => {
      const c = await fc.pickLibraryDir();
      if (!c?.dir) return;
      s.library.movePlan = null;
      s.library.move = moveDefault();
      s.library.movePlan = await fc.planLibraryMove(c.dir);
    });
  }

  async function startMove() {
    const plan = s.library.movePlan;
    if (!plan) return;
    await runMove(async (fc) => {
      applyMove(await fc.moveLibrary(plan.dir));
      s.library.movePlan = null;
      await loadLibrary();
    });
  }

  async function cancelMove() {
    if (!f()) return;
    try {
      applyMove(await f().cancelLibraryMove());
    } catch {
      // the move goes on; its events tell the rest
    }
  }

  function closeMove() {
    s.library.movePlan = null;
    s.library.moveError = pageError();
    if (!s.library.move.active) s.library.move = moveDefault();
  }

  function retryLibraryNow() {
    return runLost(async (fc) => {
      s.library.resetDone = false;
      try {
        s.library.state = await fc.retryLibrary();
      } catch (err) {
        await loadLibrary();
        throw err;
      }
      s.library.reset = null;
      await afterMove();
    });
  }

  async function pickResetFolder() {
    await runLost(async (fc) => {
      s.library.resetDone = false;
      const c = await fc.pickLibraryDir();
      if (c?.dir) s.library.reset = c;
    });
  }

  async function resetLibraryNow() {
    const choice = s.library.reset;
    if (!choice) return;
    await runLost(async (fc) => {
      try {
        s.library.state = await fc.resetLibrary(choice.dir);
        s.library.reset = null;
        s.library.resetDone = true;
      } catch (err) {
        s.library.lostError = toPageError(err);
        if (s.library.lostError.code === 'library_back') s.library.reset = null;
      }
      await afterMove();
    });
  }

  function closeReset() {
    s.library.reset = null;
    s.library.resetDone = false;
    s.library.lostError = pageError();
  }

  async function clearCacheNow() {
    const freed = await runLibrary((fc) => fc.clearCache(), { result: true });
    await loadCacheInfo();
    return freed;
  }

  return {
    fetchCatalog,
    catalogChanged,
    refreshLibraryPage,
    openLibraryProject,
    closeLibraryProject,
    clearLibraryError,
    updateGameNow,
    verifyGameNow,
    uninstallGameNow,
    playGameNow,
    openGameFolderNow,
    openLibraryFolderNow,
    pauseJob,
    resumeJob,
    cancelJob,
    openInstall,
    openReviewInstall,
    closeInstall,
    advanceInstall,
    pickInstallFolder,
    selectInstallFolder,
    confirmInstallFolder,
    pickInstallSource,
    clearInstallSource,
    startInstall,
    retryFromInstall,
    chooseLibraryFolder,
    loadCacheInfo,
    afterMove,
    planMove,
    startMove,
    cancelMove,
    closeMove,
    retryLibraryNow,
    pickResetFolder,
    resetLibraryNow,
    closeReset,
    clearCacheNow,
  };
}
