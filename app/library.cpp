// The library front's life cycle: opening and closing the engine and its
// database, the access to the open engine, download grants, the engine's
// events, the library loop with its broadcasts, and the page codes.
#include <algorithm>
#include <utility>

#include "app/methods.h"
#include "app/service.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/hubclient/pageerror.h"
#include "pkg/jsonx/codec.h"

namespace app {

// ---- signals -------------------------------------------------------------------------

void wakeSignal::Send() {
  {
    // The flag is set under the mutex; otherwise a waiter could test it, miss the notification and
    // sleep on. Several sends before a wake-up merge into one.
    std::lock_guard l(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool wakeSignal::Take() {
  std::lock_guard l(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

// Returns true only when a signal was consumed; a time-out and a finished context both give false,
// so the caller checks the context itself.
bool wakeSignal::Wait(const base::Context& ctx, base::MonoTime until) {
  // The callback takes mu_ before notifying, so a cancellation cannot slip in between the waiter's
  // test and its sleep. It is registered while mu_ is free for the same reason.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock l(mu_);
    cv_.wait_until(l, until, [&] { return pending_ || ctx.Done(); });
    // Cancellation wins over a signal, which then stays pending.
    if (pending_ && !ctx.Done()) {
      pending_ = false;
      got = true;
    }
  }
  // Done after mu_ is released, since a callback already running may need that mutex to finish.
  // The callback must be gone before this object is.
  ctx.RemoveCallback(id);
  return got;
}

// One-way: nothing reopens the signal, so waiters that come late return at once.
void doneSignal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool doneSignal::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

// False means that the time ran out with the signal still open.
bool doneSignal::WaitFor(base::Duration d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

// True if the signal was closed, even when the context ended as well; false if only the context
// ended.
bool doneSignal::Wait(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool closed;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || ctx.Done(); });
    closed = closed_;
  }
  ctx.RemoveCallback(id);
  return closed;
}

void doneSignal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

// ---- page codes ------------------------------------------------------------------------

const base::Error errLibrary = base::NewError("library");

base::Error libraryErr(std::string code) { return base::MakeError<libraryError>(std::move(code)); }

namespace {

struct fixedCode {
  const base::Error* err;
  const char* code;
};

// Matched with base::Is, so a wrapped engine error still finds its code. The table is searched
// from the top and the first match wins.
const fixedCode kFixedCodes[] = {
    {&games::ErrAlreadyInstalled, "already_installed"},
    {&games::ErrBusy, "busy"},
    {&games::ErrNotInstalled, "not_installed"},
    {&games::ErrUpToDate, "up_to_date"},
    {&games::ErrNoLaunch, "no_launch"},
    {&games::ErrLaunchChanged, "launch_changed"},
    {&games::ErrLaunchCanceled, "launch_canceled"},
    {&games::ErrNotFound, "not_found"},
    {&games::ErrUnsafePath, "unsafe_path"},
    {&games::ErrInvalid, "invalid"},
    {&games::ErrGone, "gone"},
};

// The mapping itself; the answer may still have an empty text.
base::Error mapError(const base::Error& err) {
  if (!err) return {};
  // A problem goes first because its text already holds a code and possibly a detail, which a
  // fixed code would lose.
  if (const auto* p = base::As<games::Problem>(err)) return base::NewError(p->Error());
  for (const auto& f : kFixedCodes)
    if (base::Is(err, *f.err)) return base::NewError(f.code);
  // Library errors already carry their page code as text and pass unchanged.
  if (base::Is(err, errLibrary)) return err;
  return hubclient::LibError(err, account::Code(err));
}

// A page code has a code before any ": ".
bool hasCode(const std::string& text) { return !text.empty() && !text.starts_with(":"); }

}  // namespace

base::Error gameError(const base::Error& err) {
  base::Error out = mapError(err);
  if (out && !hasCode(out.Message())) return base::NewError("internal");
  return out;
}

// The original error is logged before "internal" replaces it, as the page's answer no longer tells
// the cause.
base::Error gameError(const base::Error& err, const base::Logger& log) {
  base::Error out = mapError(err);
  if (out && !hasCode(out.Message())) {
    log.Err("ошибка библиотеки без кода", {{"err", err}});
    return base::NewError("internal");
  }
  return out;
}

// Converts the settings' units to bytes: a limit of 500 KB becomes 512000, and a cache of 2 GB
// becomes 2147483648. The 64-bit factor keeps the second product from overflowing a 32-bit int.
games::Options libraryOptions(const settings::Settings& s) {
  games::Options o;
  o.Parallel = s.Parallel;
  o.SpeedLimit = s.SpeedLimitKB * 1024;
  o.Links = !s.CopyFiles;
  o.CacheDays = s.CacheDays;
  o.CacheMaxBytes = s.CacheMaxGB * (int64_t{1} << 30);
  return o;
}

// ---- life cycle -----------------------------------------------------------------------------

base::Error AppService::lib(std::shared_ptr<games::Library>* out) {
  // The caller gets a share in the engine, so the object outlives a switch or a stop that happens
  // meanwhile, though it may be closed by then.
  std::lock_guard l(library.mu);
  if (library.lib) {
    *out = library.lib;
    return {};
  }
  out->reset();
  // With no engine the stored problem is the error, so whoever clears library.lib should also see
  // to library.problem.
  return libraryErr(library.problem);
}

void AppService::kickLibrary() { library.kick.Send(); }

void AppService::applyLibraryOptions(const settings::Settings& s) {
  std::shared_ptr<games::Library> engine;
  // Nothing to do without an engine: openLibrary passes the options itself when one is opened.
  if (lib(&engine)) return;
  engine->SetOptions(libraryOptions(s));
}

// Opens an engine outside mu, as this may take long, and then installs it under mu. The stopped
// flag is therefore tested twice: first to avoid useless work, then because stopLibrary may have
// run in between.
base::Error AppService::openLibrary(const std::string& dir, const settings::Settings& s) {
  {
    std::lock_guard l(library.mu);
    if (library.stopped) return libraryErr("library_unavailable");
  }
  std::unique_ptr<games::Library> opened;
  base::Error e = games::Open(
      dir, library.db.get(), [this](const base::Context& ctx, games::DownloadPlan* out) { return downloadGrant(ctx, out); },
      std::make_shared<games::NodeDownloader>(*xfer), libraryOptions(s), &log,
      [this](const games::Event& ev) { onLibraryEvent(ev); }, &opened, hooks.engineEnv, hooks.engine);
  std::shared_ptr<games::Library> late, displaced;
  {
    std::lock_guard l(library.mu);
    if (e) {
      library.problem = "library_unavailable";
      return e;
    }
    if (library.stopped) {
      // stopLibrary ran while the engine opened: it is not kept.
      late = std::move(opened);
    } else {
      // One engine per library: one that is still open here is closed.
      displaced = std::move(library.lib);
      // Engine and problem change in one locked step, so lib() never sees a new engine with an old
      // problem.
      library.lib = std::move(opened);
      library.problem.clear();
    }
  }
  if (displaced) {
    log.Warn("прежний движок библиотеки закрыт: открыт новый", {{"dir", displaced->Root()}});
    // Closed only after mu is released: closing may wait for the engine's own work, which can call
    // back into this service.
    displaced->Close();
  }
  if (late) {
    late->Close();
    return libraryErr("library_unavailable");
  }
  return {};
}

// The order matters: the database comes first because settling an interrupted move reads it, and
// the move is settled before the engine opens because it decides which folder is the library.
void AppService::startLibrary(const settings::Settings& loaded) {
  // Drops a wake-up left from before the start.
  library.kick.Take();
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(dataDir + "/app.db", &db)) {
    log.Err("локальная база не открылась", {{"err", e}});
    std::lock_guard l(library.mu);
    library.problem = "library_unavailable";
    // Without a database library.db stays null, which the other methods test for.
    return;
  }
  if (base::Error e = db->uninstallsUnread())
    log.Warn("записи о незаконченных удалениях игр не прочитаны: такие игры не отмечены", {{"err", e}});
  library.db = std::move(db);
  // From here on s is used, not loaded: its LibraryDir may now be the other side of the
  // interrupted move.
  const settings::Settings s = recoverLibraryMove(loaded);
  if (s.LibraryDir.empty()) {
    std::lock_guard l(library.mu);
    library.problem = "library_not_set";
    return;
  }
  if (base::Error e = openLibrary(s.LibraryDir, s))
    log.Err("библиотека не открылась", {{"dir", s.LibraryDir}, {"err", e}});
}

// Shuts down in dependency order: move, engine, catalog refresh, database.
void AppService::stopLibrary() {
  std::shared_ptr<doneSignal> moving;
  {
    std::lock_guard l(library.mu);
    moving = library.moveDone;
  }
  // A running move opens an engine at its end and uses the database throughout, so taking the
  // engine before it finishes would miss the new one. It is waited for without mu, which the move
  // needs.
  if (moving) moving->Wait();
  std::shared_ptr<games::Library> engine;
  std::shared_ptr<doneSignal> refresh;
  {
    std::lock_guard l(library.mu);
    engine = std::move(library.lib);
    library.lib.reset();
    // Set in the same locked step that takes the engine: later openings are refused and
    // libraryLoop starts no further refresh.
    library.stopped = true;
    refresh = library.refreshDone;
  }
  if (engine) engine->Close();
  // A catalog refresh of the loop reads the database; it ends with the run
  // context, which is cancelled by now.
  if (refresh) refresh->Wait();
  // Last, when the users waited for above have ended.
  if (library.db)
    if (base::Error e = library.db->Close()) log.Err("база библиотеки не закрылась", {{"err", e}});
}

base::Error AppService::downloadGrant(const base::Context& ctx, games::DownloadPlan* out) {
  // While the session is still being restored a signed-out answer would be premature, so the grant
  // waits; a false result means that the context ended first.
  if (restoring.load() && !restored.Wait(ctx)) return ctx.Err();
  games::DownloadPlan plan;
  base::Error e = account->Do([&](const std::string& token) { return hub->Downloads(ctx, token, &plan); });
  if (!e) {
    *out = std::move(plan);
    return {};
  }
  // Both a missing session and a token refused by the hub become the one error that asks for a
  // sign-in; other failures pass through.
  if (account::Code(e) == "signed_out" || hubclient::IsUnauthorized(e)) return games::ErrSignIn;
  return e;
}

// Called by the engine, so notices and reports run on tasks of their own and do not hold it up.
// Each task has its own copy of the job. Every event ends with a kick, which leads to a broadcast.
void AppService::onLibraryEvent(const games::Event& ev) {
  switch (ev.Kind) {
    case games::EventKind::Done: {
      games::JobView a = ev.Job, b = ev.Job;
      spawn([this, a] { notifyJob(true, a); });
      spawn([this, b] { reportJob(b); });
      break;
    }
    case games::EventKind::Failed: {
      games::JobView a = ev.Job;
      spawn([this, a] { notifyJob(false, a); });
      break;
    }
    case games::EventKind::Progress:
    case games::EventKind::Queue:
    case games::EventKind::Games:
      break;
  }
  kickLibrary();
}

// Serves two rhythms with one wait: a kick brings a broadcast, and reaching next brings a catalog
// refresh.
void AppService::libraryLoop(const base::Context& ctx) {
  base::MonoTime next = std::chrono::steady_clock::now() + hooks.loopFirst;
  for (;;) {
    const bool kicked = library.kick.Wait(ctx, next);
    if (ctx.Done()) return;
    if (kicked) {
      broadcastLibrary();
      // Limits the broadcast rate: kicks that arrive during the rest stay pending as one and give
      // a single broadcast afterwards.
      if (ctx.WaitFor(hooks.loopRest)) return;
    }
    // The period is looked at after every wake-up, so that a steady stream
    // of progress signals does not hold the catalog refresh back.
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (now < next) continue;
    // Counted from now, not from the missed time, so a late wake-up causes no burst of refreshes.
    // A refresh skipped below waits a full period too.
    next = now + hooks.loopEvery;
    // The refresh runs on its own task, so that the broadcasts of job
    // progress go on while the hub answers; one refresh at a time.
    auto done = std::make_shared<doneSignal>();
    {
      std::lock_guard l(library.mu);
      // The test and the storing of refreshDone share one lock, so stopLibrary either finds this
      // refresh and waits for it, or has set stopped and prevents it.
      if (library.stopped || (library.refreshDone && !library.refreshDone->Closed())) continue;
      library.refreshDone = done;
    }
    spawn([this, ctx, done] {
      refreshCatalog(ctx);
      // Closed after the refresh whatever its outcome; otherwise the loop would start no other and
      // stopLibrary would wait forever.
      done->Close();
    });
  }
}

void AppService::refreshCatalog(const base::Context& ctx) {
  std::vector<games::Game> installed;
  // With no games installed, or the list unreadable, the hub is not asked.
  if (InstalledGames(&installed) || installed.empty()) return;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  std::vector<apitypes::CatalogProject> projects;
  base::Error e = loadCatalog(c, true, &projects);
  cancel();
  // A failure caused by shutdown is not logged.
  if (e && !ctx.Done()) log.Log(base::Level::Debug, "каталог не получен", {{"err", e}});
}

void AppService::broadcastLibrary() {
  if (!app.load()) return;
  const std::vector<games::JobView> jobs = Downloads();
  emit("library:jobs", jsonx::Encode(jobs));
  std::vector<games::Game> installed;
  // If the list cannot be read nothing is sent, since an empty list would look as if no games were
  // installed.
  if (!InstalledGames(&installed)) emit("library:games", jsonx::Encode(installed));
  // The tray gets the same snapshot as the page, so the two agree.
  updateTray(jobs);
}

// Resumes only the jobs that failed for want of a sign-in; other failures stay for the user to
// decide. A job may change after the snapshot, so a refused resume is dropped.
void AppService::resumeAfterSignIn() {
  std::shared_ptr<games::Library> engine;
  if (lib(&engine)) return;
  for (const games::JobView& j : engine->Jobs())
    if (j.state == games::JobState::Failed && j.problem == games::kSignIn) base::Drop(engine->Resume(j.id), "raced");
}

// A move is asked about first, because the engine is closed while it runs and Downloads then gives
// an empty list.
bool AppService::backgroundWork() {
  if (LibraryMove().Active) return true;
  for (const games::JobView& j : Downloads())
    if (games::Pending(j.state)) return true;
  return publishBusy();
}

std::vector<games::JobView> AppService::Downloads() {
  std::shared_ptr<games::Library> engine;
  // No engine gives an empty list and no error; the reason is in the problem that Library()
  // returns.
  if (lib(&engine)) return {};
  return engine->Jobs();
}

// Reads the database and not the engine, so the games stay listed while a move has the engine
// closed. A missing database counts as no games, and after an error the list is empty.
base::Error AppService::InstalledGames(std::vector<games::Game>* out) {
  out->clear();
  if (!library.db) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  std::vector<games::Game> gs;
  base::Error e = library.db->Games(ctx, &gs);
  cancel();
  if (e) return gameError(e, log);
  *out = std::move(gs);
  return {};
}

}  // namespace app

// ---- page methods ------------------------------------------------------------------------------


namespace app {

namespace {

// A failed call's text is never empty: the page would read nothing at all.
std::string libraryFailure(AppService& s, const base::Error& e) {
  // The last check before the page: it repeats the rule of hasCode for methods whose errors did
  // not pass through gameError.
  std::string text = e.Message();
  if (text.empty() || text.starts_with(":")) {
    s.logger().Err("ошибка библиотеки без кода", {{"err", text}});
    text = "internal";
  }
  return text;
}

}  // namespace

// Binds the names the page calls to the service's methods. Each entry gets libraryFailure, so a
// new method here should as well, or its failure could reach the page without a code.
void addLibraryMethods(std::vector<Method>& m) {
  m.push_back(PageMethod("Downloads", &AppService::Downloads, libraryFailure));
  m.push_back(PageMethod("InstalledGames", &AppService::InstalledGames, libraryFailure));
  m.push_back(PageMethod("Library", &AppService::Library, libraryFailure));
  m.push_back(PageMethod("LibraryChoices", &AppService::LibraryChoices, libraryFailure));
  m.push_back(PageMethod("PickLibraryDir", &AppService::PickLibraryDir, libraryFailure));
  m.push_back(PageMethod("SetLibraryDir", &AppService::SetLibraryDir, libraryFailure));
  m.push_back(PageMethod("LibraryMove", &AppService::LibraryMove, libraryFailure));
  m.push_back(PageMethod("PlanLibraryMove", &AppService::PlanLibraryMove, libraryFailure));
  m.push_back(PageMethod("MoveLibrary", &AppService::MoveLibrary, libraryFailure));
  m.push_back(PageMethod("CancelLibraryMove", &AppService::CancelLibraryMove, libraryFailure));
  m.push_back(PageMethod("RetryLibrary", &AppService::RetryLibrary, libraryFailure));
  m.push_back(PageMethod("ResetLibrary", &AppService::ResetLibrary, libraryFailure));
}

}  // namespace app
