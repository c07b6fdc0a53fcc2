// Throughput and memory of the content formats, next to the reference tools.
//
//   content_bench [--dir DIR] [--size-mib N] [--entries N] [--manifest-only]
//
// Creates a test file of N MiB (default 1024) in DIR (default
// /tmp/tavrin-content-bench), reads it once so that it sits in the page cache,
// and prints in one run:
//   - hashing (cas::HashFile) next to `openssl dgst -sha256`,
//   - packing (pack::Measure: raw hash, packing and packed hash in one pass)
//     next to `zstd -7 --single-thread` with the same window and checksum,
//   - unpacking (pack::Unpack: decoding plus the length and SHA-256 check)
//     next to `zstd -d`,
//   - the peak resident memory of this process after that streaming work,
//   - parse + validate time of a generated manifest of N entries (default 200000),
//   - the same, with the peak memory, for one entry whose path is 90 MB long.
// Each figure is the best of several runs; the ratios are ours over the
// tool's throughput, by wall time and by CPU time (steadier on a busy machine).
// The test files are removed at the end.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"
#include "pkg/base/io.h"
#include "pkg/manifest/manifest.h"
#include "pkg/manifest/pattern.h"
#include "pkg/pack/pack.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, const base::Error& err = {}) {
  std::fprintf(stderr, "content_bench: %s%s%s\n", what.c_str(), err ? ": " : "", err.Message().c_str());
  std::exit(1);
}

double cpuOf(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), -1 when missing.
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Starts counting the peak resident memory afresh (VmHWM := VmRSS).
void resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct Timing {
  double wall = -1, cpu = -1;  // seconds, best of the runs
};

// Best wall and CPU time of `runs` calls of `f` (in this process).
Timing timeOurs(int runs, const std::function<void()>& f) {
  Timing t;
  for (int i = 0; i < runs; i++) {
    double c0 = cpuOf(RUSAGE_SELF);
    auto t0 = Clock::now();
    f();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuOf(RUSAGE_SELF) - c0;
    if (t.wall < 0 || wall < t.wall) t.wall = wall;
    if (t.cpu < 0 || cpu < t.cpu) t.cpu = cpu;
  }
  return t;
}

// The same for a shell command; wall -1 when it fails.
Timing timeCommand(int runs, const std::string& cmd) {
  Timing t;
  for (int i = 0; i < runs; i++) {
    double c0 = cpuOf(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return Timing{};
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuOf(RUSAGE_CHILDREN) - c0;
    if (t.wall < 0 || wall < t.wall) t.wall = wall;
    if (t.cpu < 0 || cpu < t.cpu) t.cpu = cpu;
  }
  return t;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// One line of ours against a tool; goal is the README's for the wall-time
// ratio, none where the README sets none.
void report(const char* what, double mib, const Timing& ours, const char* tool, const Timing& ref,
            std::optional<double> goal) {
  if (ref.wall <= 0) {
    std::printf("%-7s ours %7.0f MiB/s   (%s not available)\n", what, mib / ours.wall, tool);
    return;
  }
  char goalText[32] = "no goal";
  if (goal) std::snprintf(goalText, sizeof goalText, "goal >= %.2f", *goal);
  std::printf("%-7s ours %7.0f MiB/s   %s %7.0f MiB/s   ratio %.2f by wall time, %.2f by CPU time (%s)\n",
              what, mib / ours.wall, tool, mib / ref.wall, ref.wall / ours.wall, ref.cpu / ours.cpu,
              goalText);
}

// The rate of `openssl speed -evp sha256` on 1 MiB blocks in MiB/s, -1 when
// it cannot be read. It prints thousands of bytes per second.
double opensslSpeedMiB() {
  FILE* p = ::popen("openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return -1;
  char line[512];
  double k = -1;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "sha256", 6) == 0) k = std::atof(line + 6);
  }
  ::pclose(p);
  return k > 0 ? k * 1000 / (1 << 20) : -1;
}

// Content shaped like a game client: text tables, binary records and
// stretches of noise (already compressed textures and sounds), in 64 KiB
// blocks drawn from a pool larger than the packing window, each block
// slightly changed, so that it packs to roughly half its size.
void writeTestFile(const std::string& path, int64_t bytes) {
  constexpr size_t kBlock = 64 << 10;
  std::mt19937_64 rng(20261215);
  std::vector<std::string> pool(512, std::string(kBlock, '\0'));
  static const char* words[] = {"npc_id=", "Giran ", "Aden ", "гильдия ", "quest_", "item ", "\r\n", "0.75 ",
                                "skill_", "Оружие ", "level=", "true ", "false ", "drop ", "rate=", "\t"};
  for (size_t b = 0; b < pool.size(); b++) {
    std::string& s = pool[b];
    if (b % 2 == 1) {  // noise
      for (size_t i = 0; i < kBlock; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
      }
    } else if (b % 4 == 2) {  // binary records
      for (size_t i = 0; i < kBlock; i += 16) {
        uint32_t rec[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() % 1000), 0x3F800000u,
                           static_cast<uint32_t>(b)};
        std::memcpy(&s[i], rec, 16);
      }
    } else {  // text
      std::string t;
      while (t.size() < kBlock) {
        t += words[rng() % 16];
        t += std::to_string(rng() % 100000);
      }
      std::memcpy(s.data(), t.data(), kBlock);
    }
  }
  base::File f;
  if (base::Error err = base::File::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &f)) die("create", err);
  std::string chunk;
  for (int64_t done = 0; done < bytes; done += kBlock) {
    chunk = pool[rng() % pool.size()];
    for (int k = 0; k < 16; k++) {
      uint64_t v = rng();
      std::memcpy(chunk.data() + (rng() % (kBlock - 8)), &v, 8);
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, bytes - done));
    if (base::Error err = f.Write(chunk.data(), n)) die("write", err);
  }
  if (base::Error err = f.Close()) die("close", err);
}

std::string hexOf(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string h(64, '0');
  for (int i = 0; i < 64; i += 16) {
    uint64_t v = rng();
    for (int j = 0; j < 16; j++) h[i + j] = kHex[(v >> (4 * j)) & 15];
  }
  return h;
}

// A manifest of `n` entries with long paths (Cyrillic folders, "&" that the
// canonical form escapes) and packed forms for three in four, in canonical form.
std::string makeManifest(size_t n) {
  std::mt19937_64 rng(7);
  manifest::Manifest m;
  m.Version = 2;
  m.Files.reserve(n);
  static const char* dirs[] = {"system", "textures", "Звуки", "maps", "Интерфейс", "animations", "music",
                               "staticmeshes", "Данные_клиента", "shaders"};
  for (size_t i = 0; i < n; i++) {
    manifest::Entry e;
    e.Path = std::string(dirs[i % 10]) + "/" + dirs[(i / 10) % 10] + "/" + "подкаталог_" + std::to_string(i / 1000) +
             "/Текстуры & модели & звуки & эффекты/";
    std::string name = "_ресурс_" + std::to_string(i) + (i % 7 == 0 ? ".dll" : ".utx");
    e.Path += std::string(190 - e.Path.size() - name.size(), 'x') + name;
    e.Size = static_cast<int64_t>(1000 + rng() % 10000000);
    e.SHA256 = hexOf(rng);
    e.Exec = manifest::IsExecutable(e.Path);
    e.Keep = i % 50 == 0;
    if (i % 4 != 0) e.Packed = manifest::Packed{"zstd", e.Size / 2, hexOf(rng)};
    m.Files.push_back(std::move(e));
  }
  std::string out;
  if (base::Error err = m.Canonical(&out)) die("canonical", err);
  return out;
}

// The peer of the keep-list figures: a plain memoised matcher written from
// the same rules (segments compared as ASCII, which the lists here are), one
// memo cell per pair of positions.
struct memoPeer {
  std::vector<std::vector<std::string>> pats;
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t a = 0;
    for (;;) {
      size_t b = s.find('/', a);
      out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) return out;
      a = b + 1;
    }
  }
  static bool seg(const std::string& p, const std::string& n, size_t i = 0, size_t j = 0) {
    if (i == p.size()) return j == n.size();
    if (p[i] == '*') return seg(p, n, i + 1, j) || (j < n.size() && seg(p, n, i, j + 1));
    return j < n.size() && (p[i] == '?' || p[i] == n[j]) && seg(p, n, i + 1, j + 1);
  }
  bool match(const std::string& path) const {
    const std::vector<std::string> segs = split(path);
    for (const auto& pat : pats) {
      if (pat.size() == 1) {
        if (seg(pat[0], segs.back())) return true;
        continue;
      }
      std::vector<int8_t> memo((pat.size() + 1) * (segs.size() + 1), -1);
      std::function<bool(size_t, size_t)> at = [&](size_t pi, size_t si) -> bool {
        if (pi == pat.size()) return si == segs.size();
        int8_t& m = memo[pi * (segs.size() + 1) + si];
        if (m >= 0) return m;
        bool ok;
        if (pat[pi] == "**")
          ok = pi + 1 == pat.size() ? si < segs.size() : at(pi + 1, si) || (si < segs.size() && at(pi, si + 1));
        else
          ok = si < segs.size() && seg(pat[pi], segs[si]) && at(pi + 1, si + 1);
        m = ok;
        return ok;
      };
      if (at(0, 0)) return true;
    }
    return false;
  }
};

// Keep lists built to make a matcher work hard, against a path of 100
// segments: 64 patterns of twenty "**" and a last segment that never matches,
// and one pattern of 66 "**" before its last segment.
void benchPatterns() {
  std::string path = "a";
  for (int i = 1; i < 100; i++) path += "/s" + std::to_string(i);
  std::vector<std::string> many;
  for (int i = 0; i < 64; i++) {
    std::string p;
    for (int k = 0; k < 20; k++) p += "**/";
    many.push_back(p + "z" + std::to_string(i));
  }
  std::string one;
  for (int k = 0; k < 66; k++) one += "**/";
  const std::vector<std::pair<const char*, std::vector<std::string>>> lists = {
      {"64 x (20 \"**\" + z<i>)", many}, {"66 \"**\" + x", {one + "x"}}};
  for (const auto& [name, list] : lists) {
    manifest::Matcher m;
    if (base::Error err = manifest::NewMatcher(list, &m)) die("matcher", err);
    memoPeer peer;
    for (const std::string& p : list) peer.pats.push_back(memoPeer::split(p));
    if (m.Match(path) != peer.match(path)) die("the matcher and its peer disagree");
    const int runs = 200;
    volatile bool sink = false;  // keeps the calls from being optimised away
    Timing ours = timeOurs(5, [&] {
      for (int i = 0; i < runs; i++) sink = sink ^ m.Match(path);
    });
    Timing theirs = timeOurs(5, [&] {
      for (int i = 0; i < runs; i++) sink = sink ^ peer.match(path);
    });
    std::printf("keep    %-22s vs 100 segments: %.4f ms per Match (CPU %.4f); memoised peer %.4f ms (CPU %.4f); "
                "goal <= 0.3 ms\n",
                name, ours.wall * 1000 / runs, ours.cpu * 1000 / runs, theirs.wall * 1000 / runs,
                theirs.cpu * 1000 / runs);
  }
}

// A manifest of one entry whose path is "a/" repeated to 90 MB (it packs to
// under 100 KB, and the hub client accepts up to 96 MiB inflated): parse and
// validate time, and the peak resident memory they add to the text itself.
// Validation refuses the path for its length.
void benchLongPath() {
  constexpr size_t kPathBytes = 90'000'000;
  std::string text = "{\"v\":1,\"files\":[{\"p\":\"";
  text.reserve(kPathBytes + 160);
  for (size_t i = 0; i + 2 <= kPathBytes; i += 2) text += "a/";
  text += "a\",\"s\":1,\"h\":\"" + std::string(64, '0') + "\"}]}";
  ::malloc_trim(0);
  const long baseKiB = statusKiB("VmRSS:");
  resetPeakRSS();
  const double c0 = cpuOf(RUSAGE_SELF);
  const auto t0 = Clock::now();
  base::Error verr;
  double parseWall = 0, parseCpu = 0;
  {
    manifest::Manifest m;
    if (base::Error err = manifest::Parse(text, &m)) die("parse", err);
    parseWall = std::chrono::duration<double>(Clock::now() - t0).count();
    parseCpu = cpuOf(RUSAGE_SELF) - c0;
    verr = m.Validate({});
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuOf(RUSAGE_SELF) - c0;
  const long peakKiB = statusKiB("VmHWM:");
  if (!verr) die("the long path passed validation");
  std::printf("long    one path of %.0f MB: parse + validate %.0f ms (CPU %.0f ms; parse %.0f ms, CPU %.0f ms), "
              "refused; peak resident %.1f MiB above the %.1f MiB before (the text is %.1f MiB)\n",
              static_cast<double>(kPathBytes) / 1e6, wall * 1000, cpu * 1000, parseWall * 1000, parseCpu * 1000,
              static_cast<double>(peakKiB - baseKiB) / 1024, static_cast<double>(baseKiB) / 1024,
              static_cast<double>(text.size()) / (1 << 20));
}

int benchManifest(size_t entries) {
  const std::string text = makeManifest(entries);
  double bestParse = -1, bestValidate = -1, bestParseCpu = -1, bestValidateCpu = -1;
  // The first run takes most of its memory fresh from the system (each page
  // faults in on first touch); the later ones reuse what the one before freed.
  double firstParse = 0, firstValidate = 0;
  for (int i = 0; i < 5; i++) {
    manifest::Manifest m;
    double c0 = cpuOf(RUSAGE_SELF);
    auto t0 = Clock::now();
    if (base::Error err = manifest::Parse(text, &m)) die("parse", err);
    double c1 = cpuOf(RUSAGE_SELF);
    auto t1 = Clock::now();
    if (base::Error err = m.Validate({})) die("validate", err);
    double c2 = cpuOf(RUSAGE_SELF);
    auto t2 = Clock::now();
    auto keep = [](double& best, double v) {
      if (best < 0 || v < best) best = v;
    };
    keep(bestParse, std::chrono::duration<double>(t1 - t0).count());
    keep(bestValidate, std::chrono::duration<double>(t2 - t1).count());
    if (i == 0) {
      firstParse = std::chrono::duration<double>(t1 - t0).count();
      firstValidate = std::chrono::duration<double>(t2 - t1).count();
    }
    keep(bestParseCpu, c1 - c0);
    keep(bestValidateCpu, c2 - c1);
  }
  manifest::Manifest m;
  if (base::Error err = manifest::Parse(text, &m)) die("parse", err);
  std::string id;
  Timing idt = timeOurs(3, [&] {
    if (base::Error err = m.ID(&id)) die("id", err);
  });

  std::printf(
      "manifest %zu entries, %.1f MiB: parse %.0f ms + validate %.0f ms = %.0f ms wall (CPU %.0f + %.0f ms; "
      "goal <= 300 ms; first run %.0f + %.0f ms); canonical form + ID %.0f ms (CPU %.0f ms; goal <= 250 ms)\n",
      entries, static_cast<double>(text.size()) / (1 << 20), bestParse * 1000, bestValidate * 1000,
      (bestParse + bestValidate) * 1000, bestParseCpu * 1000, bestValidateCpu * 1000, firstParse * 1000,
      firstValidate * 1000, idt.wall * 1000, idt.cpu * 1000);
  benchPatterns();
  benchLongPath();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/tavrin-content-bench";
  int64_t sizeMiB = 1024;
  size_t entries = 200000;
  bool manifestOnly = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--size-mib" && i + 1 < argc)
      sizeMiB = std::atoll(argv[++i]);
    else if (a == "--entries" && i + 1 < argc)
      entries = static_cast<size_t>(std::atoll(argv[++i]));
    else if (a == "--manifest-only")
      manifestOnly = true;
    else
      die("usage: content_bench [--dir DIR] [--size-mib N] [--entries N] [--manifest-only]");
  }
  if (manifestOnly) return benchManifest(entries);
  if (sizeMiB < 1) die("--size-mib must be at least 1");

  const base::Context ctx = base::Context::Background();
  const int64_t bytes = sizeMiB << 20;
  const double mib = static_cast<double>(sizeMiB);
  if (base::Error err = base::MkdirAll(dir, 0755)) die("mkdir", err);
  const std::string raw = dir + "/raw.bin", packed = dir + "/raw.bin.zst";
  const bool haveOpenssl = std::system("openssl version >/dev/null 2>&1") == 0;
  const bool haveZstd = std::system("zstd --version >/dev/null 2>&1") == 0;

  std::printf("content_bench: %s; test file %.0f MiB in %s\n", pack::EncoderTag().c_str(), mib, dir.c_str());
  writeTestFile(raw, bytes);
  std::string hash;
  int64_t n = 0;
  if (base::Error err = cas::HashFile(ctx, raw, &hash, &n)) die("warm-up", err);  // into the page cache
  // The memory figure is that of the streaming work alone: the generator's
  // block pool goes back to the system and the peak is counted from here.
  ::malloc_trim(0);
  const long baseKiB = statusKiB("VmRSS:");
  resetPeakRSS();

  // Hashing.
  Timing ours = timeOurs(3, [&] {
    if (base::Error err = cas::HashFile(ctx, raw, &hash, &n)) die("hash", err);
  });
  Timing ref = haveOpenssl ? timeCommand(3, "openssl dgst -sha256 " + shellQuote(raw) + " >/dev/null") : Timing{};
  report("hash", mib, ours, "openssl dgst -sha256", ref, 0.95);
  // The digest's own speed on this machine, with no file in the way: what
  // hashing a file can reach at best.
  if (haveOpenssl) {
    const double limit = opensslSpeedMiB();
    if (limit > 0)
      std::printf("        openssl speed -evp sha256 -bytes 1048576: %.0f MiB/s; ours is %.2f of that (goal >= 0.95)\n",
                  limit, mib / ours.wall / limit);
  }

  // Packing.
  std::string rawHash;
  int64_t rawSize = 0;
  std::optional<manifest::Packed> z;
  ours = timeOurs(2, [&] {
    base::File f;
    if (base::Error err = base::File::Open(raw, &f)) die("open", err);
    if (base::Error err = pack::Measure(ctx, f, &rawHash, &rawSize, &z)) die("measure", err);
  });
  if (!z) die("the test file did not pack");
  ref = haveZstd ? timeCommand(2, "zstd -q -7 --single-thread --check --zstd=wlog=23 -c " + shellQuote(raw) +
                                      " >/dev/null")
                 : Timing{};
  report("pack", mib, ours, "zstd -7 --single-thread", ref, std::nullopt);
  std::printf("        packed to %.1f%% of the raw size\n",
              100.0 * static_cast<double>(z->Size) / static_cast<double>(rawSize));

  // The packed file, made through the background compressor.
  {
    base::File in, out;
    if (base::Error err = base::File::Open(raw, &in)) die("open", err);
    if (base::Error err = base::File::OpenFile(packed, O_WRONLY | O_CREAT | O_TRUNC, 0644, &out)) die("create", err);
    std::unique_ptr<base::ReadCloser> zr = pack::Reader(ctx, in);
    std::vector<char> buf(1 << 20);
    int64_t written = 0;
    if (base::Error err = base::CopyBuffer(out, *zr, buf.data(), buf.size(), &written)) die("pack", err);
    base::Drop(zr->Close(), "cleanup");
    if (written != z->Size) die("the packed stream differs from the measured size");
  }
  if (base::Error err = cas::HashFile(ctx, packed, &hash, &n)) die("hash packed", err);
  if (hash != z->SHA256) die("the packed stream differs from the measured hash");

  // Unpacking.
  ours = timeOurs(3, [&] {
    base::File f;
    if (base::Error err = base::File::Open(packed, &f)) die("open", err);
    base::DiscardWriter sink;
    if (base::Error err = pack::Unpack(ctx, sink, f, rawHash, rawSize)) die("unpack", err);
  });
  ref = haveZstd ? timeCommand(3, "zstd -q -d -c " + shellQuote(packed) + " >/dev/null") : Timing{};
  report("unpack", mib, ours, "zstd -d", ref, 0.9);

  std::printf("memory  peak resident %.1f MiB while hashing, packing and unpacking %.0f MiB, counted after "
              "the test data was made (%.1f MiB resident before; goal < 64 MiB)\n",
              static_cast<double>(statusKiB("VmHWM:")) / 1024, mib, static_cast<double>(baseKiB) / 1024);
  std::filesystem::remove(raw);
  std::filesystem::remove(packed);

  return benchManifest(entries);
}
