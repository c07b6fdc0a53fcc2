// Speed of the library database and of adopting blobs into the cache.
//
//   games_bench [--dir DIR] [--rows N] [--runs N]
//
// In DIR (default /tmp/tavrin-games-bench), prints:
//   - recording N game-file rows (default 200000) through DB::putFiles in
//     batches of 500, one transaction per batch, as the job runner records
//     placed files, next to the same statement on the SQLite C API (prepared
//     once, bound per row, same schema and settings) in the same batches and
//     in one transaction, and the `sqlite3` command-line tool running the
//     statements as text in one transaction; the row count is checked after
//     every run (goal: putFiles at least 0.9 of the C API with the same
//     batches);
//   - the cost of flushing blobs to disk when they are adopted into the
//     cache, for small and large blobs: Cache::Adopt of freshly written
//     files, and how much of it is the flush (Adopt's other work is measured
//     on files already written out by sync(2), minus a bare fsync of such a
//     file, which is the disk's fixed cost per flush).
// Each figure is the best of --runs runs (default 3). Files are removed at the end.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "client/games/cache.h"
#include "client/games/db.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "platform/fs/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void die(const std::string& what, const base::Error& err = {}) {
  std::fprintf(stderr, "games_bench: %s%s%s\n", what.c_str(), err ? ": " : "",
               err.Message().c_str());
  std::exit(1);
}

std::string hex64(std::mt19937_64& rng) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, '0');
  for (char& c : s) c = digits[rng() & 15];
  return s;
}

std::vector<games::fileRec> makeRows(int n) {
  std::mt19937_64 rng(42);
  std::vector<games::fileRec> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "Data/Dir%03d/File%06d.dat", i / 1000, i);
    std::string path = name;
    games::fileRec r;
    r.Key = base::ToLower(path);
    r.Path = path;
    r.SHA256 = hex64(rng);
    r.Size = static_cast<int64_t>(rng() % (64 << 20));
    r.MTime = 1700000000000000000 + i;
    r.Flags = (i % 7 == 0) ? games::kFileExec : games::kFileLinked;
    rows.push_back(std::move(r));
  }
  return rows;
}

// A fresh database with the schema and one game (id 1).
std::unique_ptr<games::DB> freshDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(path, &db)) die("база", e);
  base::Error e = db->tx(bg, [](games::Tx& t) {
    return t.Exec(
        "INSERT INTO games (id, package_id, project_id, project_name, title, kind, dir) "
        "VALUES (1, 1, 1, 'Bench', 'Client', 'client', '/lib/games/Bench-1')");
  });
  if (e) die("игра", e);
  return db;
}

double oursOnce(const std::string& path, const std::vector<games::fileRec>& rows) {
  auto db = freshDB(path);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < rows.size(); i += 500) {
    std::vector<games::fileRec> batch(rows.begin() + static_cast<long>(i),
                                      rows.begin() + static_cast<long>(std::min(rows.size(), i + 500)));
    if (base::Error e = db->putFiles(bg, 1, batch)) die("putFiles", e);
  }
  const auto t1 = Clock::now();
  base::Drop(db->Close(), "cleanup");
  return seconds(t0, t1);
}

[[noreturn]] void dieSQL(sqlite3* db, const std::string& what) {
  die(what + ": " + (db ? sqlite3_errmsg(db) : "нет базы"));
}

// The rows of game 1 in the database at `path`, counted by the C API.
int64_t countRows(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) dieSQL(db, "подсчёт");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM game_files WHERE game_id = 1", -1, &st, nullptr) != SQLITE_OK)
    dieSQL(db, "подсчёт");
  if (sqlite3_step(st) != SQLITE_ROW) dieSQL(db, "подсчёт");
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

void checkRows(const std::string& path, size_t want, const char* who) {
  const int64_t n = countRows(path);
  if (n != static_cast<int64_t>(want))
    die(base::Sprintf("%s: в базе %d строк, ожидалось %d", who, n, static_cast<int64_t>(want)));
}

// The peer: the same statement on the SQLite C API, prepared once and bound
// per row, on a database with the same schema and the same settings as ours
// (WAL, foreign keys, synchronous NORMAL, cache, checkpoint and journal
// limits); `batch` rows per transaction (0: all in one).
double peerOnce(const std::string& path, const std::vector<games::fileRec>& rows, size_t batch) {
  base::Drop(freshDB(path)->Close(), "cleanup");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) dieSQL(db, "peer: open");
  const char* pragmas =
      "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
      "PRAGMA cache_size = -16384; PRAGMA wal_autocheckpoint = 10000; PRAGMA journal_size_limit = 67108864;";
  if (sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) dieSQL(db, "peer: pragmas");
  const auto t0 = Clock::now();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT (game_id, key) DO UPDATE "
                         "SET path = excluded.path, sha256 = excluded.sha256, size = excluded.size, "
                         "mtime = excluded.mtime, flags = excluded.flags",
                         -1, &st, nullptr) != SQLITE_OK)
    dieSQL(db, "peer: prepare");
  const size_t step = batch == 0 ? rows.size() : batch;
  for (size_t i = 0; i < rows.size(); i += step) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) dieSQL(db, "peer: begin");
    for (size_t k = i; k < std::min(rows.size(), i + step); ++k) {
      const games::fileRec& r = rows[k];
      sqlite3_bind_int64(st, 1, 1);
      sqlite3_bind_text(st, 2, r.Key.data(), static_cast<int>(r.Key.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, r.Path.data(), static_cast<int>(r.Path.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r.SHA256.data(), static_cast<int>(r.SHA256.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, r.Size);
      sqlite3_bind_int64(st, 6, r.MTime);
      sqlite3_bind_int64(st, 7, r.Flags);
      if (sqlite3_step(st) != SQLITE_DONE) dieSQL(db, "peer: insert");
      sqlite3_reset(st);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) dieSQL(db, "peer: commit");
  }
  sqlite3_finalize(st);
  const auto t1 = Clock::now();
  sqlite3_close(db);
  return seconds(t0, t1);
}

std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

double toolOnce(const std::string& path, const std::string& script) {
  base::Drop(freshDB(path)->Close(), "cleanup");
  const std::string cmd = "sqlite3 '" + path + "' < '" + script + "' > /dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("sqlite3 не отработал: " + cmd);
  const auto t1 = Clock::now();
  return seconds(t0, t1);
}

void writeBlob(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("запись " + path);
}

enum class Mode { adoptFresh, adoptOnDisk, fsyncOnly };

// Writes n blobs of the given size to the cache's temporary folder and times
// one of: Adopt of the fresh files (their bytes still in the page cache, so
// Adopt's fsync writes them out); Adopt of files written out by sync(2)
// beforehand; or a bare fsync of each such file (the disk's flush floor).
double adoptOnce(const std::string& dir, int n, size_t size, Mode mode, uint64_t seed,
                 int workers = 1) {
  std::filesystem::remove_all(dir);
  auto db = freshDB(dir + "/app.db");
  std::unique_ptr<games::Cache> cache;
  if (base::Error e = games::OpenCache(dir + "/cache", db.get(), &cache)) die("кэш", e);
  std::mt19937_64 rng(seed);
  std::vector<std::pair<std::string, std::string>> files;  // hash, temp path
  std::string data(size, '\0');
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < size; k += 8) {
      uint64_t v = rng();
      std::memcpy(&data[k], &v, std::min<size_t>(8, size - k));
    }
    const std::string hash = cas::HashBytes(data);
    std::string tmp;
    if (base::Error e = cache->TempPath(hash, &tmp)) die("TempPath", e);
    writeBlob(tmp, data);
    files.emplace_back(hash, tmp);
  }
  if (mode != Mode::adoptFresh) ::sync();
  const auto t0 = Clock::now();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) {
      const auto& [hash, tmp] = files[i];
      base::Error e =
          mode == Mode::fsyncOnly ? platform::fs::SyncPath(tmp) : cache->Adopt(bg, hash, tmp);
      if (e) die("Adopt", e);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  const auto t1 = Clock::now();
  base::Drop(db->Close(), "cleanup");
  return seconds(t0, t1);
}

}  // namespace

int installBench(const std::string& dir, double gib, int files, int cores, int rounds, bool parts);

int main(int argc, char** argv) {
  std::string dir = "/tmp/tavrin-games-bench";
  int rows = 200000, runs = 3;
  double gameGiB = 0;
  int gameFiles = 10000, cores = 4, verifyRounds = 3;
  bool installParts = false;
  bool onlyGame = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--rows") rows = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--game-gib") gameGiB = std::atof(argv[i + 1]);
    else if (a == "--game-files") gameFiles = std::atoi(argv[i + 1]);
    else if (a == "--cores") cores = std::atoi(argv[i + 1]);
    else if (a == "--verify-rounds") verifyRounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--install-parts") installParts = std::string(argv[i + 1]) == "1";
    else if (a == "--only-game") onlyGame = std::string(argv[i + 1]) == "1";
    else die("неизвестный ключ " + a);
  }
  if (rows < 1 || runs < 1) die("--rows и --runs должны быть больше 0");
  if (onlyGame) return installBench(dir + "/game", gameGiB > 0 ? gameGiB : 2, gameFiles, cores, verifyRounds, installParts);
  std::filesystem::remove_all(dir);
  if (base::Error e = base::MkdirAll(dir, 0755)) die("папка", e);

  // ---- game-file rows -------------------------------------------------------
  const auto recs = makeRows(rows);
  const std::string script = dir + "/inserts.sql";
  {
    std::ofstream out(script);
    out << "PRAGMA foreign_keys = ON;\nPRAGMA synchronous = NORMAL;\nBEGIN IMMEDIATE;\n";
    for (const auto& r : recs)
      out << "INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) VALUES (1, "
          << sqlText(r.Key) << ", " << sqlText(r.Path) << ", " << sqlText(r.SHA256) << ", "
          << r.Size << ", " << r.MTime << ", " << r.Flags
          << ") ON CONFLICT (game_id, key) DO UPDATE SET path = excluded.path, sha256 = "
             "excluded.sha256, size = excluded.size, mtime = excluded.mtime, flags = excluded.flags;\n";
    out << "COMMIT;\n";
    if (!out) die("запись " + script);
  }
  double ours = 1e9, tool = 1e9, peer = 1e9, peerOne = 1e9;
  for (int r = 0; r < runs; ++r) {
    ours = std::min(ours, oursOnce(dir + "/ours.db", recs));
    checkRows(dir + "/ours.db", recs.size(), "putFiles");
    peer = std::min(peer, peerOnce(dir + "/peer.db", recs, 500));
    checkRows(dir + "/peer.db", recs.size(), "C API, batches of 500");
    peerOne = std::min(peerOne, peerOnce(dir + "/peer1.db", recs, 0));
    checkRows(dir + "/peer1.db", recs.size(), "C API, one transaction");
    tool = std::min(tool, toolOnce(dir + "/tool.db", script));
    checkRows(dir + "/tool.db", recs.size(), "sqlite3 tool");
  }
  std::printf("game-file rows: %d (row counts checked after every run)\n", rows);
  std::printf("  putFiles, batches of 500:          %8.3f s  %9.0f rows/s\n", ours, rows / ours);
  std::printf("  C API prepared, batches of 500:    %8.3f s  %9.0f rows/s\n", peer, rows / peer);
  std::printf("  C API prepared, one transaction:   %8.3f s  %9.0f rows/s\n", peerOne, rows / peerOne);
  std::printf("  sqlite3 tool, one transaction:     %8.3f s  %9.0f rows/s\n", tool, rows / tool);
  std::printf("  ratio to C API, same batches:      %8.2f  (goal >= 0.90)\n", peer / ours);
  std::printf("  ratio to C API, one transaction:   %8.2f  (the limit)\n", peerOne / ours);
  std::printf("  ratio to sqlite3 tool:             %8.2f\n", tool / ours);

  // ---- adopting blobs -------------------------------------------------------
  struct Size {
    const char* name;
    int n;
    size_t size;
  };
  const Size sizes[] = {{"16 KiB", 1000, 16 << 10}, {"4 MiB", 64, 4 << 20}};
  std::printf("adopting blobs (flushed to disk before the rename), per blob:\n");
  for (const Size& s : sizes) {
    double fresh = 1e9, onDisk = 1e9, floor = 1e9;
    for (int r = 0; r < runs; ++r) {
      fresh = std::min(fresh, adoptOnce(dir + "/adopt", s.n, s.size, Mode::adoptFresh, 7 + r));
      onDisk = std::min(onDisk, adoptOnce(dir + "/adopt", s.n, s.size, Mode::adoptOnDisk, 1007 + r));
      floor = std::min(floor, adoptOnce(dir + "/adopt", s.n, s.size, Mode::fsyncOnly, 2007 + r));
    }
    const double ms = 1000.0 / s.n;
    const double unflushed = std::max(0.0, onDisk - floor);  // Adopt's other work
    const double mib = static_cast<double>(s.n) * static_cast<double>(s.size) / (1 << 20);
    std::printf("  %4d x %-6s  Adopt %7.3f ms (%7.1f MiB/s)  of which flushing %7.3f ms"
                "  [Adopt of bytes already on disk %6.3f ms, bare fsync of a clean file %6.3f ms]\n",
                s.n, s.name, fresh * ms, mib / fresh, (fresh - unflushed) * ms, onDisk * ms, floor * ms);
  }
  // Downloads adopt their blobs from up to 16 workers at once.
  double parallel = 1e9;
  for (int r = 0; r < runs; ++r)
    parallel = std::min(parallel, adoptOnce(dir + "/adopt", 1000, 16 << 10, Mode::adoptFresh, 3007 + r, 16));
  std::printf("  1000 x 16 KiB by 16 workers at once: Adopt %7.3f ms per blob (%7.1f MiB/s)\n",
              parallel, 1000 * 16.0 / 1024 / parallel);
  std::filesystem::remove_all(dir);
  if (gameGiB > 0) return installBench(dir + "/game", gameGiB, gameFiles, cores, verifyRounds, installParts);
  return 0;
}
