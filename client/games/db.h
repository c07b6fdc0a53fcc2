// The library database "app.db": installed games, the files placed into each
// game folder, the blobs of the blob cache and the download queue with the
// target manifest of every queued job.
//
// Every connection runs in WAL mode with a busy timeout of 10 s, foreign keys
// on and synchronous NORMAL; transactions begin IMMEDIATE; at most 4
// connections are open, and a caller waits for a free one. The schema version
// lives in the database's user version; a database written by a newer schema
// is refused and left untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/games/problems.h"
#include "client/games/sqlite.h"
#include "pkg/apitypes/catalog.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/siphash.h"
#include "pkg/base/timefmt.h"
#include "pkg/jsonx/record.h"

namespace games {

// The schema version this program writes.
inline constexpr int kSchemaVersion = 1;
// Connections of the pool.
inline constexpr int kMaxConnections = 4;
// How long a statement waits for a database locked by another connection.
inline constexpr int kBusyTimeoutMs = 10000;

// Bits of game_files.flags.
inline constexpr int kFileKeep = 1;      // a user file of the build
inline constexpr int kFileExec = 2;      // an executable
inline constexpr int kFileLinked = 4;    // a hard link to its cached blob
inline constexpr int kFilePlayers = 8;   // the player's own version; not replaced

// What a job does to its game.
enum class JobKind { Install, Update, Verify };
JSONX_ENUM(JobKind, {JobKind::Install, "install"}, {JobKind::Update, "update"}, {JobKind::Verify, "verify"});

// Where a job stands. Only queued, paused and failed are stored: a job that
// was running or waiting when the program stopped is queued again. Done is
// the state of the view sent with the event "done" only; no job is in it.
enum class JobState { Queued, Running, Paused, Waiting, Failed, Done };
JSONX_ENUM(JobState, {JobState::Queued, "queued"}, {JobState::Running, "running"}, {JobState::Paused, "paused"},
           {JobState::Waiting, "waiting"}, {JobState::Failed, "failed"}, {JobState::Done, "done"});

// One game of the library (a row of games without its manifest).
struct Game {
  int64_t ID = 0;
  int64_t PackageID = 0;
  int64_t ProjectID = 0;
  std::string ProjectName;
  std::string Title;
  apitypes::PackageKind Kind = apitypes::PackageKind::Client;
  std::string Chronicle;
  std::string Dir;
  int64_t VersionID = 0;
  int64_t VersionNumber = 0;
  std::string ManifestID;
  int64_t TotalBytes = 0;
  std::string LaunchPath;
  std::string LaunchArgs;
  bool Review = false;
  base::Time InstalledAt;
  base::Time UpdatedAt;
  base::Time PlayedAt;
  // An uninstall of the game began and did not end: it stopped
  // (UninstallError: why, a problem's text) or the program ended during it
  // (UninstallError empty). Kept beside the database (DB), not in a column;
  // the page is sent the two only for such a game.
  bool UninstallStopped = false;
  std::string UninstallError;
};

JSONX_RECORD(Game, JSONX_F(ID, "id"), JSONX_F(PackageID, "packageId"),
             JSONX_F(ProjectID, "projectId"), JSONX_F(ProjectName, "projectName"),
             JSONX_F(Title, "title"), JSONX_F(Kind, "kind"), JSONX_F(Chronicle, "chronicle"),
             JSONX_F(Dir, "dir"), JSONX_F(VersionID, "versionId"),
             JSONX_F(VersionNumber, "versionNumber"), JSONX_F(ManifestID, "manifestId"),
             JSONX_F(TotalBytes, "totalBytes"), JSONX_F(LaunchPath, "launchPath"),
             JSONX_F(LaunchArgs, "launchArgs"), JSONX_F(Review, "review"),
             JSONX_F(InstalledAt, "installedAt"), JSONX_F(UpdatedAt, "updatedAt"),
             JSONX_F(PlayedAt, "playedAt"), JSONX_OPT(UninstallStopped, "uninstallStopped"),
             JSONX_OPT(UninstallError, "uninstallError"));

// A table keyed by texts from outside, manifest paths and hashes, which
// whoever writes them could otherwise gather into a few slots of a table.
template <class V>
using textMap = std::unordered_map<std::string, V, base::TextHash>;

// One game_files row without its game.
struct fileRec {
  std::string Key;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds, as stored
  int Flags = 0;
  bool operator==(const fileRec&) const = default;
};

// The stored part of a job (its manifest stays in the database).
struct job {
  int64_t ID = 0;
  int64_t GameID = 0;
  JobKind Kind = JobKind::Install;
  JobState State = JobState::Queued;  // as stored: queued, paused or failed
  int64_t VersionID = 0;
  int VersionNumber = 0;
  std::string ManifestID;
  std::string SourceDir;
  std::string LaunchPath;
  std::string LaunchArgs;
  std::string Error;
  base::Time CreatedAt;
};

// The columns a game can be looked up by.
enum class GameColumn { ID, PackageID };

// A stored time: 0 is the unset time, anything else that instant in local time.
base::Time timeFromNanos(int64_t ns);

// Fills the record from a row of the 18 game columns (in the record's order);
// the record is filled as far as the row allows even when Scan fails.
base::Error scanGame(scanner& s, Game* g);
// Fills the record from a row of the 12 job columns (in the record's order).
// A stored state other than "paused" or "failed" reads as queued; a kind or
// a game's package kind this program does not know fails the scan.
base::Error scanJob(scanner& s, job* j);

// The column list that scanGame reads.
extern const char* const kGameColumns;
// The column list that scanJob reads.
extern const char* const kJobColumns;

class DB;

// The file beside the database (in its folder) that holds the uninstalls
// begun and not ended.
inline constexpr const char* kUninstallsFile = "uninstalls.json";

// Opens the library database at `path`: creates its folder (0700), opens the
// pool and brings the schema up to date within 30 s. The database and its
// journal files are kept at 0600; a link or anything but a regular file at
// their names is refused, never followed. Then it reads the uninstalls begun
// and not ended (kUninstallsFile) and lets go of those whose game is gone or
// was installed again since; a file that cannot be read is no failure here
// (uninstallsUnread tells it).
base::Error OpenDB(const std::string& path, std::unique_ptr<DB>* out);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the pool.
  base::Error Close();

  // Runs fn in one IMMEDIATE transaction: committed when fn succeeds, rolled
  // back when it fails or the context ends first. The body works through the
  // transaction it is given only: calling other operations of the DB from it
  // would take a second connection while holding the first.
  base::Error tx(const base::Context& ctx, const std::function<base::Error(Tx&)>& fn);
  // Runs fn with a pooled connection outside a transaction.
  base::Error run(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn);
  // The schema step; called by OpenDB only.
  base::Error migrate(const base::Context& ctx);

  // Every game, ordered by id.
  base::Error Games(const base::Context& ctx, std::vector<games::Game>* out);
  // The game whose column equals the value; ErrNotFound when there is none.
  base::Error gameBy(const base::Context& ctx, GameColumn col, int64_t value, games::Game* out);
  base::Error Game(const base::Context& ctx, int64_t id, games::Game* out);
  base::Error GameOfPackage(const base::Context& ctx, int64_t packageID, games::Game* out);
  // Empties jobs, game_files, cache_blobs and games; *forgotten = games deleted.
  base::Error Forget(const base::Context& ctx, int64_t* forgotten);

  // The file records of a game, by key.
  base::Error files(const base::Context& ctx, int64_t gameID,
                    textMap<fileRec>* out);
  // Inserts or replaces the records of a game in one transaction.
  base::Error putFiles(const base::Context& ctx, int64_t gameID, const std::vector<fileRec>& recs);
  // Removes the records of a game with these keys in one transaction.
  base::Error dropFiles(const base::Context& ctx, int64_t gameID,
                        const std::vector<std::string>& keys);

  // Every job, ordered by creation time, then id.
  base::Error jobs(const base::Context& ctx, std::vector<job>* out);
  // The compressed target manifest of a job; ErrNotFound when there is none.
  base::Error jobManifest(const base::Context& ctx, int64_t jobID, std::string* out);
  base::Error setJobState(const base::Context& ctx, int64_t jobID, JobState state,
                          const std::string& errText);

  // Copies every committed page of the write-ahead log into the database
  // file and flushes that file to the disk (a full checkpoint, which waits
  // for other writers and readers). Fails when the log could not be copied
  // completely.
  base::Error Checkpoint(const base::Context& ctx);

  // Connections open now (for tests and diagnostics).
  int openConnections() { return pool_.Open(); }

  // The uninstalls begun and not ended. A game is marked, in a file of the
  // database's own beside it written to the disk (written whole to a
  // temporary file, flushed, renamed over the old one), before its first
  // file is removed, so that an uninstall that stopped, or that the end of
  // the program cut off, is told as such at every start, with the game's
  // row and the files left. Its rows and the previous versions of the
  // program, which know nothing of the file, are not touched. A mark holds
  // for the row it was made on: the same id and package and no job finished
  // on the game since (one that did made it whole again).
  //
  // beginUninstall marks the game (nothing is marked when the record cannot
  // be written, and that is the error; ErrNotFound without its row); while
  // its uninstall runs, the game is not told stopped. stopUninstall ends
  // that with why it stopped (a problem's text); endUninstall lets go of the
  // mark once the row is gone. Their errors are the record's: the mark in
  // memory is as said all the same.
  base::Error beginUninstall(const base::Context& ctx, int64_t gameID);
  base::Error stopUninstall(int64_t gameID, const std::string& why);
  base::Error endUninstall(int64_t gameID);
  // Why the record of the uninstalls could not be read at the opening (the
  // uninstalls it held are not told), or none.
  base::Error uninstallsUnread() const { return marksUnread_; }

 private:
  friend base::Error OpenDB(const std::string& path, std::unique_ptr<DB>* out);
  explicit DB(const std::string& path);
  base::Error setup(sqlite3* db);

  // One uninstall begun and not ended.
  struct uninstallMark {
    int64_t game = 0;
    int64_t package = 0;
    int64_t updatedAt = 0;  // the row's updated_at when it was marked (nanoseconds)
    std::string why;        // empty: not told (cut off, or still running)
    int running = 0;        // uninstalls of it running in this process
  };
  // Reads the record and keeps the marks that still hold.
  void loadMarks(const base::Context& ctx);
  // Writes the marks as they are now; the caller holds marksWrite_.
  base::Error writeMarks();
  // Tells the game's mark in *g, if it has one that holds.
  void tellMark(games::Game* g) const;

  std::string marksPath_;
  // Taken first by whoever changes the marks, until the record is written,
  // so that the records reach the disk in the order of the changes.
  std::mutex marksWrite_;
  mutable std::mutex marksMu_;  // guards marks_
  std::vector<uninstallMark> marks_;
  base::Error marksUnread_;

  std::atomic<bool> wal_{false};  // set once the schema version was accepted
  Pool pool_;
};

}  // namespace games
