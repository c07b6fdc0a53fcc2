#include "client/games/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"

namespace games {

namespace {

// Schema version 1.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE games (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  package_id INTEGER NOT NULL UNIQUE,
  project_id INTEGER NOT NULL,
  project_name TEXT NOT NULL,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  chronicle TEXT NOT NULL DEFAULT '',
  dir TEXT NOT NULL,
  version_id INTEGER NOT NULL DEFAULT 0,
  version_number INTEGER NOT NULL DEFAULT 0,
  manifest_id TEXT NOT NULL DEFAULT '',
  manifest BLOB NOT NULL DEFAULT x'',
  total_bytes INTEGER NOT NULL DEFAULT 0,
  launch_path TEXT NOT NULL DEFAULT '',
  launch_args TEXT NOT NULL DEFAULT '',
  review INTEGER NOT NULL DEFAULT 0,
  installed_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  played_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE game_files (
  game_id INTEGER NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  PRIMARY KEY (game_id, key)
) WITHOUT ROWID;
CREATE INDEX game_files_sha ON game_files(sha256);
CREATE TABLE cache_blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  used_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  game_id INTEGER NOT NULL UNIQUE REFERENCES games(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  version_id INTEGER NOT NULL,
  version_number INTEGER NOT NULL,
  manifest_id TEXT NOT NULL,
  manifest BLOB NOT NULL,
  source_dir TEXT NOT NULL DEFAULT '',
  launch_path TEXT NOT NULL DEFAULT '',
  launch_args TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql";

// Step N turns version N-1 into version N.
const char* const kMigrations[] = {kSchemaV1};
constexpr int kKnownVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
static_assert(kKnownVersion == kSchemaVersion);

constexpr auto kMigrateLimit = std::chrono::seconds(30);

// The record of the uninstalls begun and not ended, as the file holds it.
struct markRec {
  int64_t id = 0;
  int64_t packageId = 0;
  int64_t updatedAt = 0;
  std::string error;
};
JSONX_RECORD(markRec, JSONX_F(id, "id"), JSONX_F(packageId, "packageId"), JSONX_F(updatedAt, "updatedAt"),
             JSONX_F(error, "error"));
struct marksRec {
  std::vector<markRec> games;
};
JSONX_RECORD(marksRec, JSONX_F(games, "games"));

// Far more than the marks of any library take.
constexpr size_t kMaxMarksFile = 4 << 20;

}  // namespace

const char* const kGameColumns =
    "id, package_id, project_id, project_name, title, kind, chronicle, dir, version_id, "
    "version_number, manifest_id, total_bytes, launch_path, launch_args, review, installed_at, "
    "updated_at, played_at";

const char* const kJobColumns =
    "id, game_id, kind, state, version_id, version_number, manifest_id, source_dir, launch_path, "
    "launch_args, error, created_at";

base::Time timeFromNanos(int64_t ns) {
  if (ns == 0) return base::Time();
  return base::Time::FromWall(base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
                                  std::chrono::nanoseconds(ns))),
                              true);
}

base::Error scanGame(scanner& s, games::Game* g) {
  int64_t installed = 0, updated = 0, played = 0;
  std::string kind;
  base::Error err = s.Scan({&g->ID, &g->PackageID, &g->ProjectID, &g->ProjectName, &g->Title,
                            &kind, &g->Chronicle, &g->Dir, &g->VersionID, &g->VersionNumber,
                            &g->ManifestID, &g->TotalBytes, &g->LaunchPath, &g->LaunchArgs,
                            &g->Review, &installed, &updated, &played});
  g->InstalledAt = timeFromNanos(installed);
  g->UpdatedAt = timeFromNanos(updated);
  g->PlayedAt = timeFromNanos(played);
  if (!err && !jsonx::FromText(kind, &g->Kind)) return base::Errorf("игра %d: неизвестный вид сборки %q", g->ID, kind);
  return err;
}

base::Error scanJob(scanner& s, job* j) {
  int64_t created = 0;
  std::string kind, state;
  base::Error err = s.Scan({&j->ID, &j->GameID, &kind, &state, &j->VersionID,
                            &j->VersionNumber, &j->ManifestID, &j->SourceDir, &j->LaunchPath,
                            &j->LaunchArgs, &j->Error, &created});
  j->CreatedAt = timeFromNanos(created);
  if (err) return err;
  if (!jsonx::FromText(kind, &j->Kind)) return base::Errorf("задача %d: неизвестный вид %q", j->ID, kind);
  // A job that was running or waiting when the program stopped was stored
  // as queued; whatever else a row says, it is queued again.
  JobState st = JobState::Queued;
  if (!jsonx::FromText(state, &st) || (st != JobState::Paused && st != JobState::Failed)) st = JobState::Queued;
  j->State = st;
  return {};
}

// ---- opening ----------------------------------------------------------------

DB::DB(const std::string& path)
    : pool_(path, kMaxConnections, [this](sqlite3* db) { return setup(db); }) {}

DB::~DB() { base::Drop(Close(), "cleanup"); }

base::Error DB::setup(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL is switched on only once the schema version has been accepted, so that
  // a database of a newer program is not changed by merely opening it.
  // A job records its files in transactions of 500 rows whose hash index
  // entries land on pages all over the index. A page cache that holds the
  // index and a checkpoint every ~40 MiB of WAL (instead of every 4 MiB) keep
  // those small transactions from rewriting and flushing the same pages over
  // and over; the WAL file is cut back to 64 MiB after a checkpoint.
  std::string pragmas =
      "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
      "PRAGMA wal_autocheckpoint = 10000; PRAGMA journal_size_limit = 67108864;";
  if (wal_.load()) pragmas = "PRAGMA journal_mode = WAL; " + pragmas;
  char* msg = nullptr;
  int rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::MakeError<SQLiteError>(rc, text);
  }
  return {};
}

namespace {

// Narrows a file of this user's (OpenOwnFile saw to that) to 0600.
void ownerOnly(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
}

// The database and the files SQLite keeps beside it are this user's alone
// and are never reached through something planted at their names. The
// database file is made here (0600, whatever the umask) rather than by
// SQLite, which gives its journal, WAL and shared-memory files the
// database's own mode; an existing one, and such files left from an earlier
// run, are narrowed to 0600. A link, a pipe or a folder at any of the names
// is refused: SQLite would write through a link at the journal or the WAL,
// and wait forever on a pipe. So is another user's file, or one with a second
// name (a hard link): whoever holds that name or file keeps reading the
// database whatever its mode.
base::Error prepareFiles(const std::string& path) {
  int fd = -1;
  if (base::Error e = base::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, &fd)) return e;
  ownerOnly(fd);
  ::close(fd);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st;
    if (::lstat(side.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (base::Error e = base::OpenOwnFile(side, O_RDONLY, 0, &fd)) return e;
    ownerOnly(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace

base::Error OpenDB(const std::string& path, std::unique_ptr<DB>* out) {
  if (base::Error e = base::MkdirAll(base::DirName(path), 0700))
    return base::Errorf("каталог базы: %w", e);
  if (base::Error e = prepareFiles(path)) return base::Errorf("открытие базы: %w", e);
  std::unique_ptr<DB> db(new DB(path));
  if (base::Error e = db->pool_.OpenFirst()) {
    base::Drop(db->Close(), "cleanup");
    return base::Errorf("открытие базы: %w", e);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMigrateLimit);
  base::Error err = db->migrate(ctx);
  cancel();
  if (err) {
    base::Drop(db->Close(), "cleanup");
    return err;
  }
  db->marksPath_ = base::JoinPath(base::DirName(path), kUninstallsFile);
  {
    auto [mctx, mcancel] = base::WithTimeout(base::Context::Background(), kMigrateLimit);
    db->loadMarks(mctx);
    mcancel();
  }
  *out = std::move(db);
  return {};
}

base::Error DB::Close() { return pool_.Close(); }

base::Error DB::run(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn) {
  return pool_.With(ctx, fn);
}

base::Error DB::tx(const base::Context& ctx, const std::function<base::Error(Tx&)>& fn) {
  return pool_.With(ctx, [&](Conn& c) -> base::Error {
    if (base::Error e = c.ExecScript("BEGIN IMMEDIATE")) return e;
    base::Error err = fn(c);
    if (!err) err = ctx.Err();
    // On a failure the pool rolls the open transaction back before it takes
    // the connection back.
    if (err) return err;
    return c.ExecScript("COMMIT");
  });
}

base::Error DB::migrate(const base::Context& ctx) {
  int64_t version = 0;
  base::Error err = run(ctx, [&](Conn& c) -> base::Error {
    if (base::Error e = c.QueryRow("PRAGMA user_version").Scan({&version}))
      return base::Errorf("чтение версии базы: %w", e);
    if (version > kKnownVersion)
      return base::Errorf("база записана более новой версией приложения (схема %d, известна %d)",
                          version, kKnownVersion);
    if (base::Error e = c.ExecScript("PRAGMA journal_mode = WAL"))
      return base::Errorf("открытие базы: %w", e);
    wal_.store(true);
    return {};
  });
  if (err) return err;
  for (int64_t step = version; step < kKnownVersion; ++step) {
    base::Error e = tx(ctx, [&](Tx& t) -> base::Error {
      if (base::Error e = t.ExecScript(kMigrations[step])) return e;
      return t.ExecScript(base::Sprintf("PRAGMA user_version = %d", step + 1));
    });
    if (e) return base::Errorf("миграция базы %d: %w", step + 1, e);
  }
  return {};
}

// ---- games ------------------------------------------------------------------

base::Error DB::Games(const base::Context& ctx, std::vector<games::Game>* out) {
  out->clear();
  return run(ctx, [&](Conn& c) -> base::Error {
    Rows rows;
    if (base::Error e = c.Query(std::string("SELECT ") + kGameColumns + " FROM games ORDER BY id",
                                {}, &rows))
      return base::Errorf("чтение игр: %w", e);
    while (rows.Next()) {
      games::Game g;
      if (base::Error e = scanGame(rows, &g)) return base::Errorf("чтение игр: %w", e);
      tellMark(&g);
      out->push_back(std::move(g));
    }
    return rows.Err();
  });
}

base::Error DB::gameBy(const base::Context& ctx, GameColumn col, int64_t value,
                       games::Game* out) {
  // The column comes from a fixed set, never from caller text.
  const char* where = col == GameColumn::ID ? " FROM games WHERE id = ?"
                                            : " FROM games WHERE package_id = ?";
  return run(ctx, [&](Conn& c) -> base::Error {
    Row row = c.QueryRow(std::string("SELECT ") + kGameColumns + where, {value});
    base::Error e = scanGame(row, out);
    if (base::Is(e, ErrNoRows)) return ErrNotFound;
    if (e) return base::Errorf("чтение игры: %w", e);
    tellMark(out);
    return {};
  });
}

base::Error DB::Game(const base::Context& ctx, int64_t id, games::Game* out) {
  return gameBy(ctx, GameColumn::ID, id, out);
}

base::Error DB::GameOfPackage(const base::Context& ctx, int64_t packageID, games::Game* out) {
  return gameBy(ctx, GameColumn::PackageID, packageID, out);
}

base::Error DB::Forget(const base::Context& ctx, int64_t* forgotten) {
  int64_t n = 0;
  base::Error err = tx(ctx, [&](Tx& t) -> base::Error {
    for (const char* table : {"jobs", "game_files", "cache_blobs"})
      if (base::Error e = t.Exec(std::string("DELETE FROM ") + table))
        return base::Errorf("очистка таблицы %s: %w", table, e);
    if (base::Error e = t.Exec("DELETE FROM games", {}, &n))
      return base::Errorf("очистка таблицы games: %w", e);
    return {};
  });
  if (err) return err;
  *forgotten = n;
  return {};
}

// ---- uninstalls begun and not ended -----------------------------------------

void DB::loadMarks(const base::Context& ctx) {
  std::lock_guard w(marksWrite_);
  std::string text;
  marksRec rec;
  if (base::Error e = base::ReadSmallFile(marksPath_, kMaxMarksFile, &text)) {
    if (base::ErrnoOf(e) != ENOENT) marksUnread_ = e;
    return;
  }
  if (base::Error e = jsonx::Decode(text, rec)) {
    marksUnread_ = base::Errorf("%s: %w", marksPath_, e);
    return;
  }
  // A mark holds only for the row it was made on: a game uninstalled since
  // by a program that knew nothing of the mark, or a database made anew,
  // lets it go; so does a game a job finished on since (that job made it
  // whole), which the reads would pass over anyway.
  std::vector<uninstallMark> kept;
  for (const markRec& m : rec.games) {
    if (m.id <= 0) continue;
    int64_t package = 0, updated = 0;
    base::Error e = run(ctx, [&](Conn& c) {
      return c.QueryRow("SELECT package_id, updated_at FROM games WHERE id = ?", {m.id}).Scan({&package, &updated});
    });
    if (base::Is(e, ErrNoRows) || (!e && (package != m.packageId || updated != m.updatedAt))) continue;
    // A row that cannot be read now keeps its mark: it may well hold.
    kept.push_back({m.id, m.packageId, m.updatedAt, m.error, 0});
  }
  const bool dropped = kept.size() != rec.games.size();
  {
    std::lock_guard l(marksMu_);
    marks_ = std::move(kept);
  }
  // One that is not written now goes at the next change.
  if (dropped) base::Drop(writeMarks(), "best_effort");
}

base::Error DB::writeMarks() {
  marksRec rec;
  {
    std::lock_guard l(marksMu_);
    for (const uninstallMark& m : marks_) rec.games.push_back({m.game, m.package, m.updatedAt, m.why});
  }
  if (base::Error e = base::WriteFileAtomic(marksPath_, jsonx::Encode(rec), 0600))
    return base::Errorf("запись отметки о начатом удалении: %w", e);
  return {};
}

void DB::tellMark(games::Game* g) const {
  g->UninstallStopped = false;
  g->UninstallError.clear();
  std::lock_guard l(marksMu_);
  for (const uninstallMark& m : marks_) {
    if (m.game != g->ID) continue;
    if (m.package == g->PackageID && timeFromNanos(m.updatedAt) == g->UpdatedAt && m.running == 0) {
      g->UninstallStopped = true;
      g->UninstallError = m.why;
    }
    return;
  }
}

base::Error DB::beginUninstall(const base::Context& ctx, int64_t gameID) {
  int64_t package = 0, updated = 0;
  base::Error err = run(ctx, [&](Conn& c) {
    return c.QueryRow("SELECT package_id, updated_at FROM games WHERE id = ?", {gameID}).Scan({&package, &updated});
  });
  if (base::Is(err, ErrNoRows)) return ErrNotFound;
  if (err) return base::Errorf("чтение игры: %w", err);
  std::lock_guard w(marksWrite_);
  std::vector<uninstallMark> before;
  {
    std::lock_guard l(marksMu_);
    before = marks_;
    auto it = std::find_if(marks_.begin(), marks_.end(), [&](const uninstallMark& m) { return m.game == gameID; });
    if (it == marks_.end()) {
      uninstallMark m;
      m.game = gameID;
      it = marks_.insert(marks_.end(), std::move(m));
    }
    it->package = package;
    it->updatedAt = updated;
    it->why.clear();
    ++it->running;
  }
  if (base::Error e = writeMarks()) {
    // Not on the disk: not marked, and the caller removes nothing.
    std::lock_guard l(marksMu_);
    marks_ = std::move(before);
    return e;
  }
  return {};
}

base::Error DB::stopUninstall(int64_t gameID, const std::string& why) {
  std::lock_guard w(marksWrite_);
  {
    std::lock_guard l(marksMu_);
    auto it = std::find_if(marks_.begin(), marks_.end(), [&](const uninstallMark& m) { return m.game == gameID; });
    if (it == marks_.end()) return {};
    it->why = why;
    if (it->running > 0) --it->running;
  }
  return writeMarks();
}

base::Error DB::endUninstall(int64_t gameID) {
  std::lock_guard w(marksWrite_);
  {
    std::lock_guard l(marksMu_);
    auto it = std::find_if(marks_.begin(), marks_.end(), [&](const uninstallMark& m) { return m.game == gameID; });
    if (it == marks_.end()) return {};
    marks_.erase(it);
  }
  return writeMarks();
}

// ---- game files -------------------------------------------------------------

base::Error DB::files(const base::Context& ctx, int64_t gameID,
                      textMap<fileRec>* out) {
  out->clear();
  return run(ctx, [&](Conn& c) -> base::Error {
    Rows rows;
    if (base::Error e = c.Query(
            "SELECT key, path, sha256, size, mtime, flags FROM game_files WHERE game_id = ?",
            {gameID}, &rows))
      return base::Errorf("чтение файлов игры: %w", e);
    while (rows.Next()) {
      fileRec r;
      if (base::Error e = rows.Scan({&r.Key, &r.Path, &r.SHA256, &r.Size, &r.MTime, &r.Flags}))
        return base::Errorf("чтение файлов игры: %w", e);
      std::string key = r.Key;
      (*out)[std::move(key)] = std::move(r);
    }
    return rows.Err();
  });
}

base::Error DB::putFiles(const base::Context& ctx, int64_t gameID,
                         const std::vector<fileRec>& recs) {
  if (recs.empty()) return {};
  return tx(ctx, [&](Tx& t) -> base::Error {
    Stmt st;
    if (base::Error e = t.Prepare(
            "INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (game_id, key) DO UPDATE "
            "SET path = excluded.path, sha256 = excluded.sha256, size = excluded.size, "
            "mtime = excluded.mtime, flags = excluded.flags",
            &st))
      return base::Errorf("запись о файле игры: %w", e);
    for (const fileRec& r : recs)
      if (base::Error e = st.Exec({gameID, r.Key, r.Path, r.SHA256, r.Size, r.MTime, r.Flags}))
        return base::Errorf("запись о файле игры: %w", e);
    return {};
  });
}

base::Error DB::dropFiles(const base::Context& ctx, int64_t gameID,
                          const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  return tx(ctx, [&](Tx& t) -> base::Error {
    Stmt st;
    if (base::Error e = t.Prepare("DELETE FROM game_files WHERE game_id = ? AND key = ?", &st))
      return base::Errorf("удаление записи о файле игры: %w", e);
    for (const std::string& k : keys)
      if (base::Error e = st.Exec({gameID, k}))
        return base::Errorf("удаление записи о файле игры: %w", e);
    return {};
  });
}

// ---- jobs -------------------------------------------------------------------

base::Error DB::jobs(const base::Context& ctx, std::vector<job>* out) {
  out->clear();
  return run(ctx, [&](Conn& c) -> base::Error {
    Rows rows;
    if (base::Error e = c.Query(
            std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY created_at, id", {}, &rows))
      return base::Errorf("чтение очереди: %w", e);
    while (rows.Next()) {
      job j;
      if (base::Error e = scanJob(rows, &j)) return base::Errorf("чтение очереди: %w", e);
      out->push_back(std::move(j));
    }
    return rows.Err();
  });
}

base::Error DB::jobManifest(const base::Context& ctx, int64_t jobID, std::string* out) {
  return run(ctx, [&](Conn& c) -> base::Error {
    Bytes b;
    base::Error e = c.QueryRow("SELECT manifest FROM jobs WHERE id = ?", {jobID}).Scan({&b});
    if (base::Is(e, ErrNoRows)) return ErrNotFound;
    if (e) return base::Errorf("чтение манифеста задачи: %w", e);
    *out = std::move(b.data);
    return {};
  });
}

base::Error DB::setJobState(const base::Context& ctx, int64_t jobID, JobState state,
                            const std::string& errText) {
  const std::string_view text = jsonx::TextOf(state);
  base::Error err = run(ctx, [&](Conn& c) {
    return c.Exec("UPDATE jobs SET state = ?, error = ? WHERE id = ?", {text, errText, jobID});
  });
  if (err) return base::Errorf("запись состояния задачи: %w", err);
  return {};
}

base::Error DB::Checkpoint(const base::Context& ctx) {
  return run(ctx, [](Conn& c) -> base::Error {
    int64_t busy = 0, logPages = 0, copied = 0;
    if (base::Error e = c.QueryRow("PRAGMA wal_checkpoint(FULL)").Scan({&busy, &logPages, &copied}))
      return base::Errorf("контрольная точка базы: %w", e);
    if (busy != 0 || (logPages >= 0 && copied < logPages))
      return base::NewError(base::Sprintf("контрольная точка базы не завершена: перенесено %d из %d страниц",
                                          copied, logPages));
    return {};
  });
}

}  // namespace games
