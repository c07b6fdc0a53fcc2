// Throughput and memory of the build scan, next to the reference tools.
//
//   publish_bench [--dir DIR] [--files N] [--size-mib N] [--threads N] [--keep]
//
// Makes a client folder of N files (default 10000) totalling about N MiB
// (default 2048) in DIR (default /tmp/tavrin-publish-bench), half of each file
// compressible text and half noise, reads it once so that it sits in the page
// cache, and prints:
//   - cold: scan::Folder with packing on T threads (default: the processors)
//     and an empty hash cache,
//   - warm: the same scan again with the cache the first one saved,
//   - the pair: `find | xargs -P T sha256sum` and `find | xargs -P T zstd -7`
//     over the same files, and the scan's rate against their combined rate,
//   - the peak resident memory of this process.
// The folder is removed at the end unless --keep is given.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/scan/index.h"
#include "client/scan/scan.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what, const base::Error& err = {}) {
  std::fprintf(stderr, "publish_bench: %s%s%s\n", what.c_str(), err ? ": " : "", err.Message().c_str());
  std::exit(1);
}

long peakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double run(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
  return seconds(t0, Clock::now());
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) die("write " + path);
}

void makeFolder(const std::string& dir, int files, int64_t total) {
  fs::remove_all(dir);
  uint64_t x = 0x2545F4914F6CDD1Dull;
  const int64_t avg = total / files;
  std::string words = "client data texture model sound interface config script quest npc item skill ";
  std::string buf;
  for (int i = 0; i < files; ++i) {
    // Sizes from half to one and a half times the average.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    int64_t size = avg / 2 + static_cast<int64_t>(x % static_cast<uint64_t>(avg));
    buf.resize(static_cast<size_t>(size));
    size_t half = buf.size() / 2;
    for (size_t k = 0; k < half; ++k) buf[k] = words[(k * 7 + static_cast<size_t>(i)) % words.size()];
    for (size_t k = half; k < buf.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + k, &x, std::min<size_t>(8, buf.size() - k));
    }
    std::string sub = dir + "/d" + std::to_string(i % 100);
    if (i < 100) fs::create_directories(sub);
    writeFile(sub + "/f" + std::to_string(i) + ".bin", buf);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/tavrin-publish-bench";
  int files = 10000;
  int64_t sizeMiB = 2048;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--dir") dir = next();
    else if (a == "--files") files = std::stoi(next());
    else if (a == "--size-mib") sizeMiB = std::stoll(next());
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--keep") keep = true;
    else die("unknown option " + a);
  }
  const std::string src = dir + "/client";
  const std::string data = dir + "/data";
  std::printf("folder: %d files, %lld MiB, %d threads\n", files, static_cast<long long>(sizeMiB), threads);
  makeFolder(src, files, sizeMiB << 20);
  fs::remove_all(data);
  // Into the page cache, so that every run below reads from memory.
  run("find '" + src + "' -type f -print0 | xargs -0 cat > /dev/null");

  auto scanOnce = [&](const char* name, int64_t* hashed) {
    auto idx = scan::OpenIndex(data + "/scan", src);
    scan::Result r;
    scan::Options o;
    o.Index = idx.get();
    o.Pack = true;
    o.Workers = threads;
    auto t0 = Clock::now();
    if (base::Error e = scan::Folder(base::Context::Background(), src, o, &r)) die("scan", e);
    if (base::Error e = idx->Save()) die("save", e);
    double t = seconds(t0, Clock::now());
    double mib = static_cast<double>(r.TotalBytes()) / (1 << 20);
    std::printf("%-6s %8.2f s  %8.1f MiB/s  hashed %lld, reused %lld\n", name, t, mib / t,
                static_cast<long long>(r.Hashed), static_cast<long long>(r.Reused));
    *hashed = r.Hashed;
    return std::pair<double, double>{t, mib};
  };
  int64_t hashed = 0;
  auto [cold, mib] = scanOnce("cold", &hashed);
  auto [warm, mib2] = scanOnce("warm", &hashed);
  (void)mib2;
  const std::string n = std::to_string(threads);
  double sha = run("find '" + src + "' -type f -print0 | xargs -0 -P " + n + " -n 64 sha256sum > /dev/null");
  double zst = run("find '" + src + "' -type f -print0 | xargs -0 -P " + n +
                   " -n 64 zstd -7 -q -c --single-thread > /dev/null");
  std::printf("sha256sum %6.2f s  %8.1f MiB/s\n", sha, mib / sha);
  std::printf("zstd -7   %6.2f s  %8.1f MiB/s\n", zst, mib / zst);
  std::printf("pair      %6.2f s  %8.1f MiB/s\n", sha + zst, mib / (sha + zst));
  std::printf("cold against the pair: %.2f (goal >= 1.0)\n", (sha + zst) / cold);
  std::printf("warm speed-up: %.1fx (goal >= 20)\n", cold / warm);
  std::printf("peak RSS: %.1f MiB (goal < 200)\n", static_cast<double>(peakRssKiB()) / 1024);
  if (!keep) fs::remove_all(dir);
  return 0;
}
