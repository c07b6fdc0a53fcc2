// The install and verify benchmark of games_bench: a generated game from the
// fake storage node over loopback into a library, next to `cp -r` of the same
// bytes on the same disk; a verify of the installed game, and the survey of
// an update that finds no records, next to `find | xargs -P<cores> sha256sum`
// and to <cores> `openssl dgst -sha256` processes over the same folder; the
// peak resident memory during the install.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "client/games/library.h"
#include "devhub/node/node.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/pack/pack.h"
#include "platform/fs/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void fail(const std::string& what, const base::Error& err = {}) {
  std::fprintf(stderr, "games_bench: %s%s%s\n", what.c_str(), err ? ": " : "", err.Message().c_str());
  std::exit(1);
}

// Peak resident memory (VmHWM) in KiB; reset with resetPeak.
int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fill(std::string& buf, size_t n, bool compressible, uint64_t seed) {
  buf.resize(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint64_t v = compressible ? (x & 0x0F0F0F0F0F0F0F0Full) : x;  // half the bits random
    std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
  }
}

std::string packed(const std::string& raw) {
  base::StringReader r(raw);
  auto z = pack::Reader(bg, r);
  base::StringWriter w;
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = 0;
    base::Error e = z->Read(buf.data(), buf.size(), &n);
    w.out.append(buf.data(), n);
    if (e) break;
  }
  base::Drop(z->Close(), "cleanup");
  return w.out;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The regular files below dir (relative paths), dealt into `ways` lists of
// about the same bytes: the largest first, each to the lightest list so far.
// Each list is written NUL-separated to listDir/share-<k>; their names.
std::vector<std::string> shares(const std::string& dir, int ways, const std::string& listDir) {
  std::vector<std::pair<int64_t, std::string>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files.emplace_back(static_cast<int64_t>(e.file_size()),
                         std::filesystem::relative(e.path(), dir).string());
  std::sort(files.begin(), files.end(), std::greater<>());
  std::vector<std::string> lists(static_cast<size_t>(ways));
  std::vector<int64_t> bytes(static_cast<size_t>(ways), 0);
  for (const auto& [size, rel] : files) {
    const size_t k = static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
    bytes[k] += size;
    lists[k] += rel;
    lists[k].push_back('\0');
  }
  std::vector<std::string> names;
  for (int k = 0; k < ways; ++k) {
    names.push_back(base::Sprintf("%s/share-%d", listDir, k));
    std::ofstream(names.back(), std::ios::binary) << lists[static_cast<size_t>(k)];
  }
  return names;
}

// `ways` openssl dgst processes side by side, each over its share of the
// files below dir, in one invocation each; the seconds they took together.
double opensslShares(const std::string& dir, const std::vector<std::string>& lists) {
  std::string cmd = "cd '" + dir + "' || exit 1; ";
  for (size_t k = 0; k < lists.size(); ++k)
    cmd += base::Sprintf("xargs -0 -a '%s' openssl dgst -sha256 > /dev/null & p%d=$!; ", lists[k], k);
  for (size_t k = 0; k < lists.size(); ++k) cmd += base::Sprintf("%swait $p%d", k ? " && " : "", k);
  auto t = Clock::now();
  if (run(cmd) != 0) fail("openssl dgst");
  return since(t);
}

double sha256sumAll(const std::string& dir, int cores) {
  auto t = Clock::now();
  if (run(base::Sprintf("cd '%s' && find . -type f -print0 | xargs -0 -P%d -n 64 sha256sum > /dev/null",
                        dir, cores)) != 0)
    fail("sha256sum");
  return since(t);
}

}  // namespace

int installBench(const std::string& dir, double gib, int files, int cores, int rounds, bool parts) {
  const std::string src = dir + "/src", nodeDir = dir + "/node", libDir = dir + "/lib",
                    copyDir = dir + "/copy";
  std::filesystem::remove_all(dir);
  if (base::Error e = base::MkdirAll(src, 0755)) fail("папка", e);
  std::unique_ptr<devhub::node::Server> node;
  devhub::node::Config nc;
  if (base::Error e = devhub::node::New(nodeDir, &node, nc)) fail("узел", e);

  // Sizes: 8 files of 64 MiB, the rest log-uniform from 1 KiB to 1 MiB,
  // scaled so that the whole game has the asked size.
  const int64_t total = static_cast<int64_t>(gib * (1 << 30));
  std::mt19937_64 rng(42);
  std::vector<int64_t> sizes;
  const int big = std::min(8, files);
  for (int i = 0; i < big; ++i) sizes.push_back(64 << 20);
  double small = 0;
  std::vector<double> raw;
  for (int i = big; i < files; ++i) {
    double s = 1024.0 * std::pow(1024.0, std::uniform_real_distribution<double>(0, 1)(rng));
    raw.push_back(s);
    small += s;
  }
  const double scale = std::max(0.01, static_cast<double>(total - int64_t{big} * (64 << 20)) / small);
  for (double s : raw)
    sizes.push_back(std::clamp<int64_t>(static_cast<int64_t>(s * scale), 1024, 64 << 20));

  std::printf("install and verify: %d files, %.2f GiB, a quarter packed, %d cores\n", files, gib, cores);
  auto t0 = Clock::now();
  manifest::Manifest m;
  m.Version = 2;
  int64_t bytes = 0;
  std::string buf;
  for (int i = 0; i < files; ++i) {
    const bool pack = i % 4 == 1;
    char rel[48];
    std::snprintf(rel, sizeof rel, "d%02d/sub%d/file-%05d.bin", i % 37, i % 5, i);
    fill(buf, static_cast<size_t>(sizes[i]), pack, static_cast<uint64_t>(i) + 1);
    bytes += sizes[i];
    const std::string path = src + "/" + rel;
    if (base::Error e = base::MkdirAll(base::DirName(path), 0755)) fail("папка", e);
    std::ofstream(path, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    manifest::Entry e;
    e.Path = rel;
    e.Size = sizes[i];
    e.SHA256 = cas::HashBytes(buf);
    if (pack) {
      std::string z = packed(buf);
      if (pack::Worth(e.Size, static_cast<int64_t>(z.size()))) {
        e.Packed = manifest::Packed{"zstd", static_cast<int64_t>(z.size()), cas::HashBytes(z)};
        node->AddBlob(z);
      } else {
        node->AddBlob(buf);
      }
    } else {
      node->AddBlob(buf);
    }
    m.Files.push_back(std::move(e));
  }
  std::string().swap(buf);
  std::sort(m.Files.begin(), m.Files.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  const std::string json = jsonx::Encode(m);
  std::string id;
  if (base::Error e = m.ID(&id)) fail("манифест", e);
  std::printf("  fixture made in %.1f s (%.2f GiB raw)\n", since(t0), static_cast<double>(bytes) / (1 << 30));
  {
    int64_t blobBytes = 0, unpacked = 0;
    for (const manifest::Blob& b : m.Blobs()) blobBytes += b.Size;
    for (const manifest::Entry& e : m.Files)
      if (e.Packed) unpacked += e.Size;
    std::printf("  the engine writes %.2f GiB of blobs and %.2f GiB of unpacked files (cp -r: %.2f GiB)\n",
                static_cast<double>(blobBytes) / (1 << 30), static_cast<double>(unpacked) / (1 << 30),
                static_cast<double>(bytes) / (1 << 30));
  }
  run("sync");

  // cp -r of the same bytes on the same disk.
  auto tc = Clock::now();
  if (run("cp -r '" + src + "' '" + copyDir + "'") != 0) fail("cp -r");
  run("sync");
  const double cpSec = since(tc);
  std::filesystem::remove_all(copyDir);
  run("sync");
  std::printf("  cp -r took %.2f s; the install starts\n", cpSec);
  std::fflush(stdout);

  // The engine: a fresh library with a real database, 16 workers.
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(dir + "/data/app.db", &db)) fail("база", e);
  games::Options opts;
  opts.Parallel = 16;
  const apitypes::NodeAddr addr = node->Addr(1, "bench");
  games::Grants grants = [addr](const base::Context&, games::DownloadPlan* p) {
    p->Grant = "grant";
    p->ExpiresAt = base::Time::FromWall(std::chrono::system_clock::now() + std::chrono::hours(1));
    p->Nodes = {addr};
    return base::Error();
  };
  // The engine's volume flushes, counted and timed; skipped altogether for
  // the install that shows what they cost (--install-parts).
  struct flushes {
    std::atomic<int> n{0};
    std::atomic<int64_t> nanos{0};
  } cacheFlushes, gameFlushes;
  std::atomic<bool> flushing{true};
  auto timed = [&](flushes& f) {
    return [&f, &flushing](const std::string& dir) -> base::Error {
      f.n++;
      if (!flushing) return {};
      auto t = Clock::now();
      base::Error e = platform::fs::SyncVolume(dir);
      f.nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
      return e;
    };
  };
  auto resetFlushes = [&] {
    cacheFlushes.n = gameFlushes.n = 0;
    cacheFlushes.nanos = gameFlushes.nanos = 0;
  };
  auto printFlushes = [&] {
    std::printf("    flushes: %d of the cache (%.2f s in all), %d of the game folder (%.2f s in all)\n",
                cacheFlushes.n.load(), static_cast<double>(cacheFlushes.nanos.load()) / 1e9, gameFlushes.n.load(),
                static_cast<double>(gameFlushes.nanos.load()) / 1e9);
    resetFlushes();
  };
  std::unique_ptr<games::Library> lib;
  games::Env env;
  env.flushCache = timed(cacheFlushes);
  env.flushDisk = timed(gameFlushes);
  if (base::Error e = games::Open(libDir, db.get(), grants,
                                  std::make_shared<games::NodeDownloader>(transfer::New("bench")), opts,
                                  nullptr, nullptr, &lib, env))
    fail("библиотека", e);
  games::InstallRequest req;
  req.PackageID = 1;
  req.ProjectID = 1;
  req.ProjectName = "Bench";
  req.Kind = apitypes::PackageKind::Client;
  req.target = {1, 1, id, json, "", ""};
  resetPeak();
  auto ti = Clock::now();
  games::Game g;
  if (base::Error e = lib->Install(bg, req, &g)) fail("установка", e);
  // Waits for the job to end; the seconds of each phase it went through.
  auto waitDone = [&](bool print) {
    std::map<std::string, double> phases;
    std::string phase;
    auto tp = Clock::now();
    for (;;) {
      auto jobs = lib->Jobs();
      const std::string now = jobs.empty() ? "" : jsonx::TextOf(jobs[0].phase);
      if (now != phase) {
        if (!phase.empty()) {
          phases[phase] += since(tp);
          if (print) std::printf("    phase %-12s %7.2f s\n", phase.c_str(), since(tp));
        }
        phase = now;
        tp = Clock::now();
      }
      if (jobs.empty()) return phases;
      if (jobs[0].state == games::JobState::Failed) fail("задача: " + jobs[0].problem + ": " + jobs[0].detail);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  waitDone(true);
  printFlushes();
  run("sync");
  const double installSec = since(ti);
  const int64_t peak = peakKiB();

  // Verify, and the survey of an update that finds the files but none of
  // their records (every file hashed), next to sha256sum and openssl over the
  // same folder, the same number of processes as cores; each the best of the
  // rounds, taken in turn.
  run("sync");
  const std::vector<std::string> lists = shares(g.Dir, cores, dir);
  double verifySec = 1e18, checkSec = 1e18, surveySec = 1e18, shaSec = 1e18, sslSec = 1e18;
  for (int r = 0; r < rounds; ++r) {
    auto tv = Clock::now();
    if (base::Error e = lib->Verify(bg, g.ID)) fail("проверка", e);
    auto ph = waitDone(false);
    const double v = since(tv);
    verifySec = std::min(verifySec, v);
    checkSec = std::min(checkSec, ph["checking"]);
    const double sha = sha256sumAll(g.Dir, cores);
    shaSec = std::min(shaSec, sha);
    const double ssl = opensslShares(g.Dir, lists);
    sslSec = std::min(sslSec, ssl);
    if (base::Error e = db->run(bg, [&](games::Conn& c) {
          return c.Exec("DELETE FROM game_files WHERE game_id = ?", {g.ID});
        }))
      fail("записи о файлах", e);
    games::Target t = req.target;
    t.VersionID = t.VersionNumber = 2 + r;
    if (base::Error e = lib->Update(bg, g.ID, t)) fail("обновление", e);
    auto up = waitDone(false);
    surveySec = std::min(surveySec, up["preparing"]);
    std::printf("  round %d: verify %.2f s (checking %.2f s), update survey %.2f s, sha256sum -P%d %.2f s, "
                "%d openssl dgst %.2f s\n",
                r + 1, v, ph["checking"], up["preparing"], cores, sha, cores, ssl);
  }

  // The same install once more without its flushes (the cache cleared
  // first, so that every blob is fetched again): what the flushes cost.
  double noFlushSec = 0;
  if (parts) {
    if (base::Error e = lib->Uninstall(bg, g.ID)) fail("удаление", e);
    int64_t freed = 0;
    if (base::Error e = lib->ClearCache(bg, &freed)) fail("очистка кэша", e);
    run("sync");
    resetFlushes();
    flushing = false;
    auto tn = Clock::now();
    std::printf("  the install again, without its flushes:\n");
    req.PackageID = req.ProjectID = 2;
    if (base::Error e = lib->Install(bg, req, &g)) fail("установка", e);
    waitDone(true);
    printFlushes();
    run("sync");
    noFlushSec = since(tn);
    flushing = true;
  }

  const double gibs = static_cast<double>(bytes) / (1 << 30);
  std::printf("  install (engine, 16 workers): %7.2f s  %7.1f MiB/s\n", installSec, gibs * 1024 / installSec);
  std::printf("  cp -r:                        %7.2f s  %7.1f MiB/s\n", cpSec, gibs * 1024 / cpSec);
  std::printf("  install ratio (cp time / ours): %5.2f  (goal >= 0.70)\n", cpSec / installSec);
  if (parts)
    std::printf("  install without flushes:      %7.2f s  (ratio %.2f; not a goal: the flushes stay)\n", noFlushSec,
                cpSec / noFlushSec);
  std::printf("  verify (engine, whole job):   %7.2f s  %7.1f MiB/s  (its survey %.2f s)\n", verifySec,
              gibs * 1024 / verifySec, checkSec);
  std::printf("  update survey (no records):   %7.2f s  %7.1f MiB/s\n", surveySec, gibs * 1024 / surveySec);
  std::printf("  sha256sum -P%d:                %7.2f s  %7.1f MiB/s\n", cores, shaSec, gibs * 1024 / shaSec);
  std::printf("  %d openssl dgst -sha256:       %7.2f s  %7.1f MiB/s\n", cores, sslSec, gibs * 1024 / sslSec);
  std::printf("  verify ratio (sha256sum time / ours): %5.2f  (goal >= 2.50)\n", shaSec / verifySec);
  std::printf("  verify ratio (openssl time / ours):   %5.2f  (goal >= 0.60)\n", sslSec / verifySec);
  std::printf("  update survey ratio (sha256sum time / ours): %5.2f  (goal >= 2.50)\n", shaSec / surveySec);
  std::printf("  update survey ratio (openssl time / ours):   %5.2f  (goal >= 0.60)\n", sslSec / surveySec);
  std::printf("  peak resident memory during the install: %.1f MiB  (goal < 150)\n", peak / 1024.0);
  lib->Close();
  lib.reset();
  base::Drop(db->Close(), "cleanup");
  node.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
