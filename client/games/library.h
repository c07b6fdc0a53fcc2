// The library engine: one open game library (its folder "games", its blob
// cache "cache" and the database rows that describe them), the queue of its
// jobs (install, update and verify of one game each) with at most one job
// running at a time, automatic retries, progress sampling, cache upkeep, and
// the operations that change what the library holds or start a game.
//
// Threads: the callers; one loop thread (a 500 ms tick: progress, retries;
// cache upkeep 60 s after opening and then 6 hours after the previous one,
// only while the engine holds no job at all); at most one job thread, which
// runs up to 16 download workers during its download step. Events reach the
// owner's callback on the thread that caused them, never under the engine's
// lock, in the order of the changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/games/cache.h"
#include "client/games/db.h"
#include "client/games/problems.h"
#include "client/games/paths.h"
#include "client/games/progress.h"
#include "client/transfer/transfer.h"
#include "pkg/apitypes/storage.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "pkg/jsonx/record.h"
#include "pkg/manifest/manifest.h"

namespace games {

// The engine's tunables.
struct Options {
  int64_t Parallel = 4;       // download workers of the running job, 1 to 16
  int64_t SpeedLimit = 0;     // bytes per second over all workers, 0 = unlimited
  bool Links = true;          // files may be hard links to cached blobs
  int64_t CacheDays = 0;      // drop cached blobs unused this many days, 0 = no age limit
  int64_t CacheMaxBytes = 0;  // trim the cache to this size, 0 = no size limit
};

using DownloadPlan = apitypes::DownloadPlan;

// The download-grant source. It fails with (an error wrapping) ErrSignIn when
// there is no usable session.
using Grants = std::function<base::Error(const base::Context& ctx, DownloadPlan* out)>;

// Fetches one blob from the nodes into the file dest.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Error DownloadWatched(const base::Context& ctx,
                                      const std::vector<apitypes::NodeAddr>& nodes,
                                      const std::string& grant, const std::string& sha256,
                                      int64_t size, const std::string& dest,
                                      const transfer::Watch& watch, transfer::Downloaded* out) = 0;
};

// The node client as a Downloader.
class NodeDownloader : public Downloader {
 public:
  explicit NodeDownloader(transfer::Client c) : c_(std::move(c)) {}
  base::Error DownloadWatched(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                              const std::string& grant, const std::string& sha256, int64_t size,
                              const std::string& dest, const transfer::Watch& watch,
                              transfer::Downloaded* out) override {
    return c_.DownloadWatched(ctx, nodes, grant, sha256, size, dest, watch, out);
  }

 private:
  transfer::Client c_;
};

// What the page and the tray see of a job.
struct JobView {
  int64_t id = 0;
  int64_t gameId = 0;
  int64_t packageId = 0;
  int64_t projectId = 0;
  std::string projectName;
  std::string title;
  JobKind kind = JobKind::Install;
  JobState state = JobState::Queued;  // Done in the view of the event "done"
  int64_t versionNumber = 0;
  Phase phase = Phase::None;
  int64_t files = 0;
  int64_t filesTotal = 0;
  int64_t bytes = 0;
  int64_t bytesTotal = 0;
  int64_t speed = 0;
  int64_t etaSec = 0;
  int64_t downloadedBytes = 0;
  int64_t reusedBytes = 0;
  std::vector<std::string> nodes;
  std::string problem;
  std::string detail;
  int64_t retryInSec = 0;
  JobWarning warning = JobWarning::None;  // same condition as "phase"; left out when none
};
JSONX_RECORD(JobView, JSONX_F(id, "id"), JSONX_F(gameId, "gameId"), JSONX_F(packageId, "packageId"),
             JSONX_F(projectId, "projectId"), JSONX_F(projectName, "projectName"),
             JSONX_F(title, "title"), JSONX_F(kind, "kind"), JSONX_F(state, "state"),
             JSONX_F(versionNumber, "versionNumber"), JSONX_F(phase, "phase"),
             JSONX_F(files, "files"), JSONX_F(filesTotal, "filesTotal"), JSONX_F(bytes, "bytes"),
             JSONX_F(bytesTotal, "bytesTotal"), JSONX_F(speed, "speed"),
             JSONX_F(etaSec, "etaSec"), JSONX_F(downloadedBytes, "downloadedBytes"),
             JSONX_F(reusedBytes, "reusedBytes"), JSONX_F(nodes, "nodes"),
             JSONX_F(problem, "problem"), JSONX_F(detail, "detail"),
             JSONX_F(retryInSec, "retryInSec"), JSONX_OPT(warning, "warning"));

// True while a job still has work ahead of it without the user: queued,
// running or waiting for its retry.
inline bool Pending(JobState s) {
  switch (s) {
    case JobState::Queued:
    case JobState::Running:
    case JobState::Waiting:
      return true;
    case JobState::Paused:
    case JobState::Failed:
    case JobState::Done:
      return false;
  }
  return false;
}

// What the engine reports: progress of the running job, a changed job list,
// a job failed for good, a job done, a changed set of games.
enum class EventKind { Progress, Queue, Failed, Done, Games };
JSONX_ENUM(EventKind, {EventKind::Progress, "progress"}, {EventKind::Queue, "queue"}, {EventKind::Failed, "failed"},
           {EventKind::Done, "done"}, {EventKind::Games, "games"});

struct Event {
  EventKind Kind = EventKind::Queue;
  JobView Job;  // empty for Queue and Games
};

// What a job installs.
struct Target {
  int64_t VersionID = 0;
  int64_t VersionNumber = 0;
  std::string ManifestID;
  std::string Manifest;  // the manifest's JSON text, not compressed
  std::string LaunchPath;
  std::string LaunchArgs;
};

struct InstallRequest {
  int64_t PackageID = 0;
  int64_t ProjectID = 0;
  std::string ProjectName;
  std::string Title;
  apitypes::PackageKind Kind = apitypes::PackageKind::Client;
  std::string Chronicle;
  bool Review = false;
  Target target;
  std::string SourceDir;  // empty, or a folder holding a copy of the client
};

// The package kind of a hub's text; ErrInvalid for a kind this program does
// not know.
base::Error ParsePackageKind(std::string_view text, apitypes::PackageKind* out);

// The install estimate.
struct Estimate {
  int64_t files = 0;
  int64_t totalBytes = 0;
  int64_t readyBytes = 0;
  int64_t cachedBytes = 0;
  int64_t fetchBytes = 0;
  int64_t matchBytes = 0;
  int64_t matchFetchBytes = 0;
  int64_t diskBytes = 0;
  int64_t freeBytes = 0;
  bool enough = true;
  bool links = false;
};
JSONX_RECORD(Estimate, JSONX_F(files, "files"), JSONX_F(totalBytes, "totalBytes"),
             JSONX_F(readyBytes, "readyBytes"), JSONX_F(cachedBytes, "cachedBytes"),
             JSONX_F(fetchBytes, "fetchBytes"), JSONX_F(matchBytes, "matchBytes"),
             JSONX_F(matchFetchBytes, "matchFetchBytes"), JSONX_F(diskBytes, "diskBytes"),
             JSONX_F(freeBytes, "freeBytes"), JSONX_F(enough, "enough"), JSONX_F(links, "links"));

class Library;

// What an engine runs on: the clock, the start of a game and the volume's
// figures and flushes. Built with the real ones (the system clock,
// startProgram, diskspace, platform::fs::SyncVolume); a test replaces a part
// before it opens the engine. Open takes it whole, and no part is ever empty.
struct Env {
  Env();
  std::function<base::WallTime()> now;
  std::function<base::Error(const std::string& program, const std::string& args,
                            const std::string& dir)>
      start;
  // Free and total bytes of the volume holding a path.
  std::function<base::Error(const std::string& path, uint64_t* free, uint64_t* total)> usage;
  // Flushes to the disk everything written so far on the volume of a game
  // folder; unpacked files are flushed this way before their records are
  // committed.
  std::function<base::Error(const std::string& dir)> flushDisk;
  // The same for the cache's folders: finished downloads are flushed this way,
  // a batch at a time, before they are adopted and recorded.
  std::function<base::Error(const std::string& dir)> flushCache;
};

// What only tests change in an engine, given to Open (the program passes
// none): calls at the points a test holds or watches a job, and the engine's
// pauses and periods made short. An empty call is none.
struct TestHooks {
  // Called once a job has every blob it needs, before it places its first
  // file.
  std::function<void()> beforePlacing;
  // Called after each file a job placed, before its record is written.
  std::function<void(const std::string& path)> onPlaced;
  // Called inside each copy of a file a job places, once the file being
  // written is open and before its first byte.
  std::function<void(const std::string& path)> onCopying;
  // Called by cache upkeep and ClearCache after they decided to work, before
  // the work.
  std::function<void()> beforeCacheWork;
  // Called by Cancel after it found the job, before it stops it.
  std::function<void(int64_t jobID)> beforeHalt;
  // Called by Uninstall after it stopped the game's job, before it removes
  // the game's jobs and files.
  std::function<void(int64_t gameID)> afterHalt;
  // Called on the engine's thread once it adopted the finished downloads
  // left in the cache's temporary folder, before any job may start.
  std::function<void()> afterAdopting;
  // Called once a job listed the files of a player's client folder that may
  // hold what it needs, before it opens them.
  std::function<void()> beforeImport;
  // Called by a job's survey before it hashes a file, on the thread that
  // hashes it (tests).
  std::function<void(const std::string& path)> beforeHashing;
  int64_t slowFloor = 24576;
  base::Duration slowWindow = std::chrono::seconds(20);
  base::Duration retryPause = std::chrono::seconds(2);
  base::Duration waitPause = std::chrono::seconds(30);  // before a failed job is retried
  base::Duration tick = std::chrono::milliseconds(500);
  base::Duration maintainFirst = std::chrono::seconds(60);
  base::Duration maintainEvery = std::chrono::hours(6);
};

// Opens the library in `root`. db, grants and downloader must be given; db
// stays the caller's. Fails with a plain error when one of them is missing,
// with ErrInvalid when no folder is named, with the error of creating the
// folders "games" and "cache", or with the database's error reading the
// saved jobs.
base::Error Open(const std::string& root, DB* db, Grants grants,
                 std::shared_ptr<Downloader> downloader, const Options& opts,
                 const base::Logger* log, std::function<void(const Event&)> onEvent,
                 std::unique_ptr<Library>* out, const Env& env = {}, const TestHooks& hooks = {});

// The engine reads its environment and its test hooks as its own members
// (now(), usage, tick, onPlaced, ...): they are private bases, set once by
// Open.
class Library : private Env, private TestHooks {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Stops the loop and the running job and waits for both; idempotent.
  void Close();

  const std::string& Root() const { return root_; }
  bool CanLink() const { return hardLinks_; }
  // Takes the options clamped to their ranges; never fails.
  void SetOptions(const Options& o);
  Options options() const;

  // Every job in queue order.
  std::vector<JobView> Jobs();
  // Pause answers ErrNotFound when no job has the id; a running job stops
  // and waits paused, a queued or failed one is paused at once, a paused one
  // stays so. Resume answers ErrNotFound the same way; a paused, failed or
  // waiting job is queued again, a queued or running one is left as it is.
  // Neither fails otherwise: a job state the database did not take is logged.
  base::Error Pause(int64_t jobID);
  base::Error Resume(int64_t jobID);
  // Removes the job from the queue and its record. ErrNotFound when no job
  // has the id (or it ended meanwhile), ErrBusy while the job places files,
  // the database's error removing the record. Cancelling an install job is
  // Uninstall of its game, with Uninstall's failures.
  base::Error Cancel(const base::Context& ctx, int64_t jobID);

  // Records the game and queues its install job. ErrInvalid when the
  // package, project or version is not named, the kind is neither "client"
  // nor "file" or the client folder is not found; a Problem "manifest" when
  // the manifest does not parse, validate or match its id, or a "file"
  // package holds other than one file; ErrAlreadyInstalled when the package
  // has a game; the context's error, the database's error.
  base::Error Install(const base::Context& ctx, const InstallRequest& req, Game* out);
  // Queues an update to the target. ErrNotFound for no such game,
  // ErrNotInstalled while it has no version, ErrUpToDate when the target is
  // its version and manifest, ErrInvalid when no version is named, a Problem
  // "manifest" as for Install, ErrBusy while the game has a job or is being
  // uninstalled; the database's error.
  base::Error Update(const base::Context& ctx, int64_t gameID, const Target& target);
  // Queues a check of the game's files against its manifest. ErrNotFound,
  // ErrNotInstalled and ErrBusy as for Update; the database's error.
  base::Error Verify(const base::Context& ctx, int64_t gameID);
  // Stops and drops the game's job, removes its folder and its row.
  // ErrNotFound for no such game, ErrUnsafePath when its folder is not inside
  // the library, the database's error; these remove nothing. Before the
  // first removal the game is marked (DB::beginUninstall; a Problem with the
  // record's error when it cannot be, and nothing is removed); a Problem when the folder or
  // the row cannot be removed (the job is gone by then, the row stays, the
  // game marked stopped with that Problem's text).
  base::Error Uninstall(const base::Context& ctx, int64_t gameID);
  // The database's error only.
  base::Error Games(const base::Context& ctx, std::vector<games::Game>* out);

  // Sets the launch file and arguments of the package's game from the
  // catalog. ErrNotFound when the package has no game; the database's error.
  // Changes nothing, without an error, for a game that is not an installed
  // client, an unchanged setting, a file that is not ".exe" or not one of
  // the game's files.
  base::Error SetLaunch(const base::Context& ctx, int64_t packageID, const std::string& path,
                        const std::string& args);
  // Starts the game's launch file after checking it against its record.
  // ErrNotFound, ErrNotInstalled; ErrBusy while the game has a job;
  // ErrNoLaunch when there is no ".exe" launch file among the game's files
  // or the game is not a client; ErrUnsafePath when the path or a folder on
  // the way leads out of the game folder; ErrLaunchChanged when the file is
  // missing, not a plain file or differs from its record; a Problem when it
  // cannot be read; the error of starting the program; the database's error.
  base::Error Launch(const base::Context& ctx, int64_t gameID);
  // What installing the manifest would take. A Problem "manifest" or the
  // context's error as for Install, ErrInvalid when the client folder is not
  // found, the database's and the cache's errors.
  base::Error Estimate(const base::Context& ctx, int64_t packageID,
                              const std::string& manifestJSON, const std::string& manifestID,
                              const std::string& sourceDir, games::Estimate* out);
  // The cache's (database's) error only.
  base::Error CacheStats(const base::Context& ctx, games::CacheStats* out);
  // Removes every cached blob. ErrBusy while the engine holds any job; the
  // cache's error.
  base::Error ClearCache(const base::Context& ctx, int64_t* freed);

  // The database the engine was opened on, and the library's blob cache.
  DB* db() const { return db_; }
  games::Cache& cache() const { return *cache_; }

 private:
  friend base::Error Open(const std::string&, DB*, Grants, std::shared_ptr<Downloader>,
                          const Options&, const base::Logger*, std::function<void(const Event&)>,
                          std::unique_ptr<Library>*, const Env&, const TestHooks&);
  Library() = default;

  // The tests change the environment and the hooks of an open engine through
  // it (testenv.h).
  friend class LibraryProbe;

  // ---- for the job runner (runner.h) ----------------------------------------
  friend class runner;
  const Grants& grants() const { return grants_; }
  Downloader& downloader() const { return *downloader_; }
  limiter& limit() { return limit_; }
  const base::Logger& log() const { return log_; }
  int64_t nowNanos() const;

  // A job in memory.
  struct active {
    struct sample {
      base::WallTime at;
      int64_t bytes = 0;
    };
    job j;
    Game game;
    // What was asked of the running job when its context was cancelled.
    enum class Stop { None, Pause, Halt };
    JobState state = JobState::Queued;
    std::shared_ptr<tracker> track;
    base::CancelFunc cancel;
    std::shared_ptr<bool> done;  // raised (under mu_) when the run's thread has finished
    Stop stop = Stop::None;
    bool hasProblem = false;
    Problem problem;
    base::WallTime retryAt{};
    int64_t tries = 0;
    std::vector<sample> samples;
    int64_t downloaded = 0;
  };

  using events = std::vector<Event>;
  void deliver(const events& ev);
  void loop();
  void maintain();
  void schedule();  // under mu_
  void finished(const std::shared_ptr<active>& a, base::Error err);
  JobView view(const active& a, base::WallTime now) const;  // under mu_
  // Stops and drops the game's job (only when its id is jobID, unless that is
  // 0); without force a job placing files is left running and *stopped is
  // false. Answers the job dropped, or null.
  std::shared_ptr<active> halt(int64_t gameID, int64_t jobID, bool force, bool* stopped);
  bool idle();
  void storeState(int64_t jobID, JobState state, const std::string& errText);
  std::shared_ptr<active> findJob(int64_t id);  // under mu_
  // Puts a new job at the end of the queue; the caller delivers the events.
  void add(const job& j, const Game& g);
  base::Error enqueue(Tx& t, int64_t gameID, JobKind kind, const std::string& sourceDir,
                      const Target& target, const std::string& packed, job* out);
  base::Error queue(const base::Context& ctx, JobKind kind, const std::string& packed,
                    const Game& g, const Target& target);

  std::string root_;
  std::string gamesDir_;
  DB* db_ = nullptr;
  std::unique_ptr<games::Cache> cache_;
  Grants grants_;
  std::shared_ptr<Downloader> downloader_;
  base::Logger log_;
  std::function<void(const Event&)> onEvent_;
  limiter limit_;
  bool hardLinks_ = false;
  std::shared_ptr<const Options> opts_;
  mutable std::mutex optsMu_;

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  // The threads the engine started (the loop and the job thread).
  base::WaitGroup wg_;
  bool loopStarted_ = false;

  std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<std::shared_ptr<active>> jobs_;
  std::shared_ptr<active> running_;
  bool closed_ = false;
  // The finished downloads left from an earlier run are adopted; no job
  // starts before.
  bool adopted_ = false;
  // Games being uninstalled: no job is queued for them meanwhile.
  std::multiset<int64_t> removing_;

  // Held by cache upkeep and cache clearing from their decision (no job at
  // all) to the end of their work, and by every operation that adds a job
  // from its first look at the cache to the job's arrival in the queue: a
  // new job never loses a blob it counts on.
  std::mutex cacheRule_;
};

// Helpers shared by the engine's parts.

// The display text: trimmed, characters below U+0020 and U+007F dropped, cut
// to n code points.
std::string label(std::string_view text, size_t n);
// Removes a folder and everything in it without ever following a link: a
// link inside is removed as a link, its target stays. Read-only files and
// folders are no obstacle. A missing folder is no failure.
base::Error removeTree(const std::string& dir);
// An empty folder, or the absolute form of an existing folder.
base::Error checkSource(const std::string& folder, std::string* out);
// Paths compared cleaned, without regard to case.
bool sameDir(const std::string& a, const std::string& b);

}  // namespace games
