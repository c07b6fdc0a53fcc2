// Download throughput of the node client next to curl, over loopback.
//
// Writes N blobs of S bytes to disk, serves them from a fake storage node in
// a child process, and downloads all of them with W parallel workers twice:
// once through the node client (resume files, SHA-256 check, rename into
// place) and once with curl (xargs -P W curl -o). Prints both throughputs,
// their ratio and the peak resident memory of this process during its own
// downloads (the node runs in the child, so it does not count).
//
//   transfer_bench [--blobs 256] [--size-mib 8] [--workers 16] [--rounds 2] [--dir /tmp/transfer-bench]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/transfer.h"
#include "devhub/node/node.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"

namespace {

struct blob {
  std::string hash;
  std::string path;
};

int64_t argValue(int argc, char** argv, const char* name, int64_t def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return def;
}

std::string argText(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

// Peak resident memory of this process in KiB (VmHWM).
long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long currentRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Starts counting the peak resident memory afresh.
void resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg has them.
std::string loadAverages() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes the blobs, each with its own pseudo-random content.
std::vector<blob> makeBlobs(const std::string& dir, int n, int64_t size) {
  std::vector<blob> out;
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    std::string path = dir + "/" + std::to_string(i);
    cas::Sha256 sum;
    FILE* f = std::fopen(path.c_str(), "wb");
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (int64_t left = size; left > 0;) {
      for (auto& v : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() * 8)));
      std::fwrite(buf.data(), 1, k, f);
      sum.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), k));
      left -= static_cast<int64_t>(k);
    }
    std::fclose(f);
    out.push_back(blob{sum.HexSum(), path});
  }
  return out;
}

// Runs the node in a child process; returns its address and pid.
std::string startNodeProcess(const std::string& dir, const std::vector<blob>& blobs, pid_t* pid, int* keepOpen) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(1);
  *pid = ::fork();
  if (*pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    std::unique_ptr<devhub::node::Server> node;
    devhub::node::Config cfg;
    cfg.threads = 64;
    cfg.keepAliveSec = 60;
    if (base::Error e = devhub::node::New(dir + "/node", &node, cfg)) {
      std::fprintf(stderr, "node: %s\n", e.Message().c_str());
      ::_exit(1);
    }
    for (const auto& b : blobs) node->AddBlobFile(b.hash, b.path);
    std::string url = node->URL() + "\n";
    if (::write(up[1], url.data(), url.size()) < 0) ::_exit(1);
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    ::_exit(0);  // the parent is done; the node's threads end with the process
  }
  ::close(up[1]);
  ::close(down[0]);
  *keepOpen = down[1];
  std::string url;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(up[0]);
  return url;
}

struct result {
  double secs = 0;
  long peakKiB = 0;
  int failures = 0;
  // Where the workers' time went, summed over the workers (client only):
  // on a CPU, waiting for a CPU (run queue), and the rest of the wall time
  // (asleep: in poll, on a lock, in the disk); and the context switches of
  // the whole process, voluntary (it waited) and involuntary (preempted).
  double cpuSecs = 0, queueSecs = 0, sleepSecs = 0;
  long voluntary = 0, involuntary = 0;
};

// This thread's time on a CPU and waiting in the run queue, in nanoseconds.
void threadSchedStat(int64_t* onCPU, int64_t* queued) {
  std::ifstream f("/proc/thread-self/schedstat");
  long long a = 0, b = 0;
  f >> a >> b;
  *onCPU = a;
  *queued = b;
}

result runClient(const transfer::Client& client, const std::vector<apitypes::NodeAddr>& nodes,
                 const std::vector<blob>& blobs, int64_t size, int workers, const std::string& out) {
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  resetPeakRSS();
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::atomic<int64_t> cpuNs{0}, queueNs{0}, wallNs{0};
  struct rusage ru0;
  ::getrusage(RUSAGE_SELF, &ru0);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      auto w0 = std::chrono::steady_clock::now();
      int64_t c0 = 0, q0 = 0;
      threadSchedStat(&c0, &q0);
      struct accounted {
        std::atomic<int64_t>&cpu, &queue, &wall;
        std::chrono::steady_clock::time_point w0;
        int64_t c0, q0;
        ~accounted() {
          int64_t c1 = 0, q1 = 0;
          threadSchedStat(&c1, &q1);
          cpu += c1 - c0;
          queue += q1 - q0;
          wall += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w0).count();
        }
      } acct{cpuNs, queueNs, wallNs, w0, c0, q0};
      for (size_t i; (i = next++) < blobs.size();) {
        transfer::Downloaded res;
        base::Error err = client.Download(base::Context::Background(), nodes, "bench-grant", blobs[i].hash, size,
                                          out + "/" + blobs[i].hash, nullptr, &res);
        if (err) {
          std::fprintf(stderr, "download %s: %s\n", blobs[i].hash.c_str(), err.Message().c_str());
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  result r;
  r.secs = seconds(std::chrono::steady_clock::now() - t0);
  r.peakKiB = peakRSSKiB();
  r.failures = failures;
  struct rusage ru1;
  ::getrusage(RUSAGE_SELF, &ru1);
  r.cpuSecs = static_cast<double>(cpuNs) / 1e9;
  r.queueSecs = static_cast<double>(queueNs) / 1e9;
  r.sleepSecs = static_cast<double>(wallNs - cpuNs - queueNs) / 1e9;
  r.voluntary = ru1.ru_nvcsw - ru0.ru_nvcsw;
  r.involuntary = ru1.ru_nivcsw - ru0.ru_nivcsw;
  return r;
}

// curl over the same blobs: one process per blob through xargs -P (the
// plain way), or one process with W parallel transfers (-Z, which also
// reuses connections).
result runCurl(const std::string& url, const std::vector<blob>& blobs, int workers, const std::string& out,
               const std::string& listFile, bool oneProcess) {
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::string cmd;
  {
    std::ofstream list(listFile);
    if (oneProcess) {
      for (const auto& b : blobs)
        list << "url = \"" << url << "/v1/blobs/" << b.hash << "\"\noutput = \"" << out << "/" << b.hash << "\"\n";
      cmd = base::Sprintf(
          "curl -s --fail --noproxy '*' -H 'Authorization: Bearer bench-grant' -Z --parallel-max %d -K %s 2>/dev/null", workers,
          listFile);
    } else {
      for (const auto& b : blobs) list << out << "/" << b.hash << " " << url << "/v1/blobs/" << b.hash << "\n";
      cmd = base::Sprintf(
          "xargs -P%d -n2 curl -s --fail --noproxy '*' -H 'Authorization: Bearer bench-grant' -o < %s", workers,
          listFile);
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  result r;
  r.secs = seconds(std::chrono::steady_clock::now() - t0);
  r.failures = rc == 0 ? 0 : 1;
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  r.peakKiB = ru.ru_maxrss;
  return r;
}

// curl as W processes side by side, each fetching its share of the blobs
// (every W-th) one after the other in one invocation, so each keeps its one
// connection alive: the same shape of work as the client's W workers.
// With `hash`, each process then also takes the SHA-256 of its files
// (sha256sum), the check the client makes of every blob.
result runCurlShares(const std::string& url, const std::vector<blob>& blobs, int64_t size, int workers,
                     const std::string& out, const std::string& listPrefix, bool hash) {
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::string cmd;
  for (int w = 0; w < workers; ++w) {
    const std::string listFile = base::Sprintf("%s.%d", listPrefix, w);
    std::ofstream list(listFile);
    std::string files;
    for (size_t i = static_cast<size_t>(w); i < blobs.size(); i += static_cast<size_t>(workers)) {
      list << "url = \"" << url << "/v1/blobs/" << blobs[i].hash << "\"\noutput = \"" << out << "/" << blobs[i].hash
           << "\"\n";
      files += " " + out + "/" + blobs[i].hash;
    }
    std::string one = base::Sprintf("curl -s --fail --noproxy '*' -H 'Authorization: Bearer bench-grant' -K %s 2>/dev/null",
                                    listFile);
    if (hash) one = "{ " + one + " && sha256sum" + files + " >/dev/null; }";
    cmd += one + " & ";
  }
  cmd += "wait";  // std::system runs it in sh
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  result r;
  r.secs = seconds(std::chrono::steady_clock::now() - t0);
  // The shell's wait tells nothing of the transfers: every file must be whole.
  int bad = rc == 0 ? 0 : 1;
  for (const auto& b : blobs) {
    std::error_code ec;
    if (std::filesystem::file_size(out + "/" + b.hash, ec) != static_cast<uintmax_t>(size) || ec) bad = 1;
  }
  r.failures = bad;
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  r.peakKiB = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = static_cast<int>(argValue(argc, argv, "--blobs", 256));
  const int64_t size = argValue(argc, argv, "--size-mib", 8) << 20;
  const int workers = static_cast<int>(argValue(argc, argv, "--workers", 16));
  const int rounds = static_cast<int>(argValue(argc, argv, "--rounds", 2));
  const std::string dir = argText(argc, argv, "--dir", ("/tmp/transfer-bench-" + std::to_string(::getpid())).c_str());
  const double total = static_cast<double>(size) * n;
  // --quick 1: only the client and the 16-process peers (with and without hashing).
  const bool quick = argValue(argc, argv, "--quick", 0) != 0;

  std::filesystem::remove_all(dir);
  std::printf("writing %d blobs of %lld MiB (%.2f GiB) to %s\n", n, static_cast<long long>(size >> 20),
              total / (1 << 30), dir.c_str());
  std::fflush(stdout);
  std::vector<blob> blobs = makeBlobs(dir + "/blobs", n, size);

  pid_t pid = 0;
  int keepOpen = -1;
  std::string url = startNodeProcess(dir, blobs, &pid, &keepOpen);
  if (url.empty()) {
    std::fprintf(stderr, "the node did not start\n");
    return 1;
  }
  std::printf("node at %s, %d workers, %d rounds (best of each); load %s\n", url.c_str(), workers, rounds,
              loadAverages().c_str());
  std::fflush(stdout);
  if (int64_t hold = argValue(argc, argv, "--serve-seconds", 0); hold > 0) {
    // Only serve, for measuring other clients by hand.
    for (const auto& b : blobs) std::printf("%s/v1/blobs/%s\n", url.c_str(), b.hash.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    ::close(keepOpen);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
  }

  transfer::Client client = transfer::New("bench");
  std::vector<apitypes::NodeAddr> nodes = {{1, "bench", url}};
  result best, bestCurl, bestCurlZ, bestShares, bestHashed;
  best.secs = bestCurl.secs = bestCurlZ.secs = bestShares.secs = bestHashed.secs = 1e18;
  std::vector<double> clientSecs, sharesSecs, hashedSecs;
  long baseKiB = currentRSSKiB();
  int failures = 0;
  auto mibps = [&](double secs) { return total / secs / (1 << 20); };
  for (int r = 0; r < rounds; ++r) {
    result c, z;
    if (!quick) {
      c = runCurl(url, blobs, workers, dir + "/curl", dir + "/urls.txt", false);
      std::filesystem::remove_all(dir + "/curl");
    }
    result t = runClient(client, nodes, blobs, size, workers, dir + "/client");
    std::filesystem::remove_all(dir + "/client");
    if (!quick) {
      z = runCurl(url, blobs, workers, dir + "/curl", dir + "/urls.txt", true);
      std::filesystem::remove_all(dir + "/curl");
    }
    result sh = runCurlShares(url, blobs, size, workers, dir + "/curl", dir + "/share", false);
    std::filesystem::remove_all(dir + "/curl");
    result hs = runCurlShares(url, blobs, size, workers, dir + "/curl", dir + "/share", true);
    std::filesystem::remove_all(dir + "/curl");
    failures += c.failures + t.failures + z.failures + sh.failures + hs.failures;
    if (!quick)
      std::printf("round %d: client %.2f s (%.0f MiB/s, peak RSS %ld MiB); xargs curl %.2f s (%.0f MiB/s); "
                  "curl -Z %.2f s (%.0f MiB/s); %d curl processes %.2f s (%.0f MiB/s), with sha256sum %.2f s (%.0f MiB/s)\n",
                  r + 1, t.secs, mibps(t.secs), t.peakKiB / 1024, c.secs, mibps(c.secs), z.secs, mibps(z.secs),
                  workers, sh.secs, mibps(sh.secs), hs.secs, mibps(hs.secs));
    else
      std::printf("round %d: client %.2f s (%.0f MiB/s, peak RSS %ld MiB); %d curl processes %.2f s (%.0f MiB/s), "
                  "with sha256sum %.2f s (%.0f MiB/s)\n",
                  r + 1, t.secs, mibps(t.secs), t.peakKiB / 1024, workers, sh.secs, mibps(sh.secs), hs.secs,
                  mibps(hs.secs));
    std::printf("  client workers: %.1f s on a CPU, %.1f s waiting for one, %.1f s asleep; %ld voluntary and %ld "
                "involuntary context switches\n",
                t.cpuSecs, t.queueSecs, t.sleepSecs, t.voluntary, t.involuntary);
    std::fflush(stdout);
    clientSecs.push_back(t.secs);
    sharesSecs.push_back(sh.secs);
    hashedSecs.push_back(hs.secs);
    long peak = std::max(best.peakKiB, t.peakKiB);
    if (t.secs < best.secs) best = t;
    best.peakKiB = peak;
    if (!quick && c.secs < bestCurl.secs) bestCurl = c;
    if (!quick && z.secs < bestCurlZ.secs) bestCurlZ = z;
    if (sh.secs < bestShares.secs) bestShares = sh;
    if (hs.secs < bestHashed.secs) bestHashed = hs;
  }
  // Median and spread (slowest round / fastest) of a series of round times.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
  };
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) / *std::min_element(v.begin(), v.end());
  };
  std::printf("\nload at the end: %s\n", loadAverages().c_str());
  std::printf("median of %d rounds: client %.0f MiB/s (spread %.2f); %d curl processes %.0f MiB/s (spread %.2f); "
              "with sha256sum %.0f MiB/s (spread %.2f)\n",
              rounds, mibps(median(clientSecs)), spread(clientSecs), workers, mibps(median(sharesSecs)),
              spread(sharesSecs), mibps(median(hashedSecs)), spread(hashedSecs));
  std::printf("median ratio client/%d curl processes: %.2f (no goal: curl does not hash); client/%d curl processes "
              "with sha256sum: %.2f (goal >= 1.10)\n",
              workers, median(sharesSecs) / median(clientSecs), workers, median(hashedSecs) / median(clientSecs));
  if (quick) {
    std::printf("client peak resident memory: %ld MiB (%ld MiB before the downloads; goal < 100 MiB)\n",
                best.peakKiB / 1024, baseKiB / 1024);
    ::close(keepOpen);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
  }
  ::close(keepOpen);
  ::waitpid(pid, nullptr, 0);

  std::printf("\nclient: %.0f MiB/s   xargs -P%d curl: %.0f MiB/s   curl -Z: %.0f MiB/s\n", mibps(best.secs),
              workers, mibps(bestCurl.secs), mibps(bestCurlZ.secs));
  std::printf("%d curl processes, each its share: %.0f MiB/s\n", workers, mibps(bestShares.secs));
  std::printf("ratio client/xargs curl: %.2f   ratio client/curl -Z: %.2f   ratio client/%d curl processes: %.2f\n",
              bestCurl.secs / best.secs, bestCurlZ.secs / best.secs, workers, bestShares.secs / best.secs);
  const double strongest = std::min({bestCurl.secs, bestCurlZ.secs, bestShares.secs});
  std::printf("ratio client/strongest curl: %.2f   (no goal: curl does not hash)\n", strongest / best.secs);
  std::printf("ratio client/%d curl processes with sha256sum: %.2f   (goal >= 1.10)\n", workers,
              bestHashed.secs / best.secs);
  std::printf("client peak resident memory: %ld MiB (%ld MiB before the downloads; goal < 100 MiB)\n",
              best.peakKiB / 1024, baseKiB / 1024);
  std::printf("largest curl process: %ld MiB\n", std::max(bestCurl.peakKiB, bestCurlZ.peakKiB) / 1024);
  std::filesystem::remove_all(dir);
  if (failures) {
    std::printf("%d runs had failures\n", failures);
    return 1;
  }
  return 0;
}
