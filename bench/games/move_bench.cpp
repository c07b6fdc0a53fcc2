// Times a library move across volumes (the disk folder --dir and a tmpfs
// mounted at --vol) next to `cp -a` of the same tree between the same two
// folders, in both directions. The library is generated: --gib of data in
// files of 4 KiB to 8 MiB spread over 4 games, 60% of it cached blobs that
// the game files link to, the rest plain game files. Every copy into the disk
// is followed by `sync` for `cp -a` (the move flushes every file itself).
//
//   games_move_bench --dir /var/tmp/tavrin-move-bench --vol /mnt/tavrin-vol --gib 2
//
// The tmpfs must already be mounted and hold about --gib of room twice over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/games/db.h"
#include "client/games/move.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/strings.h"
#include "platform/fs/fs.h"

namespace {

const base::Context bg = base::Context::Background();

// Read from the steady clock, so only the difference of two readings means anything and a change
// of the wall clock can't skew a timing.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string secs(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

void must(const base::Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::exit(1);
  }
}

// Exits on any non-zero status, so a failed copy is never reported as a timing. The exit skips the
// cleanup at the end of main; the next run's opening rm -rf clears what was left.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Stands in for a SHA-256 without hashing: the 16 hex digits of n, high byte first, four times
// over, give the 64 characters of a digest. For n = 1 that is 0000000000000001 repeated. Distinct
// n give distinct names, so no two blobs collide.
std::string hexOf(uint64_t n) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) base::AppendHexByte(s, static_cast<unsigned char>(n >> shift));
  return s + s + s + s;
}

base::Error writeFile(const std::string& path, std::string_view data) {
  base::File f;
  if (base::Error e = base::File::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &f)) return e;
  if (base::Error e = f.Write(data.data(), data.size())) return e;
  return f.Close();
}

// Generates the library in root and its records; returns its bytes.
int64_t generate(const std::string& root, games::DB& db, int64_t total) {
  // The fixed seed gives the same sequence of sizes and links for the same total, so runs can be
  // compared.
  std::mt19937_64 rng(42);
  std::string buf(8 << 20, '\0');
  for (size_t i = 0; i < buf.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  int64_t written = 0;
  uint64_t n = 0;
  // The files are written inside the transaction's callback too, so an error from either the disk
  // or the database comes back through tx and ends the program.
  must(db.tx(bg, [&](games::Tx& t) -> base::Error {
    for (int g = 0; g < 4; ++g) {
      const std::string dir = base::Sprintf("%s/games/game-%d", root, g);
      if (base::Error e = t.Exec("INSERT INTO games (id, package_id, project_id, project_name, title, "
                                 "kind, dir) VALUES (?, ?, 1, 'bench', 'bench', 'client', ?)",
                                 {g + 1, g + 1, dir}))
        return e;
      // The limit is cumulative: with a total of 2 GiB, game 0 stops at 512 MiB and game 1 at 1
      // GiB. A last file that overshoots a limit leaves less for the next game.
      while (written < total * (g + 1) / 4) {
        ++n;
        // Sizes from 4 KiB to 8 MiB, most of them small.
        const int64_t size = std::min<int64_t>(int64_t{4096} << (rng() % 12), total - written);
        const std::string h = hexOf(n);
        const std::string rel = base::Sprintf("d%d/f%d.bin", static_cast<int>(n % 16), static_cast<int64_t>(n));
        const std::string file = dir + "/" + rel;
        if (base::Error e = base::MkdirAll(file.substr(0, file.rfind('/')), 0755)) return e;
        // Changing one byte makes neighbouring files differ without refilling the 8 MiB of noise.
        buf[0] = static_cast<char>(n);
        const bool linked = rng() % 10 < 6;
        // The data is written once, at target: the blob for a linked file, otherwise the game file
        // itself.
        std::string target = file;
        if (linked) target = root + "/cache/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
        if (base::Error e = base::MkdirAll(target.substr(0, target.rfind('/')), 0755)) return e;
        if (base::Error e = writeFile(target, std::string_view(buf.data(), static_cast<size_t>(size))))
          return e;
        // Taken after the file is closed, so the recorded time is that of the finished write. A
        // hard link shares the inode, so one stat serves both records.
        struct stat st;
        ::stat(target.c_str(), &st);
        if (linked) {
          if (base::Error e = platform::fs::HardLink(target, file)) return e;
          if (base::Error e = t.Exec("INSERT INTO cache_blobs (sha256, size, mtime, used_at) VALUES (?, ?, ?, 0)",
                                     {h, size, platform::fs::MTimeNanos(st)}))
            return e;
        }
        if (base::Error e = t.Exec("INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                   {g + 1, rel, rel, h, size, platform::fs::MTimeNanos(st), linked ? 4 : 0}))
          return e;
        // A linked file counts once, though it has two names.
        written += size;
      }
    }
    return {};
  }), "generate");
  ::mkdir((root + "/cache/tmp").c_str(), 0755);
  std::printf("library: %lld files, %.2f GiB\n", static_cast<long long>(n),
              static_cast<double>(written) / (1 << 30));
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/var/tmp/tavrin-move-bench", vol;
  double gib = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--vol") vol = v;
    else if (k == "--gib") gib = std::atof(v.c_str());
  }
  if (vol.empty()) {
    std::fprintf(stderr, "--vol (a mounted tmpfs) is required\n");
    return 2;
  }
  // The targets must not exist: cp -a and mv into an existing folder would put the library inside
  // it instead of at that path.
  sh("rm -rf '" + dir + "' '" + vol + "/lib' '" + vol + "/cp'");
  const std::string disk = dir + "/lib", mem = vol + "/lib";
  std::unique_ptr<games::DB> db;
  must(games::OpenDB(dir + "/data/app.db", &db), "open");
  const int64_t bytes = generate(disk, *db, static_cast<int64_t>(gib * (1 << 30)));
  // Flushes the generated data now, so that its write-back doesn't slow the first timed run.
  sh("sync");
  const double mib = static_cast<double>(bytes) / (1 << 20);

  // The time returned covers recovery and sweeping as well as the copy.
  auto move = [&](const std::string& from, const std::string& to) {
    const double t0 = now();
    games::MoveResult r;
    games::MoveOptions o;
    std::string phase;
    std::string phases;
    double at = t0;
    // Acts only when the phase changes. Phase A reported at 0.1 s and B at 2.1 s adds "A 2.00 s";
    // the time before the first report is not listed.
    o.Progress = [&](const games::MoveProgress& p) {
      if (p.Phase == phase) return;
      const double t = now();
      if (!phase.empty()) phases += " " + phase + " " + secs(t - at);
      phase = p.Phase;
      at = t;
    };
    must(games::MoveLibrary(bg, *db, from, to, o, &r), "move");
    // No later report closes the last phase, so it is added here.
    phases += " " + phase + " " + secs(now() - at);
    std::printf("  phases:%s\n", phases.c_str());
    std::string root;
    must(games::RecoverMove(bg, *db, from, to, nullptr, &root), "recover");
    games::SweepMove(from, to, root);
    const double t = now() - t0;
    // A plain rename, or a library root other than the target, would make the comparison with cp
    // meaningless.
    if (r.renamed || root != to) {
      std::fprintf(stderr, "the move did not copy\n");
      std::exit(1);
    }
    return t;
  };
  // The source stays in place, and the copy is deleted after the clock is read, which frees its
  // room for the next run.
  auto cp = [&](const std::string& from, const std::string& to, bool sync) {
    const double t0 = now();
    sh("cp -a '" + from + "' '" + to + "'" + (sync ? " && sync" : ""));
    const double t = now() - t0;
    sh("rm -rf '" + to + "'");
    return t;
  };

  auto mv = [&](const std::string& from, const std::string& to, bool sync) {
    const double t0 = now();
    sh("mv '" + from + "' '" + to + "'" + (sync ? " && sync" : ""));
    return now() - t0;
  };

  // disk -> tmpfs
  const double cpOut = cp(disk, vol + "/cp", false);
  // This takes the library itself to the tmpfs, and the mv below must bring it back to the same
  // path, where the database records and the next move expect it.
  const double mvCmdOut = mv(disk, mem, false);
  sh("sync");
  const double mvCmdIn = mv(mem, disk, true);
  const double mvOut = move(disk, mem);
  // tmpfs -> disk
  sh("sync");
  // The library now lives in the tmpfs, so this copy and the move after it both start there.
  const double cpIn = cp(mem, dir + "/cp", true);
  const double mvIn = move(mem, disk);
  // Each ratio is the tool's time over the move's, so higher favours the move: cp at 4 s against a
  // move of 5 s gives 0.80, just at the goal.
  std::printf("disk -> tmpfs: move %.2f s (%.0f MiB/s); cp -a %.2f s, ratio %.2f (goal >= 0.80); mv %.2f s, ratio %.2f\n",
              mvOut, mib / mvOut, cpOut, cpOut / mvOut, mvCmdOut, mvCmdOut / mvOut);
  std::printf("tmpfs -> disk: move %.2f s (%.0f MiB/s); cp -a + sync %.2f s, ratio %.2f (goal >= 0.80); mv + sync %.2f s, ratio %.2f\n",
              mvIn, mib / mvIn, cpIn, cpIn / mvIn, mvCmdIn, mvCmdIn / mvIn);
  base::Drop(db->Close(), "cleanup");
  sh("rm -rf '" + dir + "'");
  return 0;
}
