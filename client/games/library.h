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
#include "pkg/jsonx/codec.h"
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
  std::string kind;
  std::string state;
  int64_t versionNumber = 0;
  std::string phase;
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
             JSONX_F(retryInSec, "retryInSec"));

// Event kinds.
inline constexpr const char* kEventProgress = "progress";
inline constexpr const char* kEventQueue = "queue";
inline constexpr const char* kEventFailed = "failed";
inline constexpr const char* kEventDone = "done";
inline constexpr const char* kEventGames = "games";

// Job states.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kDone = "done";

// Where a job stands in the engine; JobStateText gives its text above, the
// one the page and the database know.
enum class JobState { Queued, Running, Paused, Waiting, Failed };
JSONX_ENUM(JobState, {JobState::Queued, kQueued}, {JobState::Running, kRunning}, {JobState::Paused, kPaused},
           {JobState::Waiting, kWaiting}, {JobState::Failed, kFailed});
inline const char* JobStateText(JobState s) { return jsonx::TextOf(s); }

struct Event {
  std::string Kind;
  JobView Job;  // empty for "queue" and "games"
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
  std::string Kind;  // "client" or "file"
  std::string Chronicle;
  bool Review = false;
  Target target;
  std::string SourceDir;  // empty, or a folder holding a copy of the client
};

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

// Opens the library in `root`. db, grants and downloader must be given; db
// stays the caller's. retryWait above 0 replaces the 30 s wait before a
// failed job is retried. hook, when given, sees the new library after its
// fields and options are set and before the saved jobs are loaded (tests
// shorten its timings there).
base::Error Open(const std::string& root, DB* db, Grants grants,
                 std::shared_ptr<Downloader> downloader, const Options& opts,
                 const base::Logger* log, base::Duration retryWait,
                 std::function<void(const Event&)> onEvent,
                 std::function<void(Library&)> hook, std::unique_ptr<Library>* out);

class Library {
 public:
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Stops the loop and the running job and waits for both; idempotent.
  void Close();

  const std::string& Root() const { return root_; }
  bool CanLink() const { return hardLinks_; }
  void SetOptions(const Options& o);
  Options options() const;

  // Every job in queue order.
  std::vector<JobView> Jobs();
  base::Error Pause(int64_t jobID);
  base::Error Resume(int64_t jobID);
  base::Error Cancel(const base::Context& ctx, int64_t jobID);

  base::Error Install(const base::Context& ctx, const InstallRequest& req, Game* out);
  base::Error Update(const base::Context& ctx, int64_t gameID, const Target& target);
  base::Error Verify(const base::Context& ctx, int64_t gameID);
  base::Error Uninstall(const base::Context& ctx, int64_t gameID);
  base::Error Games(const base::Context& ctx, std::vector<games::Game>* out);

  base::Error SetLaunch(const base::Context& ctx, int64_t packageID, const std::string& path,
                        const std::string& args);
  base::Error Launch(const base::Context& ctx, int64_t gameID);
  base::Error Estimate(const base::Context& ctx, int64_t packageID,
                              const std::string& manifestJSON, const std::string& manifestID,
                              const std::string& sourceDir, games::Estimate* out);
  base::Error CacheStats(const base::Context& ctx, games::CacheStats* out);
  base::Error ClearCache(const base::Context& ctx, int64_t* freed);

  // ---- replaceable parts (set by the hook before any job starts) ----------
  std::function<base::WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<base::Error(const std::string& program, const std::string& args,
                            const std::string& dir)>
      start = startProgram;
  // Free and total bytes of the volume holding a path.
  std::function<base::Error(const std::string& path, uint64_t* free, uint64_t* total)> usage;
  // Flushes to the disk everything written so far on the volume of a game
  // folder; unpacked files are flushed this way before their records are
  // committed.
  std::function<base::Error(const std::string& dir)> flushDisk;
  // The same for the cache's folders: finished downloads are flushed this way,
  // a batch at a time, before they are adopted and recorded.
  std::function<base::Error(const std::string& dir)> flushCache;
  // Called once a job has every blob it needs, before it places its first
  // file (tests).
  std::function<void()> beforePlacing;
  // Called after each file a job placed, before its record is written (tests).
  std::function<void(const std::string& path)> onPlaced;
  // Called inside each copy of a file a job places, once the file being
  // written is open and before its first byte (tests).
  std::function<void(const std::string& path)> onCopying;
  // Called by cache upkeep and ClearCache after they decided to work, before
  // the work (tests).
  std::function<void()> beforeCacheWork;
  // Called by Cancel after it found the job, before it stops it (tests).
  std::function<void(int64_t jobID)> beforeHalt;
  // Called by Uninstall after it stopped the game's job, before it removes
  // the game's jobs and files (tests).
  std::function<void(int64_t gameID)> afterHalt;
  // Called on the engine's thread once it adopted the finished downloads
  // left in the cache's temporary folder, before any job may start (tests).
  std::function<void()> afterAdopting;
  // Called once a job listed the files of a player's client folder that may
  // hold what it needs, before it opens them (tests).
  std::function<void()> beforeImport;
  // Called by a job's survey before it hashes a file, on the thread that
  // hashes it (tests).
  std::function<void(const std::string& path)> beforeHashing;
  int64_t slowFloor = 24576;
  base::Duration slowWindow = std::chrono::seconds(20);
  base::Duration retryPause = std::chrono::seconds(2);
  base::Duration waitPause = std::chrono::seconds(30);
  base::Duration tick = std::chrono::milliseconds(500);
  base::Duration maintainFirst = std::chrono::seconds(60);
  base::Duration maintainEvery = std::chrono::hours(6);

  // ---- for the job runner ---------------------------------------------------
  DB* db() const { return db_; }
  games::Cache& cache() const { return *cache_; }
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

 private:
  friend base::Error Open(const std::string&, DB*, Grants, std::shared_ptr<Downloader>,
                          const Options&, const base::Logger*, base::Duration,
                          std::function<void(const Event&)>, std::function<void(Library&)>,
                          std::unique_ptr<Library>*);
  Library() = default;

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
  base::Error enqueue(Tx& t, int64_t gameID, const std::string& kind, const std::string& sourceDir,
                      const Target& target, const std::string& packed, job* out);
  base::Error queue(const base::Context& ctx, const std::string& kind, const std::string& packed,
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
// gzip of a manifest for storage.
base::Error packManifest(std::string_view manifestJSON, std::string* out);
// Parses, validates with the install limits and checks the identifier; the
// context's error once it ends during the validation.
base::Error parseManifest(const base::Context& ctx, std::string_view data, const std::string& wantID,
                          manifest::Manifest* out);
// Decompresses (at most 96 MiB) and parses a stored manifest.
base::Error decodeManifest(const base::Context& ctx, std::string_view packed, const std::string& wantID,
                           manifest::Manifest* out);
// Removes a folder and everything in it without ever following a link: a
// link inside is removed as a link, its target stays. Read-only files and
// folders are no obstacle. A missing folder is no failure.
base::Error removeTree(const std::string& dir);
// An empty folder, or the absolute form of an existing folder.
base::Error checkSource(const std::string& folder, std::string* out);
// Paths compared cleaned, without regard to case.
bool sameDir(const std::string& a, const std::string& b);

}  // namespace games
