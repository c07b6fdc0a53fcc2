/*
 * Keeps a queue of game jobs and runs them one at a time against a shared file cache. Open loads
 * the stored jobs and starts a background loop, which first sorts out leftover downloads, then
 * wakes due retries, reports progress and tidies the cache. schedule() starts a queued job on its
 * own thread, and finished() decides from the result and the stop request whether it is done,
 * paused, queued, retried or failed, then starts the next. The job list and the running job are
 * guarded by mu_, and events are delivered only after that lock is released, so a handler may call
 * back into Jobs() or Pause().
 */
#include "client/games/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "client/games/runner.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/base/strings.h"
#include "pkg/diskspace/diskspace.h"
#include "platform/fs/fs.h"

namespace games {

namespace {

// Counts repeats after the first run, so a job that keeps failing runs 41 times before it becomes
// Failed. Resume sets the count back to zero.
constexpr int kMaxTries = 40;
// finished() stores a state while holding mu_, so this bounds how long a slow database can hold up
// the other callers.
const base::Duration kStoreLimit = std::chrono::seconds(10);
const base::Duration kTempAge = std::chrono::hours(24 * 14);

// Out-of-range settings are pulled to the nearest limit instead of being refused: Parallel 0
// becomes 1 and 100 becomes 16, and negative limits become 0.
Options clamp(Options o) {
  o.Parallel = std::clamp<int64_t>(o.Parallel, 1, 16);
  if (o.SpeedLimit < 0) o.SpeedLimit = 0;
  o.CacheDays = std::clamp<int64_t>(o.CacheDays, 0, 3650);
  if (o.CacheMaxBytes < 0) o.CacheMaxBytes = 0;
  return o;
}

}  // namespace

// An empty folder is accepted and leaves *out empty. On an error *out is empty too, so the caller
// must look at the returned error to tell the two apart.
base::Error checkSource(const std::string& folder, std::string* out) {
  out->clear();
  if (folder.empty()) return {};
  std::string abs = folder;
  if (abs.front() != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return base::Errorf("%w: папка с клиентом", ErrInvalid);
    abs = std::string(buf) + "/" + abs;
  }
  abs = base::CleanPath(abs);
  struct stat st;
  // stat follows links, so a link that leads to a directory is accepted.
  if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("%w: папка с клиентом не найдена", ErrInvalid);
  *out = abs;
  return {};
}

// ---- helpers --------------------------------------------------------------------

std::string label(std::string_view text, size_t n) {
  // The limit n counts decoded characters, not bytes, so a multibyte letter is never cut in half.
  text = base::TrimSpace(text);
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    runes.push_back(base::DecodeRune(text, i, &w));
    i += w;
  }
  const size_t b = 0, e = runes.size();
  std::string out;
  size_t kept = 0;
  for (size_t i = b; i < e && kept < n; ++i) {
    char32_t r = runes[i];
    // Control characters are dropped without using up the limit: with n = 3, "a", tab, "bcd" gives
    // "abc".
    if (r < 0x20 || r == 0x7F) continue;
    base::AppendRune(out, r);
    ++kept;
  }
  return out;
}

// Compares the spelling only, ignoring case, and never touches the disk. It therefore works for
// folders that do not exist, but two paths joined by a link count as different.
bool sameDir(const std::string& a, const std::string& b) {
  return base::ToLower(base::CleanPath(a)) == base::ToLower(base::CleanPath(b));
}

// Deletes by name relative to an opened parent directory, so the parent that was checked is the
// one worked in, even if its path is renamed meanwhile.
base::Error removeTree(const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  const std::string parent = base::DirName(clean);
  const std::string name = clean.substr(clean.find_last_of('/') + 1);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) {
    // With no parent there is nothing to delete, which counts as success.
    if (errno == ENOENT) return {};
    // Both codes are tested because a link opened with O_DIRECTORY and O_NOFOLLOW together may be
    // reported as either one.
    if (errno == ELOOP || errno == ENOTDIR)
      return base::Errorf("%w: %s — ссылка на другую папку", ErrUnsafePath, parent);
    return base::PathErr("open", parent, errno);
  }
  base::Error err = base::RemoveTree(pfd, name, clean);
  ::close(pfd);
  return err;
}

// ---- opening and closing ------------------------------------------------------------

Env::Env()
    : now([] { return std::chrono::system_clock::now(); }),
      start(startProgram),
      usage([](const std::string& path, uint64_t* free, uint64_t* total) {
        diskspace::Usage u;
        // On failure the outputs are left unwritten, so callers must check the error before using
        // the numbers.
        if (base::Error e = diskspace::Of(path, &u)) return e;
        *free = u.Free;
        *total = u.Total;
        return base::Error();
      }),
      flushDisk(platform::fs::SyncVolume),
      flushCache(platform::fs::SyncVolume) {}

base::Error Open(const std::string& root, DB* db, Grants grants,
                 std::shared_ptr<Downloader> downloader, const Options& opts,
                 const base::Logger* log, std::function<void(const Event&)> onEvent,
                 std::unique_ptr<Library>* out, const Env& env, const TestHooks& hooks) {
  if (!db || !grants || !downloader)
    return base::NewError("библиотека: не заданы база, пропуска или загрузчик");
  // These functions are later called without a check, so an Env with a cleared member is refused
  // here.
  if (!env.now || !env.start || !env.usage || !env.flushDisk || !env.flushCache)
    return base::NewError("библиотека: окружение задано не целиком");
  std::string abs = root;
  if (abs.empty()) return base::Errorf("%w: папка библиотеки не задана", ErrInvalid);
  if (abs.front() != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return base::Errorf("%w: папка библиотеки не задана", ErrInvalid);
    abs = std::string(buf) + "/" + abs;
  }
  abs = base::CleanPath(abs);
  std::unique_ptr<Library> lib(new Library());
  // Library derives from both structs, so these assignments fill its inherited members. They must
  // come before the loop starts, since its thread reads them.
  static_cast<Env&>(*lib) = env;
  static_cast<TestHooks&>(*lib) = hooks;
  lib->root_ = abs;
  lib->gamesDir_ = base::JoinPath(abs, kGamesDir);
  if (base::Error e = base::MkdirAll(lib->gamesDir_, platform::fs::kFolderMode))
    return base::Errorf("папка библиотеки: %w", e);
  if (base::Error e = OpenCache(base::JoinPath(abs, kCacheDir), db, &lib->cache_)) return e;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  lib->ctx_ = ctx;
  lib->cancel_ = cancel;
  // The probe needs the temporary folder of the cache, so it follows OpenCache.
  lib->hardLinks_ = canLink(lib->cache_->tmpDir());
  lib->db_ = db;
  lib->grants_ = std::move(grants);
  lib->downloader_ = std::move(downloader);
  if (log) lib->log_ = *log;
  lib->onEvent_ = std::move(onEvent);
  // options() dereferences opts_ unchecked, so a first set must be in place before any thread
  // starts.
  lib->SetOptions(opts);
  // One engine per library: no job of another one is writing these.
  lib->cache_->DropLeftovers();

  std::vector<job> saved;
  if (base::Error e = db->jobs(ctx, &saved)) {
    cancel();
    return e;
  }
  for (const job& j : saved) {
    Game g;
    // A job whose game cannot be read is left out of the queue, and the other jobs still load.
    if (db->Game(ctx, j.GameID, &g)) continue;
    auto a = std::make_shared<Library::active>();
    a->j = j;
    a->game = g;
    // The database knows queued, paused and failed only.
    a->state = j.State;
    if (j.State == JobState::Failed) {
      a->hasProblem = true;
      // The text was written by finished() from Problem::Error(), so the two formats must stay in
      // step.
      a->problem = parseProblem(j.Error);
    }
    lib->jobs_.push_back(std::move(a));
  }
  // The loop gets a plain pointer, which stays valid when the unique_ptr is moved to the caller.
  // Close() joins the thread before the object goes away.
  Library* l = lib.get();
  l->wg_.Go([l] { l->loop(); });
  {
    std::lock_guard<std::mutex> g(l->mu_);
    l->schedule();
  }
  *out = std::move(lib);
  return {};
}

Library::~Library() { Close(); }

// The order matters: closed_ stops schedule() from adding threads, the cancel ends the running
// ones, and only then is it sound to wait. It must not be called from an event handler, which runs
// on one of the awaited threads.
void Library::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  if (cancel_) cancel_();
  wg_.Wait();
}

// The options are replaced as a whole set, so a reader gets either the old or the new one, never a
// mixture. The speed limit is also passed on at once.
void Library::SetOptions(const Options& o) {
  auto c = std::make_shared<const Options>(clamp(o));
  {
    std::lock_guard<std::mutex> l(optsMu_);
    opts_ = c;
  }
  limit_.setRate(c->SpeedLimit);
}

Options Library::options() const {
  std::lock_guard<std::mutex> l(optsMu_);
  return *opts_;
}

int64_t Library::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

void Library::deliver(const events& ev) {
  if (!onEvent_) return;
  for (const Event& e : ev) onEvent_(e);
}

// ---- the loop -----------------------------------------------------------------------

void Library::loop() {
  // Downloads that finished before a crash wait in the temporary folder; a
  // job that is gone since would leave them there for good. Hashing them can
  // take long, so it is done here rather than in Open, and before the first
  // job runs.
  cache_->AdoptTemp(ctx_);
  if (afterAdopting) afterAdopting();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Until this is set schedule() does nothing, which keeps jobs away from the temporary files
    // while they are being adopted.
    adopted_ = true;
    doneCv_.notify_all();
    schedule();
  }
  // Maintenance uses the steady clock, so a change of the system time neither skips nor repeats
  // it.
  auto nextMaint = std::chrono::steady_clock::now() + maintainFirst;
  while (!ctx_.WaitFor(tick)) {
    if (std::chrono::steady_clock::now() >= nextMaint) {
      maintain();
      nextMaint = std::chrono::steady_clock::now() + maintainEvery;
    }
    events ev;
    {
      std::lock_guard<std::mutex> l(mu_);
      const base::WallTime t = now();
      if (running_ && running_->track) {
        auto& s = running_->samples;
        // Samples older than six seconds are dropped, which makes the speed a recent average. One
        // sample always stays as the base for the next.
        s.push_back({t, running_->track->network.load()});
        while (s.size() > 1 && t - s.front().at > std::chrono::seconds(6)) s.erase(s.begin());
        ev.push_back({EventKind::Progress, view(*running_, t)});
      }
      bool woke = false;
      for (auto& a : jobs_)
        if (a->state == JobState::Waiting && a->retryAt <= t) {
          // Nothing is stored here because Waiting exists only in memory.
          a->state = JobState::Queued;
          woke = true;
        }
      if (woke) {
        schedule();
        ev.push_back({EventKind::Queue, {}});
      }
    }
    deliver(ev);
  }
}

bool Library::idle() {
  std::lock_guard<std::mutex> l(mu_);
  return jobs_.empty();
}

void Library::maintain() {
  // The lock is taken before the idle check, so whoever else holds cacheRule_ cannot overlap with
  // the cleaning.
  std::lock_guard<std::mutex> rule(cacheRule_);
  // Paused, failed and waiting jobs also count as present, so the cache is cleaned only when the
  // list is empty.
  if (!idle()) return;
  if (beforeCacheWork) beforeCacheWork();
  const Options o = options();
  int64_t freed = 0;
  base::Error err = cache_->Clean(ctx_, std::chrono::hours(24) * o.CacheDays, o.CacheMaxBytes, &freed);
  // An error caused by closing the library is expected and not logged.
  if (err && !ctx_.Err()) log_.Warn("уборка кэша не удалась", {{"err", err}});
  if (freed > 0) log_.Info("кэш убран", {{"freed_bytes", freed}});
  cache_->CleanTemp(kTempAge);
}

// ---- running jobs ---------------------------------------------------------------------

void Library::schedule() {
  // The caller must hold mu_. Calling this when nothing can start is harmless, so it is called
  // after every change that might free a place. The first Queued job in list order wins.
  if (running_ || closed_ || !adopted_) return;
  for (auto& a : jobs_) {
    if (a->state != JobState::Queued) continue;
    // The job context is a child of ctx_, so Close() stops it along with everything else, while
    // a->cancel stops this job alone.
    auto [jctx, jcancel] = base::WithCancel(ctx_);
    a->cancel = jcancel;
    a->done = std::make_shared<bool>(false);
    a->state = JobState::Running;
    a->stop = active::Stop::None;
    a->track = std::make_shared<tracker>();
    a->hasProblem = false;
    a->problem = {};
    // Old samples belong to the previous tracker's counter and would give a wrong, even negative,
    // speed.
    a->samples.clear();
    running_ = a;
    // The thread works on its own copies of the job and game, so it needs no lock to read them.
    // Holding a keeps the entry alive even after it leaves the list.
    wg_.Go([this, a, jctx = jctx, j = a->j, g = a->game, t = a->track] {
      runner r(*this, j, g, t);
      base::Error err = diagnose(r.run(jctx));
      finished(a, err);
    });
    return;
  }
}

void Library::storeState(int64_t jobID, JobState state, const std::string& errText) {
  // A background context is used because ctx_ may already be cancelled by Close(), and a pause
  // should still be recorded then.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStoreLimit);
  if (base::Error e = db_->setJobState(ctx, jobID, state, errText))
    log_.Warn("состояние задачи не записано", {{"job", jobID}, {"err", e}});
  cancel();
}

void Library::finished(const std::shared_ptr<active>& a, base::Error err) {
  events ev;
  {
    std::lock_guard<std::mutex> l(mu_);
    running_.reset();
    const base::WallTime t = now();
    // Moving the count instead of copying it keeps view() from adding it twice: 300 earlier plus
    // 200 now becomes 500 plus 0.
    a->downloaded += a->track->network.exchange(0);
    // Success is tested first, so a job that completed before noticing a stop request is still
    // reported as done. A halted job is left untouched in state Running, which schedule() skips,
    // until the waiting halt() removes it.
    if (!err) {
      jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), a), jobs_.end());
      JobView v = view(*a, t);
      v.state = JobState::Done;
      ev.push_back({EventKind::Done, v});
      ev.push_back({EventKind::Games, {}});
      log_.Info("задача выполнена", {{"kind", jsonx::TextOf(a->j.Kind)},
                                      {"game", a->game.ID},
                                      {"project", a->game.ProjectName},
                                      {"version", a->j.VersionNumber}});
    } else if (a->stop == active::Stop::Halt) {
    } else if (a->stop == active::Stop::Pause) {
      a->state = JobState::Paused;
      storeState(a->j.ID, JobState::Paused, "");
    } else if (closed_ || ctx_.Err()) {
      // The stored state is not changed, so the job is loaded again at the next Open.
      a->state = JobState::Queued;
    } else if (retryable(err) && a->tries < kMaxTries) {
      a->tries++;
      a->state = JobState::Waiting;
      a->hasProblem = true;
      a->problem = *base::As<Problem>(err);
      a->retryAt = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(waitPause);
      log_.Warn("задача будет повторена", {{"job", a->j.ID},
                                           {"problem", a->problem.Code},
                                           {"detail", a->problem.Detail},
                                           {"try", a->tries}});
    } else {
      const Problem* p = base::As<Problem>(err);
      // An error that carries no Problem is wrapped as an internal one, so a failed job always has
      // a code to show.
      a->problem = p ? *p : Problem(std::string(kInternal), err.Message());
      a->hasProblem = true;
      a->state = JobState::Failed;
      storeState(a->j.ID, JobState::Failed, a->problem.Error());
      ev.push_back({EventKind::Failed, view(*a, t)});
      log_.Err("задача не удалась", {{"job", a->j.ID},
                                     {"kind", jsonx::TextOf(a->j.Kind)},
                                     {"problem", a->problem.Code},
                                     {"detail", a->problem.Detail}});
    }
    // The flag is set before the wake-up and under mu_, so halt() cannot miss it. halt() holds its
    // own pointer to the flag, which is why a->done can be dropped here.
    if (a->done) *a->done = true;
    a->cancel = nullptr;
    a->done.reset();
    doneCv_.notify_all();
    schedule();
  }
  ev.push_back({EventKind::Queue, {}});
  deliver(ev);
}

// The caller must hold mu_, which guards the fields of the entry. The tracker counters are atomic
// because the job thread changes them meanwhile.
JobView Library::view(const active& a, base::WallTime t) const {
  JobView v;
  v.id = a.j.ID;
  v.gameId = a.game.ID;
  v.packageId = a.game.PackageID;
  v.projectId = a.game.ProjectID;
  v.projectName = a.game.ProjectName;
  v.title = a.game.Title;
  v.kind = a.j.Kind;
  v.state = a.state;
  v.versionNumber = a.j.VersionNumber;
  if (a.hasProblem && (a.state == JobState::Failed || a.state == JobState::Waiting)) {
    v.problem = a.problem.Code;
    v.detail = a.problem.Detail;
  }
  if (a.state == JobState::Waiting) {
    const double secs = std::chrono::duration<double>(a.retryAt - t).count();
    // Fractions are cut off, so 12.9 seconds shows as 12, and a moment already past shows as 0.
    v.retryInSec = secs > 0 ? static_cast<int64_t>(secs) : 0;
  }
  v.downloadedBytes = a.downloaded + (a.track ? a.track->network.load() : 0);
  if (a.track && (a.state == JobState::Running || a.state == JobState::Paused)) {
    v.phase = a.track->phase();
    v.files = a.track->files.load();
    v.filesTotal = a.track->filesTotal.load();
    v.bytesTotal = a.track->bytesTotal.load();
    // Capping at the total keeps the remaining amount, and so the estimate below, from going
    // negative.
    v.bytes = std::min(a.track->bytes.load(), v.bytesTotal);
    v.reusedBytes = a.track->reused.load();
    v.warning = a.track->warning.load();
  }
  // Speed is the growth between the oldest and newest sample: 12,000,000 bytes over 6 seconds
  // gives 2,000,000 per second, and 30,000,000 bytes left then gives 15 seconds.
  if (a.state == JobState::Running && a.samples.size() >= 2) {
    const double secs =
        std::chrono::duration<double>(a.samples.back().at - a.samples.front().at).count();
    if (secs > 0)
      v.speed = static_cast<int64_t>(
          static_cast<double>(a.samples.back().bytes - a.samples.front().bytes) / secs);
    if (v.phase == Phase::Downloading && v.speed > 0) v.etaSec = (v.bytesTotal - v.bytes) / v.speed;
  }
  if (a.state == JobState::Running && v.phase == Phase::Downloading)
    v.nodes = a.track->serving(std::chrono::seconds(3));
  return v;
}

std::vector<JobView> Library::Jobs() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<JobView> out;
  const base::WallTime t = now();
  for (const auto& a : jobs_) out.push_back(view(*a, t));
  return out;
}

// The caller must hold mu_. The returned pointer stays valid after unlocking, but the job may by
// then have left the list.
std::shared_ptr<Library::active> Library::findJob(int64_t id) {
  for (auto& a : jobs_)
    if (a->j.ID == id) return a;
  return nullptr;
}

base::Error Library::Pause(int64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto a = findJob(id);
    if (!a) return ErrNotFound;
    if (a->state == JobState::Running) {
      // A running job is only asked to stop here. It stays Running until its thread ends and
      // finished() marks and stores the pause.
      a->stop = active::Stop::Pause;
      if (a->cancel) a->cancel();
    } else if (a->state != JobState::Paused) {
      a->state = JobState::Paused;
      if (base::Error e = db_->setJobState(ctx_, a->j.ID, JobState::Paused, ""))
        log_.Warn("состояние задачи не записано", {{"job", a->j.ID}, {"err", e}});
    }
  }
  deliver({{EventKind::Queue, {}}});
  return {};
}

base::Error Library::Resume(int64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto a = findJob(id);
    if (!a) return ErrNotFound;
    if (a->state == JobState::Paused || a->state == JobState::Failed || a->state == JobState::Waiting) {
      a->state = JobState::Queued;
      a->hasProblem = false;
      a->problem = {};
      // A manual resume grants the full number of retries again. Waiting jobs are accepted too,
      // which skips the rest of their pause.
      a->tries = 0;
      if (base::Error e = db_->setJobState(ctx_, a->j.ID, JobState::Queued, ""))
        log_.Warn("состояние задачи не записано", {{"job", a->j.ID}, {"err", e}});
      schedule();
    }
  }
  deliver({{EventKind::Queue, {}}});
  return {};
}

// Takes a job out of the list and waits for its thread to end. A jobID of 0 matches any job of the
// game. The result is null when nothing matched, with *stopped still true. A job must not call
// this on itself, as it would wait forever.
std::shared_ptr<Library::active> Library::halt(int64_t gameID, int64_t jobID, bool force,
                                               bool* stopped) {
  std::unique_lock<std::mutex> l(mu_);
  std::shared_ptr<active> a;
  for (auto& x : jobs_)
    if (x->j.GameID == gameID && (jobID == 0 || x->j.ID == jobID)) a = x;
  *stopped = true;
  if (!a) return nullptr;
  if (a->state == JobState::Running) {
    // Without force, a job in the installing phase is left running and *stopped tells the caller
    // so.
    if (!force && a->track && a->track->phase() == Phase::Installing) {
      *stopped = false;
      return a;
    }
    a->stop = active::Stop::Halt;
    // The flag is copied first because finished() clears a->done. The wait releases mu_, which
    // finished() needs in order to set the flag.
    auto done = a->done;
    if (a->cancel) a->cancel();
    if (done) doneCv_.wait(l, [&] { return *done; });
  }
  // If the job succeeded while being stopped, finished() has already removed it and this does
  // nothing.
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), a), jobs_.end());
  schedule();
  return a;
}

base::Error Library::Cancel(const base::Context& ctx, int64_t id) {
  std::shared_ptr<active> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    a = findJob(id);
  }
  if (!a) return ErrNotFound;
  switch (a->j.Kind) {
    case JobKind::Install:
      // The unfinished game goes as a whole.
      return Uninstall(ctx, a->game.ID);
    case JobKind::Update:
    case JobKind::Verify:
      break;
  }
  if (beforeHalt) beforeHalt(id);
  // Only this job: it may have ended meanwhile, and the game may have
  // another one by now.
  bool stopped = false;
  const bool found = halt(a->game.ID, id, false, &stopped) != nullptr;
  // Busy is tested before absence because halt() returns the job in that case as well.
  if (!stopped) return ErrBusy;
  if (!found) return ErrNotFound;
  // The row is deleted only after the job's thread has ended and the entry has left the list, so
  // nothing still works on it.
  base::Error err = db_->run(ctx, [&](Conn& c) { return c.Exec("DELETE FROM jobs WHERE id = ?", {id}); });
  if (err) return base::Errorf("снятие задачи с очереди: %w", err);
  deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
  return {};
}

}  // namespace games
