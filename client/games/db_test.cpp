/*
 * Drives the library database through OpenDB and the DB calls against real SQLite files in a
 * temporary folder, then checks what was stored, returned or refused. The fixture only prepares
 * the folder; a test opens the database itself, so it can first place something at the database's
 * path. Game and job rows are put in by plain SQL inside DB transactions, and a new start of the
 * program is played by closing the database, dropping the object and opening the same path again.
 * The one test outside the fixture builds colliding keys to check how evenly textMap spreads them.
 */
#include "client/games/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/games/problems.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"
#include "pkg/manifest/manifest.h"
#include "tests/support/unprivileged.h"

namespace games {
namespace {

// Passed wherever a call should run to its end; the cancellation test derives its own cancelable
// context from it.
const base::Context bg = base::Context::Background();

// The database is closed when a test body starts, and TearDown closes whatever db_ still holds. A
// test that closes it early must also reset db_, or it would be closed a second time.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tavrin-db-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The "data" folder is deliberately not made here: creating it is part of what OpenDB has to
    // do.
    path_ = dir_ + "/data/app.db";
  }
  void TearDown() override {
    // db_ is empty when the open was refused or the test has already reset it. Closing comes
    // before the folder is removed, while SQLite's files are still in place.
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A failed ASSERT returns from this function only, not from the test that called it. A caller
  // that has to stop as well wraps the call in ASSERT_NO_FATAL_FAILURE, as is done around
  // restart() below.
  void open() {
    base::Error err = OpenDB(path_, &db_);
    ASSERT_FALSE(err) << err.Message();
  }
  // Inserts a minimal row and returns its id. Versions, manifest and times are left to the column
  // defaults, which the lookup test reads back as zero or unset. The folder follows from the
  // package: 42 gives "/lib/games/x-42".
  int64_t addGame(int64_t packageID, const std::string& name = "Проект") {
    int64_t id = 0;
    base::Error err = db_->tx(bg, [&](Tx& t) -> base::Error {
      if (base::Error e = t.Exec(
              "INSERT INTO games (package_id, project_id, project_name, title, kind, chronicle, "
              "dir, review) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {packageID, 7, name, "Клиент", "client", "", "/lib/games/x-" + std::to_string(packageID),
               false}))
        return e;
      // SQLite keeps the last inserted id per connection, so it is read inside the transaction,
      // before another user of the pool can insert on this connection.
      id = t.LastInsertId();
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  // Queues an install job with fixed version 3, number 2 and manifest id "mid", values that the
  // queue test expects back. createdAt is in Unix nanoseconds and decides the job's place in the
  // queue.
  int64_t addJob(int64_t gameID, int64_t createdAt, const std::string& manifest = "gz") {
    int64_t id = 0;
    // Bound as bytes and not as text, since a manifest is binary and may hold zero bytes.
    Bytes m{manifest};
    base::Error err = db_->tx(bg, [&](Tx& t) -> base::Error {
      if (base::Error e = t.Exec(
              "INSERT INTO jobs (game_id, kind, state, version_id, version_number, manifest_id, "
              "manifest, created_at) VALUES (?, 'install', 'queued', 3, 2, 'mid', ?, ?)",
              {gameID, m, createdAt}))
        return e;
      id = t.LastInsertId();
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  int64_t count(const std::string& table) {
    // Starts at -1 so that a query that failed cannot be taken for an empty table.
    int64_t n = -1;
    base::Error err = db_->run(bg, [&](Conn& c) {
      // A table name cannot be a bound parameter, so it is joined into the text; callers pass
      // literals only.
      return c.QueryRow("SELECT count(*) FROM " + table).Scan({&n});
    });
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  std::string dir_, path_;
  std::unique_ptr<DB> db_;
};

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// test comparing two reads has to check that the first was not empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(DBTest, NewFileGetsSchemaVersionOne) {
  open();
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> objects;
  int64_t version = 0;
  base::Error err = db_->run(bg, [&](Conn& c) -> base::Error {
    Rows rows;
    // Ordering by rowid lists the objects in the order they were created. Names beginning with
    // sqlite_ are left out because SQLite makes those itself, such as the indexes behind UNIQUE
    // constraints.
    if (base::Error e = c.Query(
            "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "ORDER BY rowid",
            {}, &rows))
      return e;
    while (rows.Next()) {
      std::string type, name, table;
      if (base::Error e = rows.Scan({&type, &name, &table})) return e;
      objects.push_back(type + " " + name + " " + table);
    }
    // Next() returning false can mean the end of the rows or a failure, so the error is asked for
    // before the list is trusted to be complete.
    if (rows.Err()) return rows.Err();
    return c.QueryRow("PRAGMA user_version").Scan({&version});
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(objects, (std::vector<std::string>{
                         "table games games", "table game_files game_files",
                         "index game_files_sha game_files", "table cache_blobs cache_blobs",
                         "table jobs jobs"}));
  EXPECT_EQ(version, 1);

  // Opening it again runs no step.
  addGame(1);
  EXPECT_FALSE(db_->Close());
  db_.reset();
  open();
  EXPECT_EQ(count("games"), 1);
}

TEST_F(DBTest, SettingsHoldOnEveryPooledConnection) {
  open();
  // One thread per connection of the pool. Foreign keys, synchronous and the busy timeout are
  // settings of a connection and are not stored in the file, so reading them on one connection
  // would prove nothing about the other three.
  constexpr int kThreads = kMaxConnections;
  std::barrier all(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      base::Error err = db_->run(bg, [&](Conn& c) -> base::Error {
        all.arrive_and_wait();  // all four connections are lent out at once
        std::string mode;
        int64_t fk = 0, sync = 0, busy = 0, ckpt = 0;
        if (base::Error e = c.QueryRow("PRAGMA journal_mode").Scan({&mode})) return e;
        if (base::Error e = c.QueryRow("PRAGMA wal_autocheckpoint").Scan({&ckpt})) return e;
        if (base::Error e = c.QueryRow("PRAGMA foreign_keys").Scan({&fk})) return e;
        if (base::Error e = c.QueryRow("PRAGMA synchronous").Scan({&sync})) return e;
        if (base::Error e = c.QueryRow("PRAGMA busy_timeout").Scan({&busy})) return e;
        // Each thread writes only its own element of a vector that is already at full size, so no
        // lock is needed.
        seen[i] = base::Sprintf("%s fk=%d sync=%d busy=%d ckpt=%d", mode, fk, sync, busy, ckpt);
        all.arrive_and_wait();
        return {};
      });
      EXPECT_FALSE(err) << err.Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db_->openConnections(), kMaxConnections);
  // sync=1 is SQLite's NORMAL, busy is kBusyTimeoutMs in milliseconds, and ckpt is the number of
  // log pages that sets off an automatic checkpoint.
  for (const std::string& s : seen) EXPECT_EQ(s, "wal fk=1 sync=1 busy=10000 ckpt=10000");
}

// Sixteen threads compete for four connections, and SQLite lets one of them write at a time. Every
// batch must still succeed by waiting, first for a free connection and then for the write lock.
TEST_F(DBTest, ManyWritersShareFourConnections) {
  open();
  const int64_t game = addGame(5);
  std::vector<std::thread> threads;
  for (int w = 0; w < 16; ++w) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < 5; ++b) {
        std::vector<fileRec> recs;
        for (int i = 0; i < 20; ++i) {
          // Thread, batch and index make each key unique, "w3/b2/f7" for example. No record
          // replaces another, so a lost batch would show in the final count of 16 * 5 * 20 = 1600.
          std::string key = base::Sprintf("w%d/b%d/f%d", w, b, i);
          recs.push_back({key, key, std::string(64, 'a'), i, i, 0});
        }
        base::Error err = db_->putFiles(bg, game, recs);
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(db_->openConnections(), kMaxConnections);
  EXPECT_EQ(count("game_files"), 16 * 5 * 20);
}

TEST_F(DBTest, NewerSchemaIsRefusedAndLeftUntouched) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/data"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  // Version 2 is one above kSchemaVersion. The file is made with plain SQLite calls, so it is in
  // the default rollback journal mode and not in WAL.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE future (x); PRAGMA user_version = 2;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const std::string before = slurp(path_);
  // Without this, two failed reads would compare as equal and the check for an untouched file
  // would pass for nothing.
  ASSERT_FALSE(before.empty());

  base::Error err = OpenDB(path_, &db_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "база записана более новой версией приложения (схема 2, известна 1)");
  EXPECT_EQ(db_, nullptr);
  // Switching to WAL rewrites the file's header, so equal bytes also show that the version was
  // judged before the journal mode was changed.
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(base::QueryFile(path_ + "-wal"), base::FileState::Missing);
}

TEST_F(DBTest, NotADatabase) {
  ASSERT_FALSE(base::MkdirAll(dir_ + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(path_, std::string(4096, 'x')));
  base::Error err = OpenDB(path_, &db_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "открытие базы: file is not a database (26)");
  // The typed SQLite error has to stay reachable beneath the added prefix, so that callers can
  // tell the kind of failure without parsing the text.
  EXPECT_NE(base::As<SQLiteError>(err), nullptr);
  EXPECT_EQ(slurp(path_), std::string(4096, 'x'));
}

TEST_F(DBTest, LookupsAndMissingRows) {
  open();
  std::vector<games::Game> list;
  ASSERT_FALSE(db_->Games(bg, &list));
  EXPECT_TRUE(list.empty());

  const int64_t a = addGame(42, "Best World x5");
  const int64_t b = addGame(7);
  games::Game g;
  ASSERT_FALSE(db_->GameOfPackage(bg, 42, &g));
  EXPECT_EQ(g.ID, a);
  EXPECT_EQ(g.ProjectName, "Best World x5");
  EXPECT_EQ(g.Dir, "/lib/games/x-42");
  EXPECT_EQ(g.VersionID, 0);
  EXPECT_FALSE(g.Review);
  // A stored time of 0 must read as the unset time and not as the first instant of 1970.
  EXPECT_TRUE(g.InstalledAt.IsZero());
  EXPECT_TRUE(g.UpdatedAt.IsZero());
  EXPECT_TRUE(g.PlayedAt.IsZero());

  ASSERT_FALSE(db_->tx(bg, [&](Tx& t) {
    return t.Exec("UPDATE games SET played_at = ?, review = 1 WHERE id = ?",
                  {int64_t(1700000000123456789), b});
  }));
  ASSERT_FALSE(db_->Game(bg, b, &g));
  // Compared to the nanosecond: 1700000000123456789 would lose its last digits if it passed
  // through a floating-point number or a coarser unit.
  EXPECT_EQ(g.PlayedAt.UnixNano(), 1700000000123456789);
  EXPECT_TRUE(g.Review);

  ASSERT_FALSE(db_->Games(bg, &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, a);
  EXPECT_EQ(list[1].ID, b);

  std::string manifest;
  EXPECT_EQ(db_->Game(bg, 999, &g), ErrNotFound);
  EXPECT_EQ(db_->GameOfPackage(bg, 999, &g), ErrNotFound);
  EXPECT_EQ(db_->jobManifest(bg, 999, &manifest), ErrNotFound);

  // The explicit length of 4 keeps the zero byte and the "z" after it; built from the literal
  // alone, the string would end after two bytes. The manifest must come back with the zero byte
  // inside it.
  const int64_t j = addJob(a, 10, std::string("\x1f\x8b\0z", 4));
  ASSERT_FALSE(db_->jobManifest(bg, j, &manifest));
  EXPECT_EQ(manifest, std::string("\x1f\x8b\0z", 4));
}

// Kinds and states are stored as text; rows written by earlier runs read
// back as the same values, and a job stored while running or waiting (or in
// a state this program does not know) reads as queued.
TEST_F(DBTest, StoredKindsAndStatesLoad) {
  open();
  struct Case {
    const char* kind;
    const char* state;
    JobKind wantKind;
    JobState wantState;
  } cases[] = {
      {"install", "queued", JobKind::Install, JobState::Queued},
      {"update", "paused", JobKind::Update, JobState::Paused},
      {"verify", "failed", JobKind::Verify, JobState::Failed},
      {"update", "running", JobKind::Update, JobState::Queued},
      {"verify", "waiting", JobKind::Verify, JobState::Queued},
      {"install", "someday", JobKind::Install, JobState::Queued},
  };
  int64_t at = 0;
  for (const Case& c : cases) {  // one job per game
    // The counter serves as package id and as creation time. jobs() orders by creation time, so
    // list[i] below belongs to cases[i].
    const int64_t game = addGame(++at);
    ASSERT_FALSE(db_->tx(bg, [&](Tx& t) {
      return t.Exec("INSERT INTO jobs (game_id, kind, state, version_id, version_number, manifest_id, manifest, "
                    "created_at) VALUES (?, ?, ?, 3, 2, 'mid', x'00', ?)",
                    {game, std::string_view(c.kind), std::string_view(c.state), at});
    }));
  }
  std::vector<job> list;
  ASSERT_FALSE(db_->jobs(bg, &list));
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].kind) + "/" + cases[i].state);
    EXPECT_EQ(list[i].Kind, cases[i].wantKind);
    EXPECT_EQ(list[i].State, cases[i].wantState);
  }
  const int64_t game = list[0].GameID;
  games::Game g;
  ASSERT_FALSE(db_->Game(bg, game, &g));
  EXPECT_EQ(g.Kind, apitypes::PackageKind::Client);
  // There is no WHERE, so every game of the test changes kind; the lookup that follows needs only
  // one of them.
  ASSERT_FALSE(db_->run(bg, [&](Conn& c) { return c.Exec("UPDATE games SET kind = 'file'", {}); }));
  ASSERT_FALSE(db_->Game(bg, game, &g));
  EXPECT_EQ(g.Kind, apitypes::PackageKind::File);

  // A kind this program never wrote is refused by name, not read as another.
  ASSERT_FALSE(db_->run(bg, [&](Conn& c) { return c.Exec("UPDATE games SET kind = 'mod'", {}); }));
  EXPECT_NE(db_->Game(bg, game, &g).Message().find("неизвестный вид сборки \"mod\""), std::string::npos);
  // A kind is treated more strictly than a state: "someday" above fell back to queued, while an
  // unknown kind fails the whole listing and is named in the error.
  ASSERT_FALSE(db_->run(bg, [&](Conn& c) { return c.Exec("UPDATE jobs SET kind = 'repair'", {}); }));
  EXPECT_NE(db_->jobs(bg, &list).Message().find("неизвестный вид \"repair\""), std::string::npos);
}

// Pins the exact text: the order of the members, unset times written as year 1, and the two
// uninstall members left out while they are unset.
TEST_F(DBTest, GameJSONForm) {
  games::Game g;
  g.ID = 1;
  g.PackageID = 42;
  g.Kind = apitypes::PackageKind::Client;
  g.Review = true;
  // 1700000000 is 2023-11-14 22:13:20 UTC. The offset of three hours moves it to 01:13:20 on the
  // next day, and the 5 nanoseconds become the fraction .000000005.
  g.PlayedAt = base::Time::FromUnix(1700000000, 5, 3 * 3600);
  EXPECT_EQ(jsonx::Encode(g),
            R"({"id":1,"packageId":42,"projectId":0,"projectName":"","title":"","kind":"client",)"
            R"("chronicle":"","dir":"","versionId":0,"versionNumber":0,"manifestId":"",)"
            R"("totalBytes":0,"launchPath":"","launchArgs":"","review":true,)"
            R"("installedAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("playedAt":"2023-11-15T01:13:20.000000005+03:00"})");
}

TEST_F(DBTest, FileRecords) {
  open();
  const int64_t game = addGame(1);
  // Empty batches are valid and succeed without any record to write or remove.
  EXPECT_FALSE(db_->putFiles(bg, game, {}));
  EXPECT_FALSE(db_->dropFiles(bg, game, {}));

  const std::string h1(64, '1'), h2(64, '2');
  ASSERT_FALSE(db_->putFiles(bg, game,
                             {{"data/a.dat", "Data/A.dat", h1, 10, 100, kFileLinked},
                              {"system/l2.exe", "System/L2.exe", h2, 20, 200, kFileExec}}));
  // An existing key is replaced in place.
  ASSERT_FALSE(db_->putFiles(bg, game, {{"data/a.dat", "data/a.DAT", h2, 11, 101, kFileKeep}}));
  textMap<fileRec> got;
  ASSERT_FALSE(db_->files(bg, game, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["data/a.dat"], (fileRec{"data/a.dat", "data/a.DAT", h2, 11, 101, kFileKeep}));
  EXPECT_EQ(got["system/l2.exe"], (fileRec{"system/l2.exe", "System/L2.exe", h2, 20, 200, kFileExec}));

  // A key without a record is not an error, so a caller need not check first which records exist.
  ASSERT_FALSE(db_->dropFiles(bg, game, {"system/l2.exe", "not/there"}));
  // The map still holds the two entries of the earlier call. A size of 1 therefore also shows that
  // files() replaces what the map held and does not add to it.
  ASSERT_FALSE(db_->files(bg, game, &got));
  EXPECT_EQ(got.size(), 1u);

  // Deleting the game takes its files and its job along.
  addJob(game, 1);
  // The cascade works only on a connection with foreign keys on, so this also depends on the
  // settings the pool applies.
  ASSERT_FALSE(db_->tx(bg, [&](Tx& t) { return t.Exec("DELETE FROM games WHERE id = ?", {game}); }));
  EXPECT_EQ(count("game_files"), 0);
  EXPECT_EQ(count("jobs"), 0);
}

TEST_F(DBTest, JobsInQueueOrderAndState) {
  open();
  // The jobs below are created in an order that differs from their times, so a listing by id would
  // fail. Times 500, 100, 100, 50 must come out as 50, 100, 100, 500, with the tie settled by the
  // lower id, tieB before tieC.
  const int64_t g1 = addGame(1), g2 = addGame(2), g3 = addGame(3), g4 = addGame(4);
  const int64_t late = addJob(g1, 500);
  const int64_t tieB = addJob(g2, 100);
  const int64_t tieC = addJob(g3, 100);
  const int64_t early = addJob(g4, 50);
  // Failing a job must change its state and error text without moving it in the queue.
  ASSERT_FALSE(db_->setJobState(bg, tieC, JobState::Failed, "storage: узел не ответил"));

  std::vector<job> list;
  ASSERT_FALSE(db_->jobs(bg, &list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID, early);
  EXPECT_EQ(list[1].ID, tieB);
  EXPECT_EQ(list[2].ID, tieC);
  EXPECT_EQ(list[3].ID, late);
  EXPECT_EQ(list[2].State, JobState::Failed);
  EXPECT_EQ(list[2].Error, "storage: узел не ответил");
  EXPECT_EQ(list[0].GameID, g4);
  EXPECT_EQ(list[0].Kind, JobKind::Install);
  EXPECT_EQ(list[0].VersionID, 3);
  EXPECT_EQ(list[0].VersionNumber, 2);
  EXPECT_EQ(list[0].ManifestID, "mid");
  EXPECT_EQ(list[0].CreatedAt.UnixNano(), 50);
}

TEST_F(DBTest, ForgetEmptiesEveryTable) {
  open();
  int64_t n = -1;
  // Forgetting an empty library is a success that reports 0.
  ASSERT_FALSE(db_->Forget(bg, &n));
  EXPECT_EQ(n, 0);

  for (int64_t p : {1, 2, 3}) {
    int64_t g = addGame(p);
    addJob(g, p);
    ASSERT_FALSE(db_->putFiles(bg, g, {{"a", "a", std::string(64, 'b'), 1, 1, kFileLinked}}));
  }
  ASSERT_FALSE(db_->tx(bg, [&](Tx& t) {
    return t.Exec("INSERT INTO cache_blobs (sha256, size, mtime, used_at) VALUES (?, 1, 1, 1)",
                  {std::string(64, 'b')});
  }));
  ASSERT_FALSE(db_->Forget(bg, &n));
  // Only games are counted: the three file records, three jobs and one blob deleted along with
  // them do not add to the number.
  EXPECT_EQ(n, 3);
  for (const char* t : {"games", "game_files", "cache_blobs", "jobs"}) EXPECT_EQ(count(t), 0) << t;
}

TEST_F(DBTest, FailedOrCanceledTransactionLeavesNothing) {
  open();
  const base::Error boom = base::NewError("сбой");
  base::Error err = db_->tx(bg, [&](Tx& t) -> base::Error {
    if (base::Error e = t.Exec(
            "INSERT INTO games (package_id, project_id, project_name, title, kind, dir) "
            "VALUES (1, 1, 'a', 'b', 'client', '/x')"))
      return e;
    return boom;
  });
  // The error returned by the body has to come back as it is, so that callers can compare it with
  // the one they raised.
  EXPECT_EQ(err, boom);
  EXPECT_EQ(count("games"), 0);

  auto [ctx, cancel] = base::WithCancel(bg);
  err = db_->tx(ctx, [&](Tx& t) -> base::Error {
    if (base::Error e = t.Exec(
            "INSERT INTO games (package_id, project_id, project_name, title, kind, dir) "
            "VALUES (1, 1, 'a', 'b', 'client', '/x')"))
      return e;
    // The body reports success after canceling, so only a look at the context by tx itself, before
    // the commit, can turn this into a rollback.
    cancel();
    return {};
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(count("games"), 0);

  // A constraint failure of one row rolls back the whole batch.
  const int64_t game = addGame(9);
  err = db_->putFiles(bg, game, {{"a", "a", "h", 1, 1, 0}});
  ASSERT_FALSE(err);
  err = db_->tx(bg, [&](Tx& t) {
    return t.Exec("INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) "
                  "VALUES (?, 'b', 'b', 'h', 1, 1, 0)",
                  {game + 100});
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("FOREIGN KEY"), std::string::npos) << err.Message();
}

// The database and the files SQLite keeps beside it are this user's alone,
// whatever the umask and whatever an earlier run left behind.
TEST_F(DBTest, FilesAreForTheOwnerOnly) {
  const std::vector<std::string> files = {path_, path_ + "-wal", path_ + "-shm"};
  // Lists the modes of the database, its WAL and its shared memory in that order. A file that is
  // missing gives "- ", so it cannot pass for one with the right mode.
  auto modes = [&] {
    std::string out;
    for (const std::string& f : files) {
      struct stat st;
      char buf[16] = "- ";
      if (::stat(f.c_str(), &st) == 0) std::snprintf(buf, sizeof buf, "%o ", unsigned(st.st_mode & 0777));
      out += buf;
    }
    return out;
  };
  const std::string ownerOnly = "600 600 600 ";
  // Under this common umask a file created without care would be readable by everyone (0644). The
  // old value is kept and put back, since the umask belongs to the whole process.
  const mode_t umask = ::umask(022);
  open();
  addGame(1);  // the WAL and its shared memory are in use now
  EXPECT_EQ(modes(), ownerOnly);
  EXPECT_FALSE(db_->Close());
  db_.reset();

  // Left readable by an earlier version: narrowed at the next open.
  for (const std::string& f : {path_, path_ + "-wal"}) {
    // SQLite normally deletes the WAL when the last connection closes cleanly. An empty one is
    // then put in its place, so that the next open meets a file whose mode is too wide.
    if (base::QueryFile(f) == base::FileState::Missing) {
      ASSERT_FALSE(base::WriteFileAtomic(f, "", 0644));
    }
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  }
  open();
  addGame(2);
  EXPECT_EQ(modes(), ownerOnly);
  ::umask(umask);

  // Another user, who may reach the folder, reads none of them.
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can be tried; the modes above hold";
  // Both folders are opened up so that nothing but the files' own modes stands in the way; a
  // folder at 0700 would refuse the other user first and hide a wrong file mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ + "/data").c_str(), 0755), 0);
  const int opened = testsupport::RunUnprivileged([&] {
    int n = 0;
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        n++;
        ::close(fd);
      }
    }
    return n;
  });
  EXPECT_EQ(opened, 0);
}

// What is planted at the database's name or at the names of SQLite's files
// beside it is refused by name: never written through, never waited on.
TEST_F(DBTest, PlantedFilesAreRefused) {
  struct {
    const char* name;
    const char* at;     // suffix of the planted name
    const char* plant;  // "link", "dangling", "pipe"
    const base::Error* why;
  } cases[] = {
      {"a link at the database", "", "link", &base::ErrLinkRefused},
      {"a link to nothing at the database", "", "dangling", &base::ErrLinkRefused},
      {"a named pipe at the database", "", "pipe", &base::ErrNotRegular},
      {"a link at the WAL", "-wal", "link", &base::ErrLinkRefused},
      {"a link at the journal", "-journal", "link", &base::ErrLinkRefused},
      {"a named pipe at the WAL", "-wal", "pipe", &base::ErrNotRegular},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/" + std::to_string(++n), path = folder + "/app.db",
                      planted = path + c.at, target = folder + "/target";
    ASSERT_FALSE(base::MkdirAll(folder));
    const std::string plant = c.plant;
    if (plant == "link") {
      // Only "link" gets a target. For "dangling" it stays absent, because following such a link
      // while creating the database would create the target, and that is what the check at the end
      // looks for.
      ASSERT_FALSE(base::WriteFileAtomic(target, "someone's file"));
    }
    if (plant == "pipe") {
      // Opening a named pipe can block until its other end is opened, which is why the open runs
      // on a thread of its own with a time limit.
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    }
    // Opened on another thread; one still blocked after two minutes counts
    // as a hang and is left behind.
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      base::Error err;
      std::unique_ptr<DB> db;
    };
    // Owned jointly by this loop and the thread: one that is left behind may still finish later
    // and write its result, long after the loop has moved on.
    auto st = std::make_shared<State>();
    std::thread t([st, path] {
      std::unique_ptr<DB> db;
      // Runs before the lock is taken. If the thread held the mutex while it was blocked, wait_for
      // could not take it back and the limit would never end the wait.
      base::Error e = OpenDB(path, &db);
      std::lock_guard<std::mutex> l(st->mu);
      st->err = e;
      st->db = std::move(db);
      st->done = true;
      st->cv.notify_all();
    });
    bool hung;
    {
      std::unique_lock<std::mutex> l(st->mu);
      hung = !st->cv.wait_for(l, std::chrono::minutes(2), [&] { return st->done; });
    }
    if (hung) {
      t.detach();
      ADD_FAILURE() << "the open is still blocked";
      continue;
    }
    t.join();
    // An open that wrongly succeeded is closed here; the check below then reports it as "opened".
    if (st->db) {
      EXPECT_FALSE(st->db->Close());
    }
    EXPECT_TRUE(base::Is(st->err, *c.why)) << (st->err ? st->err.Message() : "opened");
    if (st->err) {
      // The message must name the planted file itself, suffix included, and not just the database
      // beside it.
      EXPECT_EQ(st->err.Message(), "открытие базы: " + planted + ": " + c.why->Message());
    }
    if (plant == "link") {
      EXPECT_EQ(slurp(target), "someone's file");
    }
    if (plant == "dangling") {
      EXPECT_EQ(base::QueryFile(target), base::FileState::Missing);
    }
  }
}

// Manifest paths built to share one value of the standard library's string
// hash, which has a fixed seed and whose rounds can be undone: pairs of
// 16-byte pieces that leave its state alike, one pair after another (each
// pair doubles the paths), found by undoing the last round for a wanted
// state until the piece it gives is made of path characters. The library's
// tables keyed by such texts spread them as any others: a look-up walks a
// few keys, not all of them.
TEST(TextMap, PathsThatShareOneStdHashSpreadOut) {
  constexpr uint64_t mul = 0xc6a4a7935bd1e995ULL;
  uint64_t inv = mul;  // mul * inv = 1 (mod 2^64), by Newton's steps
  // An odd number is its own inverse modulo 8, so the starting value has 3 correct bits. Each step
  // doubles them: 6, 12, 24, 48, then all 64 after the fifth, so six steps are enough.
  for (int i = 0; i < 6; i++) inv *= 2 - mul * inv;
  // This is its own inverse: applied twice it leaves v ^ (v >> 94), and a shift of 94 bits in two
  // steps of 47 clears a 64-bit value. That is why undo can use it again.
  auto mix = [](uint64_t v) { return v ^ (v >> 47); };
  auto f = [&](uint64_t w) { return mix(w * mul) * mul; };  // a word's part in one round
  // Reverses f: multiplying by inv gives mix(w * mul), mix gives w * mul back, and the second inv
  // leaves w.
  auto undo = [&](uint64_t y) { return mix(y * inv) * inv; };
  // There is no capital letter, dot or slash among these, since each finished path has to pass
  // CleanPath and be returned by Key unchanged.
  const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'()+,-;=@[]^_`{}~";
  auto word = [](std::string_view s) {
    uint64_t w;
    std::memcpy(&w, s.data(), 8);
    return w;
  };
  auto valid = [&](uint64_t w) {
    for (int i = 0; i < 8; i++)
      if (chars.find(static_cast<char>(w >> (8 * i))) == std::string::npos) return false;
    return true;
  };
  // A fixed seed makes the search, and so the paths, the same on every run.
  uint64_t seed = 1;
  auto randomWord = [&] {
    std::string s(8, 'a');
    for (char& c : s) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The upper bits are used because the low bits of such a generator repeat after short
      // cycles.
      c = chars[(seed >> 33) % chars.size()];
    }
    return word(s);
  };
  auto text = [](uint64_t a, uint64_t b) {
    std::string s(16, '\0');
    std::memcpy(s.data(), &a, 8);
    std::memcpy(s.data() + 8, &b, 8);
    return s;
  };
  constexpr int kStages = 8;
  // 16 * 8 + 8 = 136 bytes. The length enters the starting state of the hash, so the paths can
  // collide only if they are all equally long; both texts of a pair are therefore 16 bytes.
  constexpr size_t kLength = 16 * kStages + 8;  // with a fixed "0000000/" in the middle
  uint64_t state = 0xc70f6907ULL ^ (kLength * mul);
  std::vector<std::pair<std::string, std::string>> stages;
  for (int k = 0; k < kStages; k++) {
    if (k == kStages / 2) {
      stages.push_back({"0000000/", "0000000/"});
      // The fixed piece passes through the hash like any other word. Without this step the later
      // pairs would be built for a state that no path reaches.
      state = (state ^ f(word("0000000/"))) * mul;
    }
    const uint64_t a1 = randomWord(), b1 = randomWord();
    const uint64_t mid1 = (state ^ f(a1)) * mul;
    for (;;) {
      const uint64_t a2 = randomWord();
      // The same first word would give b2 = b1, a pair of identical texts that adds no new path.
      if (a2 == a1) continue;
      // After two words the state is (mid ^ f(b)) * mul. It is equal for both texts when f(b2) =
      // mid1 ^ f(b1) ^ mid2, where mid2 is the state after a2, so undoing f on that value gives
      // the second word needed.
      const uint64_t b2 = undo(mid1 ^ f(b1) ^ ((state ^ f(a2)) * mul));
      // The computed word can be any 8 bytes, and all of them must be among the 58 allowed
      // characters. With evenly spread words about one try in 144,000 passes, hence the open-ended
      // loop.
      if (!valid(b2)) continue;
      stages.push_back({text(a1, b1), text(a2, b2)});
      // Either text of the pair leads to this state, so the next pair fits both and the stages can
      // be combined freely.
      state = ((mid1 ^ f(b1)) * mul);
      break;
    }
  }
  std::vector<std::string> paths{""};
  for (const auto& [x, y] : stages) {
    std::vector<std::string> next;
    for (const std::string& p : paths) {
      next.push_back(p + x);
      // The fixed piece has equal halves and is added once. The eight real pairs double the list
      // each time, from 1 path to 256.
      if (x != y) next.push_back(p + y);
    }
    paths = std::move(next);
  }
  ASSERT_EQ(paths.size(), size_t{1} << kStages);
  const size_t shared = std::hash<std::string>{}(paths.front());
  for (const std::string& p : paths) {
    std::string clean;
    ASSERT_FALSE(manifest::CleanPath(p, &clean)) << p;
    ASSERT_EQ(manifest::Key(p), p);
    // On a library with another string hash the paths share nothing and the test would show
    // nothing, so it is skipped and does not fail.
    if (std::hash<std::string>{}(p) != shared) GTEST_SKIP() << "the standard library hashes strings otherwise";
  }

  textMap<fileRec> recs;
  for (const std::string& p : paths) recs[p] = fileRec{p, p, "", 1, 0, 0};
  size_t longest = 0;
  // With the standard hash all 256 keys would sit in a single bucket. The limit of 8 leaves room
  // for chance while still ruling out such a pile.
  for (const std::string& p : paths) longest = std::max(longest, recs.bucket_size(recs.bucket(p)));
  EXPECT_LE(longest, 8u) << "of " << paths.size() << " keys in " << recs.bucket_count() << " buckets";
}

}  // namespace
// A database that another user made (before the data folder was closed to
// them), or that has a second name, is refused: whoever owns the file or
// holds the other name keeps reading it whatever its mode. That holds for
// the user's own hard link too; once it is gone the database opens with its
// rows and its WAL.
TEST_F(DBTest, AnotherUsersOrAHardLinkedDatabaseIsRefused) {
  open();
  addGame(1);
  EXPECT_FALSE(db_->Close());
  db_.reset();
  const std::string elsewhere = dir_ + "/elsewhere";
  // A second name raises the file's link count to 2, which the message reports, although the owner
  // is the right one. Removing the name brings the count back to 1 and the same file opens.
  ASSERT_EQ(::link(path_.c_str(), elsewhere.c_str()), 0);
  base::Error e = OpenDB(path_, &db_);
  EXPECT_TRUE(base::Is(e, base::ErrNotOwn)) << (e ? e.Message() : "opened");
  EXPECT_EQ(e.Message(), "открытие базы: " + path_ + ": " + base::ErrNotOwn.Message() + " (владелец " +
                             std::to_string(::geteuid()) + ", ссылок 2)");
  ASSERT_EQ(::unlink(elsewhere.c_str()), 0);
  open();
  EXPECT_EQ(count("games"), 1);
  EXPECT_FALSE(db_->Close());
  db_.reset();

  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant a file";
  // Another user, while the folder was open to all, made the database or
  // SQLite's file beside it, keeping a name of its own for it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const char* at : {"", "-wal"}) {
    SCOPED_TRACE(std::string("planted: app.db") + at);
    const std::string folder = dir_ + "/open" + at, path = folder + "/app.db", planted = path + at;
    ASSERT_FALSE(base::MkdirAll(folder));
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(testsupport::RunUnprivileged([&] {
                // O_EXCL makes sure the file is really created, and so owned, by the other user.
                // The results 1 and 2 tell a failed creation from a failed link when the setup
                // itself goes wrong.
                const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) return 1;
                ::close(fd);
                return ::link(planted.c_str(), (planted + ".mine").c_str()) == 0 ? 0 : 2;
              }),
              0);
    // The folder is closed again before the open, so the refusal has to come from the file's owner
    // and link count and not from the folder's mode.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::unique_ptr<DB> db;
    e = OpenDB(path, &db);
    EXPECT_TRUE(base::Is(e, base::ErrNotOwn)) << (e ? e.Message() : "opened");
    EXPECT_NE(e.Message().find(planted + ": "), std::string::npos) << e.Message();
    if (db) {
      EXPECT_FALSE(db->Close());
    }
    struct stat st;
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "written through the other user's file";
  }
}

namespace {

// The uninstalls begun and not ended, as a new opening of the database (a
// start of the program) reads them: a game is told stopped once its
// uninstall stopped (with why) or was cut off (without), never while it
// runs, and only for the row it was marked on; what cannot be recorded marks
// nothing.
struct markedGame {
  // Of each recorded game only the id is read, which is all the comparisons below need.
  int64_t id = 0;
};
JSONX_RECORD(markedGame, JSONX_F(id, "id"));
struct markedGames {
  std::vector<markedGame> games;
};
JSONX_RECORD(markedGames, JSONX_F(games, "games"));

TEST_F(DBTest, AnUninstallBegunIsToldStoppedForItsRowAcrossStarts) {
  open();
  const std::string record = dir_ + "/data/" + kUninstallsFile;
  // Puts the two fields into one text: "whole" for a game not told stopped, "stopped: " plus the
  // reason otherwise. An uninstall that was cut off shows as "stopped: " with nothing after it.
  const auto told = [&](int64_t id) {
    games::Game g;
    EXPECT_FALSE(db_->Game(bg, id, &g));
    return g.UninstallStopped ? "stopped: " + g.UninstallError : std::string("whole");
  };
  // The marks in memory go with the old object, so whatever is told afterwards was read from the
  // record on disk.
  const auto restart = [&] {
    ASSERT_FALSE(db_->Close());
    db_.reset();
    open();
  };
  // Reads the file and not the marks in memory, so a test can see when the two differ. The ids
  // come in the order of the record.
  const auto inRecord = [&] {
    std::string text;
    EXPECT_FALSE(base::ReadFile(record, &text));
    markedGames m;
    EXPECT_FALSE(jsonx::Decode(text, m)) << text;
    std::vector<int64_t> ids;
    for (const auto& g : m.games) ids.push_back(g.id);
    return ids;
  };
  EXPECT_FALSE(db_->uninstallsUnread());
  // What a previous version of the program reads, the database, stays as it
  // was: the same schema, the same version.
  const auto schema = [&] {
    std::string text;
    int64_t version = 0;
    EXPECT_FALSE(db_->run(bg, [&](Conn& k) -> base::Error {
      // The automatic indexes have no SQL text, so their joined value is NULL and group_concat
      // passes over it.
      if (base::Error e = k.QueryRow("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master").Scan({&text}))
        return e;
      return k.QueryRow("PRAGMA user_version").Scan({&version});
    }));
    return text + " v" + std::to_string(version);
  };
  const std::string before = schema();
  const int64_t a = addGame(1), b = addGame(2), c = addGame(3);
  const std::string why = "unsafe_path: /lib/games/x-1/saves/cloud: папка другой файловой системы";

  ASSERT_FALSE(db_->beginUninstall(bg, a));
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(told(a), "whole") << "told stopped while it runs";
  ASSERT_FALSE(db_->stopUninstall(a, why));
  EXPECT_EQ(told(a), "stopped: " + why);
  std::vector<games::Game> list;
  ASSERT_FALSE(db_->Games(bg, &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].UninstallStopped && !list[1].UninstallStopped && !list[2].UninstallStopped);
  EXPECT_NE(jsonx::Encode(list[0]).find(R"("uninstallStopped":true,"uninstallError":"unsafe_path: )"), std::string::npos);
  // A game that is not stopped must carry neither of the two members, not even with false or empty
  // values.
  EXPECT_EQ(jsonx::Encode(list[1]).find("uninstall"), std::string::npos);

  // One cut off by the end of the program, and a stop, are both read again.
  ASSERT_FALSE(db_->beginUninstall(bg, b));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(told(a), "stopped: " + why);
  EXPECT_EQ(told(b), "stopped: ");
  EXPECT_EQ(schema(), before);

  // A job that finished on the game since, a game uninstalled by a program
  // that knows nothing of the record: the marks go.
  ASSERT_FALSE(db_->beginUninstall(bg, c));
  ASSERT_FALSE(db_->stopUninstall(c, "busy"));
  // The row was marked with updated_at 0. With 5 in it the mark no longer fits, and the game is
  // told whole at once, before any restart.
  ASSERT_FALSE(db_->run(bg, [&](Conn& k) { return k.Exec("UPDATE games SET updated_at = 5 WHERE id = ?", {a}); }));
  ASSERT_FALSE(db_->run(bg, [&](Conn& k) { return k.Exec("DELETE FROM games WHERE id = ?", {c}); }));
  EXPECT_EQ(told(a), "whole");
  // Both changes went past the calls that keep the marks, so the record still names all three
  // games. The next opening drops a, whose row has changed, and c, whose row is gone.
  EXPECT_EQ(inRecord(), (std::vector<int64_t>{a, b, c}));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(told(a), "whole");
  EXPECT_EQ(told(b), "stopped: ");
  EXPECT_EQ(inRecord(), (std::vector<int64_t>{b}));

  // The uninstall ended: its mark goes with the row.
  ASSERT_FALSE(db_->beginUninstall(bg, b));
  ASSERT_FALSE(db_->endUninstall(b));
  EXPECT_EQ(inRecord(), std::vector<int64_t>{});
  EXPECT_TRUE(base::Is(db_->beginUninstall(bg, 99), ErrNotFound));

  // A record that cannot be read is told at the opening; one that cannot be
  // written marks nothing, and says so.
  ASSERT_FALSE(db_->beginUninstall(bg, b));
  ASSERT_FALSE(db_->stopUninstall(b, "busy"));
  ASSERT_EQ(::unlink(record.c_str()), 0);
  ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
  // A directory with something in it can neither be read as a file nor be replaced by renaming a
  // file over it. This holds for root too, whom permission bits would not stop.
  ASSERT_EQ(::mkdir((record + "/in").c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(db_->uninstallsUnread());
  // The mark was lost with the record, so b is told whole although its uninstall did stop;
  // uninstallsUnread is the only sign of that.
  EXPECT_EQ(told(b), "whole");
  base::Error e = db_->beginUninstall(bg, a);
  EXPECT_NE(e.Message().find("запись отметки о начатом удалении"), std::string::npos) << e.Message();
  // Stopping a game that has no mark succeeds and does not create one.
  ASSERT_FALSE(db_->stopUninstall(a, "busy"));
  EXPECT_EQ(told(a), "whole") << "marked without a record";
}

}  // namespace
}  // namespace games
