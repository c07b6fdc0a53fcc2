#include "client/games/move.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <cstdio>
#include <iostream>
#include <thread>
#include <atomic>

#include "client/games/library.h"
#include "client/games/testenv.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/manifest/manifest.h"
#include "platform/fs/fs.h"
#include "tests/support/deepfolders.h"
#include "tests/support/hangguard.h"
#include "tests/support/mountns.h"
#include "tests/support/unprivileged.h"

namespace games {
namespace {

using namespace std::chrono_literals;
using testenv::spawn;
using Tree = std::map<std::string, std::string>;
const base::Context bg = base::Context::Background();

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}
bool present(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string blobPath(const std::string& root, const std::string& h) {
  return root + "/cache/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
}

// A rename that always reports different volumes, so that a move copies.
base::Error crossRename(const std::string& from, const std::string&) {
  return base::PathErr("rename", from, EXDEV);
}

// Writes a file, making its folders.
void put(const std::string& path, std::string_view data) {
  ASSERT_FALSE(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  testsupport::WriteFile(path, data);
}

const Problem* problemOf(const base::Error& e) { return base::As<Problem>(e); }

// Twenty KELVIN SIGNs (three bytes each) and ".dat": 64 bytes, a key of 24.
const std::string kKelvins = [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "\u212A";
  return s + ".dat";
}();

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OpenDB(dbPath(), &db));
    ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
  }
  void TearDown() override {
    if (db) {
      EXPECT_FALSE(db->Close());
    }
    node->Release();
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }
  std::string dbPath() { return tmp / "data/app.db"; }

  // Three installed games in root: hard links to the cache (one blob shared
  // by two games), packed files, an empty file, a user file, Cyrillic names
  // and a file no record knows.
  void build(const std::string& root) {
    std::map<std::string, std::string> a, b, c;
    for (int i = 0; i < 40; ++i) {
      std::string data(static_cast<size_t>(500 + i * 911), static_cast<char>('a' + i % 26));
      a[base::Sprintf("data/уровни/u%d.dat", i)] = data + std::to_string(i);
    }
    a["bin/game.exe"] = std::string(70000, 'x');
    a["empty.txt"] = "";
    a["config/user.ini"] = "name=player\n";
    a["shared.bin"] = "shared between two games";
    for (int i = 0; i < 15; ++i) b[base::Sprintf("файлы/f%d.txt", i)] = std::string(3000 + i, 'b');
    b["shared.bin"] = "shared between two games";
    c["one.bin"] = std::string(120000, 'c');
    c[kKelvins] = "a name three times its key";
    std::set<std::string> packed;
    for (int i = 0; i < 40; i += 3) packed.insert(base::Sprintf("data/уровни/u%d.dat", i));
    std::vector<std::pair<int64_t, testenv::Version>> vs = {
        {11, testenv::makeVersion(a, node.get(), packed, {"config/user.ini"})},
        {12, testenv::makeVersion(b, node.get())},
        {13, testenv::makeVersion(c, node.get())}};
    std::unique_ptr<Library> lib;
    TestHooks hooks;
    hooks.waitPause = 1ms;
    hooks.tick = 5ms;
    ASSERT_FALSE(Open(root, db.get(), testenv::grantsFor({node->Addr(1, "n1")}),
                      std::make_shared<NodeDownloader>(transfer::New("test")), Options{}, nullptr,
                      nullptr, &lib, {}, hooks));
    for (auto& [pkg, v] : vs) {
      InstallRequest r;
      r.PackageID = pkg;
      r.ProjectID = pkg;
      r.ProjectName = base::Sprintf("Проект %d", pkg);
      r.Title = "Клиент";
      r.Kind = apitypes::PackageKind::Client;
      r.target = v.target(1);
      Game g;
      ASSERT_FALSE(lib->Install(bg, r, &g));
      ASSERT_TRUE(testenv::waitUntil([&] { return lib->Jobs().empty(); }));
    }
    lib->Close();
    lib.reset();
    std::vector<Game> gs = allGames();
    ASSERT_EQ(gs.size(), 3u);
    put(gs[0].Dir + "/saves/slot1.sav", "unrecorded save");
  }

  std::vector<Game> allGames() {
    std::vector<Game> gs;
    EXPECT_FALSE(db->Games(bg, &gs));
    return gs;
  }

  // The library's content: its games and cache.
  Tree content(const std::string& root) {
    Tree t;
    for (const char* d : {"games", "cache"})
      for (auto& [k, v] : testenv::tree(root + "/" + d)) t[std::string(d) + "/" + k] = v;
    return t;
  }

  // The library at root is whole and as its records say: every game folder
  // is inside root, every record matches its file by size and time (so the
  // next survey trusts it without hashing), linked files are links to their
  // blob, and every recorded blob matches by size and time.
  void expectRecorded(const std::string& root) {
    for (const Game& g : allGames()) {
      EXPECT_TRUE(inside(root + "/games", g.Dir)) << g.Dir;
      textMap<fileRec> recs;
      ASSERT_FALSE(db->files(bg, g.ID, &recs));
      ASSERT_FALSE(recs.empty());
      for (auto& [k, r] : recs) {
        const struct stat st = statOf(g.Dir + "/" + r.Path);
        EXPECT_EQ(st.st_size, r.Size) << r.Path;
        EXPECT_EQ(platform::fs::MTimeNanos(st), r.MTime) << r.Path;
        if (r.Flags & kFileLinked) {
          const struct stat bs = statOf(blobPath(root, r.SHA256));
          EXPECT_EQ(st.st_ino, bs.st_ino) << r.Path;
          EXPECT_GE(st.st_nlink, 2u) << r.Path;
        }
      }
    }
    ASSERT_FALSE(db->run(bg, [&](Conn& c) -> base::Error {
      Rows rows;
      if (base::Error e = c.Query("SELECT sha256, size, mtime FROM cache_blobs", {}, &rows)) return e;
      int n = 0;
      while (rows.Next()) {
        std::string h;
        int64_t size = 0, mtime = 0;
        if (base::Error e = rows.Scan({&h, &size, &mtime})) return e;
        const struct stat st = statOf(blobPath(root, h));
        EXPECT_EQ(st.st_size, size) << h;
        EXPECT_EQ(platform::fs::MTimeNanos(st), mtime) << h;
        ++n;
      }
      EXPECT_GT(n, 10);
      return rows.Err();
    }));
  }

  // Link counts of every recorded linked file, by path relative to games.
  std::map<std::string, nlink_t> linkCounts(const std::string& root) {
    std::map<std::string, nlink_t> out;
    for (const Game& g : allGames()) {
      textMap<fileRec> recs;
      EXPECT_FALSE(db->files(bg, g.ID, &recs));
      for (auto& [k, r] : recs)
        if (r.Flags & kFileLinked)
          out[g.Dir.substr(root.size()) + "/" + r.Path] = statOf(g.Dir + "/" + r.Path).st_nlink;
    }
    return out;
  }

  // A tmpfs mounted in the test folder, or "" when none can be mounted.
  std::string mountTmpfs() {
    const std::string dir = tmp / "vol";
    ::mkdir(dir.c_str(), 0755);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m") != 0) return "";
    mounted = dir;
    return dir;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<DB> db;
  std::unique_ptr<devhub::node::Server> node;
  std::string mounted;
};

struct Recorder {
  std::vector<std::string> phases;
  MoveProgress last;
  void operator()(const MoveProgress& p) {
    if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
    last = p;
  }
};

TEST_F(MoveTest, SameVolumeMoveRenamesBothFolders) {
  const std::string from = tmp / "lib", to = tmp / "elsewhere/новая";
  build(from);
  const Tree before = content(from);
  const ino_t cacheIno = statOf(from + "/cache").st_ino;

  MovePlan plan;
  ASSERT_FALSE(PlanMove(bg, *db, from, to, &plan));
  EXPECT_TRUE(plan.SameDisk);
  EXPECT_TRUE(plan.Enough);
  EXPECT_GT(plan.Bytes, 0);

  Recorder rec;
  MoveOptions o;
  o.Progress = std::ref(rec);
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  EXPECT_TRUE(r.renamed);
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_FALSE(r.leftover);
  EXPECT_EQ(rec.phases, std::vector<std::string>{"switch"});
  EXPECT_EQ(rec.last.Files + rec.last.FilesDone + rec.last.Bytes + rec.last.BytesDone, 0);
  EXPECT_EQ(statOf(to + "/cache").st_ino, cacheIno);
  EXPECT_FALSE(present(from));  // the emptied old root goes too

  std::string root;
  ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
  EXPECT_EQ(root, to);
  SweepMove(from, to, root);
  EXPECT_EQ(content(to), before);
  EXPECT_FALSE(present(to + "/" + kMoveMarker));
  expectRecorded(to);
}

TEST_F(MoveTest, CrossVolumeMoveCopiesAndRelinks) {
  const std::string vol = mountTmpfs();
  if (vol.empty()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root): no second volume";
  const std::string from = tmp / "lib", to = vol + "/lib";
  build(from);
  std::vector<Game> gs = allGames();
  // A read-only file that no link shares arrives read-only.
  const std::string ro = gs[0].Dir + "/data/уровни/u0.dat";
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  const Tree before = content(from);
  const auto links = linkCounts(from);
  ASSERT_GT(links.size(), 20u);
  EXPECT_EQ(links.at(gs[0].Dir.substr(from.size()) + "/shared.bin"), 3u);

  int64_t linked = 0, all = 0;  // bytes of linked game files, of everything
  for (auto& [p, n] : links) linked += statOf(from + p).st_size;
  for (auto& [p, data] : before) all += static_cast<int64_t>(data.size());
  MovePlan plan;
  ASSERT_FALSE(PlanMove(bg, *db, from, to, &plan));
  EXPECT_FALSE(plan.SameDisk);
  EXPECT_TRUE(plan.Enough);

  for (const std::string& d : {from, to}) {
    SCOPED_TRACE(d);
    const std::string src = d == from ? from : to, dst = d == from ? to : from;
    Recorder rec;
    MoveOptions o;
    o.Progress = std::ref(rec);
    int placed = 0;
    o.copied = [&](const std::string&) { ++placed; };
    MoveResult r;
    ASSERT_FALSE(MoveLibrary(bg, *db, src, dst, o, &r));
    EXPECT_FALSE(r.renamed);
    EXPECT_FALSE(r.leftover);
    EXPECT_EQ(r.files, placed);
    EXPECT_EQ(r.bytes, all - linked);
    EXPECT_EQ(rec.phases, (std::vector<std::string>{"scan", "copy", "switch", "cleanup"}));
    EXPECT_EQ(rec.last.FilesDone, rec.last.Files);
    EXPECT_EQ(rec.last.BytesDone, rec.last.Bytes);
    EXPECT_EQ(rec.last.Bytes, r.bytes);
    EXPECT_EQ(readMarker(dst), kStageSwitched);
    EXPECT_FALSE(present(src));

    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, src, dst, nullptr, &root));
    EXPECT_EQ(root, dst);
    SweepMove(src, dst, root);
    EXPECT_FALSE(present(dst + "/" + kMoveMarker));
    EXPECT_EQ(content(dst), before);
    expectRecorded(dst);
    EXPECT_EQ(linkCounts(dst), links);
    EXPECT_EQ(statOf(dst + ro.substr(from.size())).st_mode & 0777, 0444u);
  }
}

TEST_F(MoveTest, CopyWithoutLinksCopiesLinkedFilesAndClearsTheirBit) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const Tree before = content(from);
  MoveOptions o;
  o.rename = crossRename;
  o.canLink = [](const std::string&) { return false; };
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  SweepMove(from, to, to);
  EXPECT_EQ(content(to), before);
  for (const Game& g : allGames()) {
    textMap<fileRec> recs;
    EXPECT_FALSE(db->files(bg, g.ID, &recs));
    for (auto& [k, f] : recs) {
      EXPECT_EQ(f.Flags & kFileLinked, 0) << f.Path;
      EXPECT_EQ(statOf(g.Dir + "/" + f.Path).st_nlink, 1u) << f.Path;
    }
  }
  expectRecorded(to);
}

// Nothing of the old library is removed before the copy, the switch and the
// marker are on the disk: at that moment the database file alone (without
// its write-ahead log) names the new folders, and the marker and its folder
// were flushed after the switch.
TEST_F(MoveTest, SwitchAndMarkerAreOnDiskBeforeTheOldLibraryGoes) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  std::vector<std::string> flushed;
  bool checked = false;
  MoveOptions o;
  o.rename = crossRename;
  o.flushVolume = [&](const std::string& p) {
    flushed.push_back("volume " + p);
    return platform::fs::SyncVolume(p);
  };
  o.flush = [&](const std::string& p) {
    flushed.push_back(p);
    return platform::fs::SyncPath(p);
  };
  o.cleaning = [&] {
    checked = true;
    EXPECT_TRUE(present(from + "/games")) << "nothing removed yet";
    EXPECT_EQ(flushed, (std::vector<std::string>{to, "volume " + to, to, to + "/" + kMoveMarker, to}));
    EXPECT_EQ(readMarker(to), kStageSwitched);
    const std::string copyPath = tmp / "snapshot/app.db";
    std::string bytes;
    ASSERT_FALSE(base::ReadFile(dbPath(), &bytes));
    put(copyPath, bytes);
    std::unique_ptr<DB> snap;
    ASSERT_FALSE(OpenDB(copyPath, &snap));
    std::vector<Game> gs;
    ASSERT_FALSE(snap->Games(bg, &gs));
    ASSERT_EQ(gs.size(), 3u);
    for (const Game& g : gs) EXPECT_TRUE(inside(to + "/games", g.Dir)) << g.Dir;
    EXPECT_FALSE(snap->Close());
  };
  // The installs are in the database file already: only the switch can be
  // missing from it.
  ASSERT_FALSE(db->Checkpoint(bg));
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(r.leftover);
}

// Each rewrite of the marker is on the disk (its folder flushed after the
// rename) before what relies on it: the first copied file after "copying",
// the switch's commit after "switched". A failed flush of the folder stops
// the move before that step, and the old library stays.
TEST_F(MoveTest, TheMarkerIsOnDiskBeforeWhatReliesOnIt) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  std::vector<std::string> steps;
  auto step = [&](const std::string& s) {
    if (steps.empty() || steps.back() != s) steps.push_back(s);
  };
  MoveOptions o;
  o.rename = crossRename;
  o.flush = [&](const std::string& p) {
    step(p == to ? "folder flushed, marker " + readMarker(to) : "flush " + p);
    return platform::fs::SyncPath(p);
  };
  o.flushVolume = [&](const std::string& p) {
    step("volume flushed");
    return platform::fs::SyncVolume(p);
  };
  o.copied = [&](const std::string&) { step("copied"); };
  o.switching = [&] { step("commit"); };
  o.cleaning = [&] { step("cleaning"); };
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "folder flushed, marker copying", "copied", "volume flushed",
                       "folder flushed, marker switched", "commit", "flush " + to + "/" + kMoveMarker,
                       "folder flushed, marker switched", "cleaning"}));

  // The folder cannot be flushed: at the first marker, or at the switch.
  SweepMove(from, to, to);
  const std::string other = tmp / "other";
  for (const char* stage : {kStageCopying, kStageSwitched}) {
    SCOPED_TRACE(stage);
    const Tree before = content(to);
    bool copied = false, committed = false;
    MoveOptions f;
    f.rename = crossRename;
    f.flush = [&](const std::string& p) {
      if (p == other && readMarker(other) == stage) return base::PathErr("fsync", p, EIO);
      return platform::fs::SyncPath(p);
    };
    f.copied = [&](const std::string&) { copied = true; };
    f.switching = [&] { committed = true; };
    base::Error e = MoveLibrary(bg, *db, to, other, f, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "disk");
    EXPECT_EQ(copied, std::string(stage) == kStageSwitched);
    EXPECT_FALSE(committed);
    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, to, other, nullptr, &root));
    EXPECT_EQ(root, to);
    SweepMove(to, other, root);
    EXPECT_EQ(content(to), before);
    EXPECT_FALSE(present(other + "/games"));
    for (const Game& g : allGames()) EXPECT_TRUE(inside(to + "/games", g.Dir)) << g.Dir;
  }
}

// The renames of a same-volume move are on the disk, both folders flushed,
// before the transaction that names the new folders; so is the new folder
// itself when the move made it: each folder it made is flushed in the one
// that holds it, up to the first that was there.
TEST_F(MoveTest, ARenameMoveFlushesBothFoldersBeforeTheSwitch) {
  const std::string from = tmp / "lib";
  build(from);
  std::string to;
  std::vector<std::string> steps;
  MoveOptions o;
  o.rename = [&](const std::string& a, const std::string& b) -> base::Error {
    steps.push_back("rename " + a.substr(a.rfind('/') + 1));
    if (::rename(a.c_str(), b.c_str()) != 0) return base::PathErr("rename", a, errno);
    return {};
  };
  o.flush = [&](const std::string& p) {
    bool switched = false;
    for (const Game& g : allGames()) switched = switched || inside(to, g.Dir);
    steps.push_back("flush " + p + (switched ? " after the switch" : ""));
    return platform::fs::SyncPath(p);
  };
  struct Case {
    const char* name;
    std::string to;
    bool there;                         // the new folder is there, empty
    std::vector<std::string> parents;   // flushed for the folders the move made
  };
  const Case cases[] = {
      {"new folder and its parent made", tmp / "moved/lib", false, {tmp / "moved", tmp.path()}},
      {"new folder made", tmp / "fresh", false, {tmp.path()}},
      {"new folder there", tmp / "there", true, {}},
  };
  std::string cur = from;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    to = c.to;
    if (c.there) {
      ASSERT_FALSE(base::MkdirAll(to, 0755));
    }
    steps.clear();
    MoveResult r;
    ASSERT_FALSE(MoveLibrary(bg, *db, cur, to, o, &r));
    EXPECT_TRUE(r.renamed);
    std::vector<std::string> want{"rename cache", "rename games", "flush " + to};
    for (const std::string& p : c.parents) want.push_back("flush " + p);
    want.push_back("flush " + cur);
    EXPECT_EQ(steps, want);
    for (const Game& g : allGames()) EXPECT_TRUE(inside(to + "/games", g.Dir)) << g.Dir;
    cur = to;
  }
  to = cur;
  MoveResult r;

  // A folder that cannot be flushed undoes the renames; nothing is switched.
  const Tree before = content(to);
  o.flush = [&](const std::string& p) { return base::PathErr("fsync", p, EIO); };
  base::Error e = MoveLibrary(bg, *db, to, from, o, &r);
  ASSERT_TRUE(problemOf(e)) << e.Message();
  EXPECT_EQ(problemOf(e)->Code, "disk");
  EXPECT_EQ(content(to), before);
  for (const Game& g : allGames()) EXPECT_TRUE(inside(to + "/games", g.Dir)) << g.Dir;
}

// When the switch cannot be made durable the old library stays whole; the
// sweep removes it later.
TEST_F(MoveTest, AFailedFlushAfterTheSwitchKeepsTheOldLibrary) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const Tree before = content(from);
  MoveOptions o;
  o.rename = crossRename;
  bool committing = false;
  o.switching = [&] { committing = true; };
  o.flush = [&](const std::string& p) {
    return committing ? base::PathErr("fsync", p, EIO) : platform::fs::SyncPath(p);
  };
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  EXPECT_TRUE(r.leftover);
  EXPECT_EQ(content(from), before);
  std::string root;
  ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
  EXPECT_EQ(root, to);
  SweepMove(from, to, root);
  EXPECT_FALSE(present(from));
  EXPECT_EQ(content(to), before);
}

// The old library loses only what the copy carried over: content outside
// the recorded game folders, and a file changed after it was copied, stay.
TEST_F(MoveTest, CleanupRemovesOnlyWhatWasCarriedOver) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  put(from + "/games/notes.txt", "the player's notes");
  put(from + "/games/old-mod/mod.pak", "a mod of a removed game");
  std::vector<Game> gs = allGames();
  const std::string changed = gs[0].Dir + "/data/уровни/u3.dat";  // packed: not a link
  Tree before = content(from);
  MoveOptions o;
  o.rename = crossRename;
  o.copied = [&](const std::string& p) {
    if (p == to + changed.substr(from.size())) {
      FILE* f = std::fopen(changed.c_str(), "ab");
      std::fputs("edited after the copy", f);
      std::fclose(f);
    }
  };
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  EXPECT_TRUE(r.leftover);
  Tree left = testenv::tree(from);
  EXPECT_EQ(left, (Tree{{"games/notes.txt", "the player's notes"},
                        {"games/old-mod/mod.pak", "a mod of a removed game"},
                        {"games" + changed.substr((from + "/games").size()),
                         before.at("games" + changed.substr((from + "/games").size())) +
                             "edited after the copy"}}));
  SweepMove(from, to, to);
  EXPECT_EQ(testenv::tree(from), left);  // the sweep keeps them too
  before.erase("games/notes.txt");
  before.erase("games/old-mod/mod.pak");
  EXPECT_EQ(content(to), before);
}

TEST_F(MoveTest, RefusesBadTargets) {
  const std::string from = tmp / "lib";
  build(from);
  std::vector<Game> gs = allGames();
  ::mkdir((tmp / "full").c_str(), 0755);
  put(tmp / "full/x.txt", "x");
  put(tmp / "file", "x");
  ::mkdir((tmp / "nolib").c_str(), 0755);
  const std::string nested = "новая папка совпадает с папкой библиотеки или вложена в неё";
  struct Case {
    std::string from, to, code, detail;
  } cases[] = {
      {from, from, "move_target", nested},
      {from, from + "/../lib/", "move_target", nested},
      {from, from + "/new", "move_target", nested},
      {from, gs[0].Dir + "/inner", "move_target", nested},
      {from + "/games/x", from, "move_target", nested},
      {from, tmp / "full", "move_target", "в папке " + (tmp / "full") + " уже есть файлы"},
      {from, tmp / "file", "not_folder", (tmp / "file") + " — не папка"},
      {tmp / "nolib", tmp / "t", "disk", "в папке " + (tmp / "nolib") + " нет библиотеки"},
  };
  const Tree before = content(from);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, c.from, c.to, &plan);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, c.code);
    EXPECT_EQ(problemOf(e)->Detail, c.detail);
    MoveResult r;
    e = MoveLibrary(bg, *db, c.from, c.to, MoveOptions{}, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Detail, c.detail);
  }
  for (auto [a, b] : {std::pair<std::string, std::string>{"", tmp / "t"}, {from, "rel/dir"}}) {
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, a, b, &plan);
    EXPECT_TRUE(base::Is(e, ErrInvalid));
    EXPECT_EQ(e.Message(), "неверные данные: папки переноса не заданы");
  }
  EXPECT_EQ(content(from), before);
  EXPECT_FALSE(present(tmp / "t"));
}

// A new folder named through a link is the folder the link names, judged as
// that folder: a link to a file or to nothing is told as a link, and one
// into the library, to the library, or to a folder that holds it is nested
// in it, as a library named through a link is with a folder inside it.
TEST_F(MoveTest, ANewFolderNamedThroughALinkIsJudgedAsTheFolderItNames) {
  const std::string from = tmp / "lib";
  build(from);
  const std::string game = allGames()[0].Dir;
  put(tmp / "file", "x");
  const std::pair<std::string, std::string> links[] = {
      {"to-file", tmp / "file"}, {"to-nothing", tmp / "nothing"}, {"into-game", game},
      {"into-games", from + "/games"}, {"to-lib", from}, {"to-above", tmp.path()}, {"lib-link", from},
      {"loop", "loop"}, {"to-long", "/" + std::string(300, 'x')}};
  for (const auto& [name, target] : links) ASSERT_EQ(::symlink(target.c_str(), (tmp / name).c_str()), 0) << name;
  const std::string nested = "новая папка совпадает с папкой библиотеки или вложена в неё";
  struct Case {
    std::string from, to, code, detail;
  } cases[] = {
      {from, tmp / "to-file", "link_not_folder", (tmp / "to-file") + " — ссылка на " + (tmp / "file") + ", а это не папка"},
      {from, tmp / "to-nothing", "link_not_folder", (tmp / "to-nothing") + " — ссылка на " + (tmp / "nothing") + ", а его нет"},
      {from, tmp / "to-nothing/new", "link_not_folder", (tmp / "to-nothing") + " — ссылка на " + (tmp / "nothing") + ", а его нет"},
      {from, tmp / "to-file/new", "link_not_folder", (tmp / "to-file") + " — ссылка на " + (tmp / "file") + ", а это не папка"},
      {from, tmp / "file/new", "not_folder", (tmp / "file") + " — не папка"},
      // A link that leads round in a circle, and one whose way cannot be
      // followed for another reason (a name too long): told as they are.
      {from, tmp / "loop", "link_not_folder", (tmp / "loop") + " — ссылка на loop, а по ней не дойти до папки: ссылки "
                                                               "ведут по кругу или их слишком много"},
      {from, tmp / "loop/new", "link_not_folder", (tmp / "loop") + " — ссылка на loop, а по ней не дойти до папки: ссылки "
                                                                   "ведут по кругу или их слишком много"},
      {from, tmp / "to-long", "disk", "open " + (tmp / "to-long") + ": file name too long"},
      {from, tmp / "into-game", "move_target", nested},
      {from, tmp / "into-games/new/deeper", "move_target", nested},
      {from, tmp / "to-lib", "move_target", nested},
      {from, tmp / "to-above", "move_target", nested},
      {tmp / "lib-link", from + "/new", "move_target", nested},
      {tmp / "lib-link", tmp.path(), "move_target", nested},
  };
  const Tree before = content(from);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, c.from, c.to, &plan);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, c.code);
    EXPECT_EQ(problemOf(e)->Detail, c.detail);
    MoveOptions o;
    o.rename = crossRename;
    MoveResult r;
    e = MoveLibrary(bg, *db, c.from, c.to, o, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Detail, c.detail);
  }
  EXPECT_EQ(content(from), before);
  EXPECT_FALSE(present(tmp / "nothing"));
  EXPECT_FALSE(present(from + "/new"));
  EXPECT_FALSE(present(from + "/games/new"));
  for (const Game& g : allGames()) EXPECT_TRUE(inside(from + "/games", g.Dir)) << g.Dir;
}

// The library mounted once more elsewhere (a bind mount shows the same
// folder under another path) is the library: a new folder there, or below
// it, is nested in it, whatever its path says.
TEST_F(MoveTest, TheLibraryMountedElsewhereIsNoNewFolder) {
  const std::string from = tmp / "lib", bound = tmp / "bound";
  build(from);
  ASSERT_FALSE(base::MkdirAll(bound, 0755));
  const Tree before = content(from);
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(bound, from), 0);
    for (const std::string& to : {bound, bound + "/games/new", bound + "/cache/blobs/new"}) {
      SCOPED_TRACE(to);
      MovePlan plan;
      base::Error e = PlanMove(bg, *db, from, to, &plan);
      ASSERT_TRUE(problemOf(e)) << e.Message();
      EXPECT_EQ(problemOf(e)->Code, "move_target");
      EXPECT_EQ(problemOf(e)->Detail, "новая папка совпадает с папкой библиотеки или вложена в неё");
      MoveOptions o;
      o.rename = crossRename;
      MoveResult r;
      e = MoveLibrary(bg, *db, from, to, o, &r);
      ASSERT_TRUE(problemOf(e)) << e.Message();
      EXPECT_EQ(problemOf(e)->Code, "move_target");
    }
    EXPECT_EQ(content(from), before);
    EXPECT_FALSE(present(from + "/games/new"));
    EXPECT_EQ(::umount2(bound.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
}

// The folder a user picks through a link (~/link-to-disk, empty) takes the
// library, named as the user named it: by a rename on its own disk, then by
// a copy from there (the library now named through a link) to another one.
TEST_F(MoveTest, ALibraryMovesIntoAFolderNamedThroughALink) {
  const std::string from = tmp / "lib";
  build(from);
  const Tree before = content(from);
  const auto links = linkCounts(from);
  std::string old = from;
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "rename");
    const std::string real = tmp / (copy ? "disk2/Tavrin" : "disk1/Tavrin");
    const std::string named = tmp / (copy ? "link-to-disk2" : "link-to-disk1");
    ASSERT_FALSE(base::MkdirAll(real, 0755));
    ASSERT_EQ(::symlink(real.c_str(), named.c_str()), 0);
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, old, named, &plan);
    ASSERT_FALSE(e) << e.Message();
    MoveOptions o;
    if (copy) o.rename = crossRename;
    MoveResult r;
    e = MoveLibrary(bg, *db, old, named, o, &r);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(r.renamed, !copy);
    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, old, named, nullptr, &root));
    EXPECT_EQ(root, named);
    SweepMove(old, named, root);
    EXPECT_TRUE(S_ISLNK(statOf(named).st_mode));
    EXPECT_EQ(content(real), before);
    EXPECT_EQ(content(named), before);
    for (const Game& g : allGames()) EXPECT_TRUE(g.Dir.starts_with(named + "/games/")) << g.Dir;
    expectRecorded(named);
    EXPECT_EQ(linkCounts(named), links);
    EXPECT_FALSE(present(old + "/games"));
    old = named;
  }
}

// A game folder that is no folder of the library, a link to one kept
// elsewhere or a file in its place, is not the copy's to carry: the copy
// refuses it, naming it and saying what to do, before anything is copied;
// the library, the game's files where they are and its record stay. On its
// own disk the plan lets it be, and the rename carries it as it is.
TEST_F(MoveTest, ACopyRefusesAGameFolderThatIsNotInTheLibrary) {
  const std::string from = tmp / "lib", elsewhere = tmp / "elsewhere/G";
  build(from);
  const std::vector<Game> gs = allGames();
  const std::string linked = gs[1].Dir, filed = gs[2].Dir;
  ASSERT_FALSE(base::MkdirAll(base::DirName(elsewhere), 0755));
  ASSERT_EQ(::rename(linked.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
  const Tree kept = testenv::tree(elsewhere);
  ASSERT_FALSE(kept.empty());
  const std::string unsafe = "путь выходит за пределы папки игры: ";
  const std::string to = tmp / "copy";
  auto refused = [&](const std::string& detail, bool linkThere) {
    const Tree before = content(from);
    MoveOptions o;
    o.rename = crossRename;
    MoveResult r;
    std::vector<std::string> copied;
    o.copied = [&](const std::string& p) { copied.push_back(p); };
    base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path");
    EXPECT_EQ(problemOf(e)->Detail, detail);
    EXPECT_TRUE(copied.empty());
    EXPECT_FALSE(present(to));
    EXPECT_EQ(content(from), before);
    EXPECT_EQ(S_ISLNK(statOf(linked).st_mode), linkThere);
    EXPECT_EQ(testenv::tree(elsewhere), kept);
    std::vector<Game> now = allGames();
    ASSERT_EQ(now.size(), gs.size());
    for (size_t i = 0; i < gs.size(); ++i) EXPECT_EQ(now[i].Dir, gs[i].Dir);
  };
  refused(unsafe + linked + " — папка игры здесь только ссылка (на " + elsewhere +
          "), а перенос на другой диск по ссылкам не идёт: игра осталась бы без файлов. Верните папку игры в "
          "библиотеку или уберите ссылку и повторите",
          true);
  // A file in place of the other game's folder: the first such game is named.
  ASSERT_FALSE(removeTree(filed));
  testsupport::WriteFile(filed, "not a folder");
  ASSERT_EQ(::rename(linked.c_str(), (tmp / "link-aside").c_str()), 0);
  refused(unsafe + filed + " — на месте папки игры не папка, а файл: перенос на другой диск его не переносит. "
                           "Уберите его и повторите",
          false);
  ASSERT_EQ(::unlink(filed.c_str()), 0);
  ASSERT_EQ(::rename((tmp / "link-aside").c_str(), linked.c_str()), 0);

  // On one disk: planned, and carried by the rename, link and all.
  const std::string renamed = tmp / "renamed";
  MovePlan plan;
  base::Error e = PlanMove(bg, *db, from, renamed, &plan);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(plan.SameDisk);
  MoveResult r;
  e = MoveLibrary(bg, *db, from, renamed, MoveOptions{}, &r);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(r.renamed);
  const std::string moved = renamed + linked.substr(from.size());
  EXPECT_TRUE(S_ISLNK(statOf(moved).st_mode));
  EXPECT_EQ(testenv::tree(moved), kept);
  EXPECT_EQ(testenv::tree(elsewhere), kept);
}

// A big game moved to another disk and left as a link there
// (<library>/games/G -> <other disk>/G), and the library moved to yet
// another volume: the plan and the copy refuse it before anything is copied,
// and the library, the game at its target and the records stay as they were.
// The rename carries the link; once the game's folder is back in the
// library, the copy carries the game whole.
TEST_F(MoveTest, AGameKeptOnAnotherDiskStopsACopyToAnotherDisk) {
  const std::string from = tmp / "lib", disk = tmp / "disk2", vol = tmp / "vol";
  build(from);
  for (const std::string& d : {disk, vol}) ASSERT_FALSE(base::MkdirAll(d, 0755));
  const std::vector<Game> gs = allGames();
  const std::string game = gs[1].Dir, there = disk + "/G", to = vol + "/lib";
  const Tree files = testenv::tree(game);
  const std::string why = testsupport::InPrivateMounts([&] {
    for (const std::string& d : {disk, vol}) ASSERT_EQ(::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=256m"), 0);
    std::filesystem::copy(game, there, std::filesystem::copy_options::recursive);
    ASSERT_FALSE(removeTree(game));
    ASSERT_EQ(::symlink(there.c_str(), game.c_str()), 0);
    ASSERT_EQ(testenv::tree(there), files);
    const Tree before = content(from);
    const std::string detail = "путь выходит за пределы папки игры: " + game + " — папка игры здесь только ссылка (на " +
                               there + "), а перенос на другой диск по ссылкам не идёт: игра осталась бы без файлов. "
                               "Верните папку игры в библиотеку или уберите ссылку и повторите";
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, from, to, &plan);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path");
    EXPECT_EQ(problemOf(e)->Detail, detail);
    MoveOptions o;
    std::vector<std::string> copied;
    o.copied = [&](const std::string& p) { copied.push_back(p); };
    MoveResult r;
    e = MoveLibrary(bg, *db, from, to, o, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path");
    EXPECT_EQ(problemOf(e)->Detail, detail);
    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
    EXPECT_EQ(root, from);
    SweepMove(from, to, root);
    EXPECT_TRUE(copied.empty());
    EXPECT_FALSE(present(to));
    EXPECT_EQ(content(from), before);
    EXPECT_TRUE(S_ISLNK(statOf(game).st_mode));
    EXPECT_EQ(testenv::tree(there), files);
    std::vector<Game> now = allGames();
    ASSERT_EQ(now.size(), gs.size());
    for (size_t i = 0; i < gs.size(); ++i) EXPECT_EQ(now[i].Dir, gs[i].Dir);

    // On the library's own disk the rename carries the link as it is.
    const std::string renamed = tmp / "renamed";
    ASSERT_FALSE(PlanMove(bg, *db, from, renamed, &plan));
    ASSERT_FALSE(MoveLibrary(bg, *db, from, renamed, MoveOptions{}, &r));
    EXPECT_TRUE(r.renamed);
    const std::string moved = renamed + game.substr(from.size());
    EXPECT_TRUE(S_ISLNK(statOf(moved).st_mode));
    EXPECT_EQ(testenv::tree(moved), files);

    // The game's folder back in the library: the copy carries it whole.
    ASSERT_EQ(::unlink(moved.c_str()), 0);
    std::filesystem::copy(there, moved, std::filesystem::copy_options::recursive);
    ASSERT_FALSE(PlanMove(bg, *db, renamed, to, &plan));
    EXPECT_FALSE(plan.SameDisk);
    e = MoveLibrary(bg, *db, renamed, to, MoveOptions{}, &r);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_FALSE(r.renamed);
    ASSERT_FALSE(RecoverMove(bg, *db, renamed, to, nullptr, &root));
    ASSERT_EQ(root, to);
    SweepMove(renamed, to, root);
    Tree whole = before;
    for (const auto& [k, v] : files) whole[game.substr(from.size() + 1) + "/" + k] = v;
    EXPECT_EQ(content(to), whole);
    for (const Game& g : allGames()) EXPECT_TRUE(inside(to + "/games", g.Dir)) << g.Dir;
    EXPECT_EQ(testenv::tree(there), files);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
}

// A target the user cannot write to is refused by the plan, whether it
// exists or would be made inside such a folder. Immutable, so that root is
// held too.
TEST_F(MoveTest, PlanRefusesATargetThatCannotBeWritten) {
  const std::string from = tmp / "lib", ro = tmp / "ro";
  build(from);
  ::mkdir(ro.c_str(), 0755);
  if (!testsupport::SetImmutable(ro, true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  struct thaw {
    std::string dir;
    ~thaw() { testsupport::SetImmutable(dir, false); }
  } thawed{ro};
  for (const std::string& to : {ro, ro + "/new/deeper"}) {
    SCOPED_TRACE(to);
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, from, to, &plan);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "read_only");
    EXPECT_TRUE(problemOf(e)->Detail.starts_with("в папку " + ro + " нельзя записывать: ")) << problemOf(e)->Detail;
  }
  ASSERT_TRUE(testsupport::SetImmutable(ro, false));
  // A folder that can be written passes, and keeps nothing of the test.
  MovePlan plan;
  ASSERT_FALSE(PlanMove(bg, *db, from, ro + "/new", &plan));
  EXPECT_TRUE(testenv::tree(ro).empty());
}

TEST_F(MoveTest, RefusesLinksAndSpecialFilesInTheLibrary) {
  const std::string from = tmp / "lib", to = tmp / "copy/deeper";
  build(from);
  std::vector<Game> gs = allGames();
  const std::string link = gs[1].Dir + "/файлы/outside";
  const std::string fifo = gs[2].Dir + "/pipe";
  struct Case {
    std::function<void()> make;
    std::string detail;
    std::function<void()> undo;
  } cases[] = {
      {[&] { ::symlink("/etc", link.c_str()); }, link + " — ссылка на другую папку",
       [&] { ::unlink(link.c_str()); }},
      {[&] { ::symlink("../blobs", (from + "/cache/tmp/l").c_str()); },
       from + "/cache/tmp/l — ссылка на другую папку", [&] { ::unlink((from + "/cache/tmp/l").c_str()); }},
      {[&] { ::mkfifo(fifo.c_str(), 0644); }, fifo + " — не обычный файл",
       [&] { ::unlink(fifo.c_str()); }},
  };
  for (const Case& c : cases) {
    c.make();
    const Tree before = content(from);
    MoveOptions o;
    o.rename = crossRename;
    MoveResult r;
    base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path");
    EXPECT_EQ(problemOf(e)->Detail, "путь выходит за пределы папки игры: " + c.detail);
    EXPECT_EQ(content(from), before);
    EXPECT_FALSE(present(to));
    c.undo();
  }
}

// A folder of another file system inside the library (a bind mount of a
// folder of the same device, which only its mount tells apart) is not the
// library's to carry: the copy refuses it as it refuses a link, before
// anything is copied; and a copy left behind with such a folder inside loses
// nothing of it to the sweep, which finishes once it is gone.
TEST_F(MoveTest, AMountInsideIsNeitherCopiedNorEmptied) {
  const std::string from = tmp / "lib", to = tmp / "copy", outside = tmp / "outside";
  build(from);
  const std::string game = allGames()[0].Dir;
  const std::string inLib = game + "/saves/cloud", inCopy = to + "/games/G-1/cloud";
  for (const std::string& d : {inLib, inCopy, outside, from + "/games"}) ASSERT_FALSE(base::MkdirAll(d, 0755));
  ASSERT_FALSE(base::MkdirAll(to + "/cache", 0755));
  testsupport::WriteFile(outside + "/keep.txt", "keep");
  // Whichever way the system tells the mount.
  for (const auto& way : testsupport::kMountWayCases) {
  SCOPED_TRACE(way.name);
  testsupport::WithheldWays withheld(way.withheld);
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(::mount(outside.c_str(), inLib.c_str(), nullptr, MS_BIND, nullptr), 0);
    MoveOptions o;
    o.rename = crossRename;
    MoveResult r;
    MovePlan plan;
    for (const bool planOnly : {true, false}) {
      SCOPED_TRACE(planOnly ? "plan" : "move");
      base::Error e = planOnly ? PlanMove(bg, *db, from, to + "-new", &plan)
                               : MoveLibrary(bg, *db, from, to + "-new", o, &r);
      const Problem* p = problemOf(e);
      EXPECT_TRUE(p) << e.Message();
      if (!p) continue;
      EXPECT_EQ(p->Code, "unsafe_path");
      EXPECT_EQ(p->Reason, "");  // the advice of a link and of a mount: unmount it
      EXPECT_TRUE(p->Detail.ends_with(inLib + " — папка другой файловой системы (точка монтирования)")) << p->Detail;
    }
    EXPECT_FALSE(present(to + "-new"));
    EXPECT_EQ(testenv::readAll(inLib + "/keep.txt"), "keep");
    EXPECT_EQ(::umount2(inLib.c_str(), MNT_DETACH), 0);

    ASSERT_FALSE(writeMarker(to, kStageCopying, from));
    testsupport::WriteFile(outside + "/keep.txt", "keep");
    ASSERT_EQ(::mount(outside.c_str(), inCopy.c_str(), nullptr, MS_BIND, nullptr), 0);
    SweepMove(from, to, from);
    EXPECT_EQ(testenv::readAll(inCopy + "/keep.txt"), "keep");
    EXPECT_EQ(readMarker(to), kStageCopying);  // the copy is not gone: the next sweep tries again
    EXPECT_EQ(::umount2(inCopy.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  EXPECT_EQ(testenv::readAll(outside + "/keep.txt"), "keep");
  }
  SweepMove(from, to, from);
  EXPECT_FALSE(present(to));
}

// Where no way tells a folder's mount, the move cannot tell whether the
// library's folders lie on its file system: it refuses them, saying so
// rather than calling them links, and copies nothing.
TEST_F(MoveTest, AFolderWhoseMountCannotBeToldIsRefusedAsSuch) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const Tree before = content(from);
  testsupport::WithheldWays withheld(base::kWayStatxMount | base::kWayFileHandle | base::kWayFdinfo);
  MoveOptions o;
  o.rename = crossRename;
  for (const bool planOnly : {true, false}) {
    SCOPED_TRACE(planOnly ? "plan" : "move");
    MovePlan plan;
    MoveResult r;
    base::Error e = planOnly ? PlanMove(bg, *db, from, to, &plan) : MoveLibrary(bg, *db, from, to, o, &r);
    const Problem* p = problemOf(e);
    ASSERT_TRUE(p) << e.Message();
    EXPECT_EQ(p->Code, "unsafe_path");
    EXPECT_TRUE(p->Detail.ends_with(from + "/cache — не удалось узнать, на той же ли файловой системе папка, что и "
                                           "библиотека (система не сообщает точку монтирования)"))
        << p->Detail;
    // Told apart from a link or a mount: no retry helps here.
    EXPECT_EQ(p->Reason, "mount_unknown");
    EXPECT_EQ(p->Error(), "unsafe_path: mount_unknown: " + p->Detail);
  }
  EXPECT_FALSE(present(to));
  EXPECT_EQ(content(from), before);
}

// A library kept on another disk and named through a link (~/Games ->
// /mnt/disk2/Games) is the library as the user named it: it plans and moves
// whole, by renaming on its own disk and by copying off it, to a target named
// through a link too. What is refused below it still is: a mount inside.
class MoveThroughLink : public MoveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MoveThroughLink, ALibraryNamedThroughALinkMovesWhole) {
  const bool copy = GetParam();
  const std::string disk = tmp / "disk2", from = tmp / "Games", there = tmp / "there", to = there + "/lib";
  const std::string outside = tmp / "outside";
  for (const std::string& d : {disk, outside, tmp / "disk1"}) ASSERT_FALSE(base::MkdirAll(d, 0755));
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256m"), 0);
    ASSERT_FALSE(base::MkdirAll(disk + "/Games", 0755));
    ASSERT_EQ(::symlink((disk + "/Games").c_str(), from.c_str()), 0);
    // The target's folder: on the library's disk for a rename, on the test's own for a copy.
    ASSERT_FALSE(base::MkdirAll(disk + "/other", 0755));
    ASSERT_EQ(::symlink((copy ? tmp / "disk1" : disk + "/other").c_str(), there.c_str()), 0);
    build(from);
    const Tree before = content(from);
    const auto links = linkCounts(from);
    ASSERT_GT(links.size(), 20u);

    const std::string cloud = allGames()[0].Dir + "/saves/cloud";
    ASSERT_FALSE(base::MkdirAll(cloud, 0755));
    ASSERT_EQ(testsupport::MountOver(cloud, outside), 0);
    MovePlan plan;
    base::Error e = PlanMove(bg, *db, from, to, &plan);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path");
    EXPECT_TRUE(problemOf(e)->Detail.ends_with(cloud + " — папка другой файловой системы (точка монтирования)"))
        << e.Message();
    ASSERT_EQ(::umount2(cloud.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(::rmdir(cloud.c_str()), 0);

    e = PlanMove(bg, *db, from, to, &plan);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(plan.SameDisk, !copy);
    EXPECT_GT(plan.Bytes, 0);
    MoveResult r;
    e = MoveLibrary(bg, *db, from, to, MoveOptions{}, &r);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(r.renamed, !copy);
    EXPECT_FALSE(r.leftover);
    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
    EXPECT_EQ(root, to);
    SweepMove(from, to, root);
    EXPECT_EQ(content(to), before);
    expectRecorded(to);
    EXPECT_EQ(linkCounts(to), links);
    EXPECT_TRUE(testenv::tree(disk + "/Games").empty());
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
}

INSTANTIATE_TEST_SUITE_P(Modes, MoveThroughLink, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "copy" : "rename"); });

// A folder that changes under the move (another one put in its place, or a
// drive mounted over it) is told in the words of the step that met it, and
// refused as a path leading out of the library; nothing is removed. The scan
// meets it while folders are swapped all along; the copy when a folder is
// swapped after the scan (AFolderMountedOverUnderTheCopyIsToldAsSuch: or
// mounted over).
TEST_F(MoveTest, AFolderChangedUnderTheMoveIsToldAsSuch) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const std::string game = allGames()[0].Dir, files = allGames()[1].Dir + "/файлы", other = files + "-2";
  ASSERT_FALSE(base::MkdirAll(other, 0755));
  const Tree before = content(from);
  const std::string refused = "путь выходит за пределы папки игры: ";
  const std::string tail = " (её перенесли, подменили или смонтировали на её место другой диск)";
  {
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      while (!stop) ::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    base::Error e;
    const bool met = testsupport::WaitUntil([&] {
      MovePlan plan;
      e = PlanMove(bg, *db, from, to, &plan);
      return bool(e);
    }, testsupport::kHangGuard, 0ms);
    stop = true;
    swapper.join();
    if (!testenv::tree(other).empty()) {  // left swapped
      ASSERT_EQ(::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_TRUE(met);
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path") << e.Message();
    EXPECT_TRUE(problemOf(e)->Detail.starts_with(refused + files) &&
                problemOf(e)->Detail.ends_with(" — папка сменилась во время подсчёта файлов библиотеки" + tail))
        << e.Message();
  }
  ASSERT_EQ(::rmdir(other.c_str()), 0);
  const std::string data = game + "/data";
  struct Case {
    const char* name;
    std::string folder;
    std::function<void()> change, undo;
  } cases[] = {
      {"swapped", data,
       [&] {
         ASSERT_EQ(::rename(data.c_str(), (data + "-away").c_str()), 0);
         ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
       },
       [&] {
         ASSERT_EQ(::rmdir(data.c_str()), 0);
         ASSERT_EQ(::rename((data + "-away").c_str(), data.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = [&] {
      MoveOptions o;
      o.rename = crossRename;
      bool changed = false;
      o.copied = [&](const std::string&) {
        if (!changed) c.change();
        changed = true;
      };
      MoveResult r;
      base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
      if (changed) c.undo();
      ASSERT_TRUE(problemOf(e)) << e.Message();
      EXPECT_EQ(problemOf(e)->Code, "unsafe_path") << e.Message();
      EXPECT_EQ(problemOf(e)->Detail, refused + c.folder + " — папка сменилась во время копирования" + tail);
    };
    copy();
    EXPECT_FALSE(present(to));
    EXPECT_EQ(content(from), before);
  }
}

// A drive mounted over a folder of a game after the scan (in a mount
// namespace of the test's own) is told by the copy as a folder that changed
// during it; nothing is removed.
TEST_F(MoveTest, AFolderMountedOverUnderTheCopyIsToldAsSuch) {
  if (const std::string why = testsupport::WhyNoPrivateMounts(); !why.empty())
    GTEST_SKIP() << "no mount namespace of its own: " << why;
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const std::string config = allGames()[0].Dir + "/config";
  const Tree before = content(from);
  const std::string why = testsupport::InPrivateMounts([&] {
    MoveOptions o;
    o.rename = crossRename;
    bool over = false;
    o.copied = [&](const std::string&) {
      if (over) return;
      over = true;
      EXPECT_EQ(testsupport::MountOver(config, ""), 0);
    };
    MoveResult r;
    base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
    if (over) {
      EXPECT_EQ(::umount2(config.c_str(), MNT_DETACH), 0);
    }
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "unsafe_path") << e.Message();
    EXPECT_EQ(problemOf(e)->Detail, "путь выходит за пределы папки игры: " + config +
                                        " — папка сменилась во время копирования (её перенесли, подменили или "
                                        "смонтировали на её место другой диск)");
  });
  ASSERT_EQ(why, "");
  EXPECT_FALSE(present(to));
  EXPECT_EQ(content(from), before);
}

// A folder the scan saw that is something else when the copy comes to it (a
// link to a folder elsewhere, a file, another folder) is a folder that
// changed during the copy, told with its reason, not a disk fault; nothing
// is copied through the link and the library stays as it was.
TEST_F(MoveTest, AFolderSwappedDuringTheCopyIsToldAsChanged) {
  const std::string from = tmp / "lib", to = tmp / "copy", elsewhere = tmp / "elsewhere";
  build(from);
  ASSERT_FALSE(base::MkdirAll(elsewhere + "/sub", 0755));
  testsupport::WriteFile(elsewhere + "/sub/other.txt", "не из библиотеки");
  const std::string data = allGames()[0].Dir + "/data", away = data + "-away";
  const Tree before = content(from);
  struct Case {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), data.c_str()), 0); }},
      {"a file", [&] { testsupport::WriteFile(data, "x"); }},
      {"another folder", [&] { ASSERT_EQ(::mkdir(data.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveOptions o;
    o.rename = crossRename;
    bool swapped = false;
    // After the first file: the cache comes first, the game's folders later.
    o.copied = [&](const std::string&) {
      if (swapped) return;
      swapped = true;
      ASSERT_EQ(::rename(data.c_str(), away.c_str()), 0);
      c.put();
    };
    MoveResult r;
    base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(base::RemoveTree(AT_FDCWD, data, data));
    ASSERT_EQ(::rename(away.c_str(), data.c_str()), 0);
    const Problem* p = problemOf(e);
    ASSERT_TRUE(p) << e.Message();
    EXPECT_EQ(p->Error(), "unsafe_path: folder_changed: путь выходит за пределы папки игры: " + data +
                              " — папка сменилась во время копирования (её перенесли, подменили или смонтировали "
                              "на её место другой диск)");
    EXPECT_FALSE(present(to));
    EXPECT_EQ(content(from), before);
  }
  EXPECT_EQ(testenv::readAll(elsewhere + "/sub/other.txt"), "не из библиотеки");
}

// A game folder holding a chain of folders far deeper than a path can name
// moves whole, by renaming and then by copying, with the process held to a
// few descriptors more than it had: the plan counts it, the chain stands at
// the new place and nothing of the library at the old.
TEST_F(MoveTest, ADeepChainMovesWhole) {
  constexpr int kLevels = 20000;
  const std::string from = tmp / "lib";
  // Too deep for the test folder's own removal.
  struct cleanup {
    const std::string& dir;
    ~cleanup() {
      const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (const char* d : {"lib", "renamed", "copied"})
        base::Drop(base::RemoveTree(parent, d, dir + "/" + d), "cleanup");
      ::close(parent);
    }
  } cleaned{tmp.path()};
  build(from);
  const std::string rel = allGames()[0].Dir.substr(from.size()) + "/deep";
  ASSERT_FALSE(base::MkdirAll(from + rel, 0755));
  ASSERT_TRUE(testsupport::MakeChain(from + rel, kLevels));
  std::string src = from;
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "rename");
    const std::string dst = tmp / (copy ? "copied" : "renamed");
    MovePlan plan;
    MoveResult r;
    base::Error planned, moved;
    std::string root;
    {
      testsupport::DescriptorHeadroom limit(32);
      ASSERT_TRUE(limit.ok());
      planned = PlanMove(bg, *db, src, dst, &plan);
      MoveOptions o;
      if (copy) o.rename = crossRename;
      moved = MoveLibrary(bg, *db, src, dst, o, &r);
      if (!moved) moved = RecoverMove(bg, *db, src, dst, nullptr, &root);
      if (!moved) SweepMove(src, dst, root);
    }
    EXPECT_FALSE(planned) << planned.Message().substr(0, 300);
    EXPECT_GT(plan.Bytes, kLevels);  // a byte a level, and the games
    ASSERT_FALSE(moved) << moved.Message().substr(0, 300);
    EXPECT_EQ(r.renamed, !copy);
    EXPECT_FALSE(r.leftover);
    EXPECT_EQ(root, dst);
    EXPECT_TRUE(testsupport::ChainWhole(dst + rel, kLevels));
    EXPECT_FALSE(present(src));
    expectRecorded(dst);
    src = dst;
  }
}

// A name is matched to its record however far its key shrinks it.
TEST_F(MoveTest, EveryFileIsMatchedToItsRecordHoweverItsNameFolds) {
  const std::string from = tmp / "lib";
  build(from);
  const std::vector<Game> gs = allGames();
  movePlan plan;
  ASSERT_FALSE(scanLibrary(bg, *db, from, gs, &plan));
  int matched = 0;
  for (const moveStep& s : plan.steps) {
    if (s.kind != moveStep::File || s.file.name != kKelvins) continue;
    ++matched;
    EXPECT_EQ(s.file.gameID, gs[2].ID);
    EXPECT_EQ(s.file.key, manifest::Key(kKelvins));
    EXPECT_FALSE(s.file.blob.empty());  // a link to its cached blob, linked again by a copy
  }
  EXPECT_EQ(matched, 1);
}

TEST_F(MoveTest, ChecksTheSpaceCountingLinksOnce) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  MovePlan plan;
  ASSERT_FALSE(PlanMove(bg, *db, from, to, &plan));
  // The plan counts what the copy writes, the unrecorded save included.
  const int64_t write = plan.Bytes;
  // The plan names the free space the copy's own test asks for.
  EXPECT_EQ(plan.Needed, write + kMoveMargin);
  EXPECT_EQ(plan.Enough, plan.SameDisk || plan.FreeBytes >= plan.Needed);
  int64_t linked = 0;
  for (auto& [p, n] : linkCounts(from)) linked += statOf(from + p).st_size;
  ASSERT_GT(linked, 0);
  struct Case {
    bool links;
    uint64_t free;
    bool ok;
    int64_t needMB;
  } cases[] = {
      {true, static_cast<uint64_t>(plan.Needed), true, 0},
      {true, static_cast<uint64_t>(plan.Needed - 1), false, plan.Needed / 1048576},
      {false, static_cast<uint64_t>(write + kMoveMargin), false,
       (write + linked + kMoveMargin) / 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    MoveOptions o;
    o.rename = crossRename;
    o.canLink = [&](const std::string&) { return c.links; };
    o.usage = [&](const std::string& p, diskspace::Usage* u) -> base::Error {
      if (!present(p)) return base::PathErr("statvfs", p, ENOENT);
      u->Free = c.free;
      u->Total = c.free * 2;
      return {};
    };
    MoveResult r;
    base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
    if (c.ok) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(r.bytes, plan.Bytes);
      // Back again for the next case.
      SweepMove(from, to, to);
      o.rename = nullptr;
      ASSERT_FALSE(MoveLibrary(bg, *db, to, from, o, &r));
      continue;
    }
    ASSERT_TRUE(problemOf(e)) << e.Message();
    EXPECT_EQ(problemOf(e)->Code, "no_space");
    EXPECT_EQ(problemOf(e)->Detail,
              base::Sprintf("для переноса нужно %d МБ, на диске свободно %d МБ", c.needMB,
                            static_cast<int64_t>(c.free / 1048576)));
    EXPECT_FALSE(present(to));
  }
}

TEST_F(MoveTest, BusyWhileAProgramRunsFromTheLibrary) {
  const std::string from = tmp / "lib";
  build(from);
  std::vector<Game> gs = allGames();
  const std::string prog = gs[1].Dir + "/sleeper";
  std::string bin;
  ASSERT_FALSE(base::ReadFile("/bin/sleep", &bin));
  put(prog, bin);
  ::chmod(prog.c_str(), 0755);
  pid_t pid = spawn({prog, "30"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testenv::waitUntil([&] { return !runningIn(from + "/games").empty(); }));
  MoveResult r;
  base::Error e = MoveLibrary(bg, *db, from, tmp / "to", MoveOptions{}, &r);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(problemOf(e)) << e.Message();
  EXPECT_EQ(problemOf(e)->Code, "busy");
  EXPECT_EQ(problemOf(e)->Detail, "запущена программа " + prog);
  EXPECT_FALSE(present(tmp / "to"));
}

TEST_F(MoveTest, AGameOutsideTheLibraryIsAnInternalFault) {
  const std::string from = tmp / "lib";
  build(from);
  ASSERT_FALSE(db->tx(bg, [&](Tx& t) {
    return t.Exec("UPDATE games SET dir = ? WHERE id = (SELECT MIN(id) FROM games)", {tmp / "elsewhere"});
  }));
  MoveResult r;
  base::Error e = MoveLibrary(bg, *db, from, tmp / "to", MoveOptions{}, &r);
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "internal");
  EXPECT_EQ(problemOf(e)->Detail, "папка игры " + (tmp / "elsewhere") + " лежит вне библиотеки");
}

TEST_F(MoveTest, ACancelledOrDisturbedCopyLeavesTheOldLibrary) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const std::string grow = allGames()[0].Dir + "/data/уровни/u3.dat";  // packed: not a link
  const Tree before = content(from);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    auto [ctx, cancel] = base::WithCancel(bg);
    MoveOptions o;
    o.rename = crossRename;
    bool grown = false;
    o.Progress = [&, cancel = cancel](const MoveProgress& p) {
      if (k == 0 && p.BytesDone > 300000) cancel();
      if (k == 1 && p.Phase == "copy" && p.BytesDone > 0 && !grown) {
        grown = true;
        FILE* f = std::fopen(grow.c_str(), "ab");
        std::fputs("more", f);
        std::fclose(f);
      }
    };
    o.copied = [&](const std::string&) {};
    MoveResult r;
    base::Error e = MoveLibrary(ctx, *db, from, to, o, &r);
    if (k == 0) {
      EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.Message();
    } else {
      ASSERT_TRUE(problemOf(e)) << e.Message();
      EXPECT_EQ(problemOf(e)->Code, "disk");
      EXPECT_EQ(problemOf(e)->Detail, "файл " + grow + " изменился во время переноса");
    }
    EXPECT_FALSE(present(to));  // the copy is discarded and the new root was made by the move
    std::string root;
    ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
    EXPECT_EQ(root, from);
    if (k == 1) {
      std::string data;
      EXPECT_FALSE(base::ReadFile(grow, &data));
      data.resize(data.size() - 4);
      put(grow, data);
    }
  }
  EXPECT_EQ(content(from), before);
}

// A copy that fails on a file deep in the game folder names it by the start
// and the end of its path, as every message of a walk does, not by the whole.
TEST_F(MoveTest, ACopyFailingDeepDownNamesTheFileShortly) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  std::string grow = allGames()[0].Dir + "/deep";
  for (int i = 0; i < 300; ++i) grow += "/d";
  grow += "/f.dat";
  put(grow, "data");
  MoveOptions o;
  o.rename = crossRename;
  bool grown = false;
  o.Progress = [&](const MoveProgress& p) {
    if (p.Phase == "copy" && p.BytesDone > 0 && !grown) {
      grown = true;
      testsupport::WriteFile(grow, "grown");
    }
  };
  MoveResult r;
  base::Error e = MoveLibrary(bg, *db, from, to, o, &r);
  ASSERT_TRUE(problemOf(e)) << e.Message().substr(0, 300);
  EXPECT_EQ(problemOf(e)->Code, "disk");
  EXPECT_EQ(problemOf(e)->Detail, "файл " + base::ShownPath(grow) + " изменился во время переноса");
  EXPECT_FALSE(present(to));
}

// ---- the crash matrix ----------------------------------------------------------------

struct CrashRow {
  const char* name;
  bool copy;
  std::string point;          // kill point of the child; "" for a prepared state
  bool newChosen;             // RecoverMove answers the new root
  const char* stage;          // marker stage after the crash
  bool newLeft;               // an empty new root stays after the sweep
  std::function<void(const std::string& from, const std::string& to, DB& db)> prepare;
};

class MoveCrash : public MoveTest, public ::testing::WithParamInterface<int> {};

std::vector<CrashRow> crashRows() {
  // The switch: every game's folder recorded below the new root.
  auto switchGames = [](const std::string& from, const std::string& to, DB& db) {
    std::vector<Game> gs;
    EXPECT_FALSE(db.Games(bg, &gs));
    EXPECT_FALSE(db.tx(bg, [&](Tx& t) {
      for (const Game& g : gs)
        if (base::Error e = t.Exec("UPDATE games SET dir = ? WHERE id = ?",
                                   {to + g.Dir.substr(from.size()), g.ID}))
          return e;
      return base::Error();
    }));
  };
  auto renameBoth = [switchGames](const std::string& from, const std::string& to, DB& db) {
    EXPECT_FALSE(base::MkdirAll(to, 0755));
    ::rename((from + "/cache").c_str(), (to + "/cache").c_str());
    ::rename((from + "/games").c_str(), (to + "/games").c_str());
    switchGames(from, to, db);
  };
  return {
      {"copy_before_marker", true, "", false, "", true,
       [](const std::string&, const std::string& to, DB&) { EXPECT_FALSE(base::MkdirAll(to, 0755)); }},
      {"copy_while_copying", true, "copied:7", false, "copying", false, nullptr},
      {"copy_last_file", true, "copied:100000", false, "copying", false, nullptr},
      {"copy_switch_not_committed", true, "switching", false, "switched", false, nullptr},
      {"copy_after_switch", true, "cleaning", true, "switched", false, nullptr},
      {"copy_cleanup_half_done", true, "cleaning", true, "switched", false,
       [](const std::string& from, const std::string&, DB&) {
         // Part of the old library is gone already.
         std::string rm = "rm -rf '" + from + "/cache'";
         ASSERT_EQ(std::system(rm.c_str()), 0);
       }},
      {"rename_before_any", false, "rename:1", false, "", true, nullptr},
      {"rename_after_cache", false, "renamed:1", false, "", false, nullptr},
      {"rename_after_both", false, "renamed:2", true, "", false, nullptr},
      {"rename_after_switch", false, "", true, "", false, renameBoth},
      // A power loss took the renames away but not the switch.
      {"rename_switched_renames_lost", false, "", true, "", false, switchGames},
  };
}

TEST_P(MoveCrash, RecoveryKeepsOneWholeLibrary) {
  const CrashRow row = crashRows()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(row.name);
  const std::string from = tmp / "lib", to = tmp / "moved/lib";
  build(from);
  const Tree before = content(from);
  if (!row.point.empty()) {
    std::string point = row.point;
    if (point == "copied:100000") point = "copied:" + std::to_string(before.size());
    EXPECT_FALSE(db->Close());
    db.reset();
    pid_t pid = spawn({GAMES_MOVE_CHILD, from, to, dbPath(), row.copy ? "1" : "0", point});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_FALSE(OpenDB(dbPath(), &db));
  }
  if (row.prepare) row.prepare(from, to, *db);
  EXPECT_EQ(readMarker(to), row.stage);

  base::MemorySink* sink = new base::MemorySink;
  base::Logger log{std::shared_ptr<base::LogSink>(sink)};
  std::string root;
  ASSERT_FALSE(RecoverMove(bg, *db, from, to, &log, &root));
  const std::string chosen = row.newChosen ? to : from, other = row.newChosen ? from : to;
  EXPECT_EQ(root, chosen);
  for (const Game& g : allGames()) EXPECT_TRUE(inside(chosen + "/games", g.Dir)) << g.Dir;
  SweepMove(from, to, root);
  EXPECT_FALSE(present(other + "/games"));
  EXPECT_FALSE(present(other + "/cache"));
  EXPECT_FALSE(present(to + "/" + kMoveMarker));
  EXPECT_FALSE(present(to + "/" + kMoveMarker + ".tmp"));
  if (row.newChosen) {
    EXPECT_FALSE(present(from));
  } else if (row.newLeft) {
    EXPECT_TRUE(present(to));  // an empty new root made before the crash stays
  } else {
    EXPECT_FALSE(present(to));
  }
  EXPECT_EQ(content(chosen), before);
  expectRecorded(chosen);
  const std::string text = sink->Text();
  if (row.newChosen) {
    EXPECT_NE(text.find("перенос библиотеки доведён до конца после перезапуска"), std::string::npos);
  }
  if (!std::string(row.stage).empty() && !row.newChosen) {
    EXPECT_NE(text.find("перенос библиотеки прерван: действует прежняя папка"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MoveCrash, ::testing::Range(0, 11), [](const auto& info) {
  return std::string(crashRows()[static_cast<size_t>(info.param)].name);
});

// A copy of a library without games is complete once the marker says
// "switched": the new root wins even when the switch did not commit.
TEST_F(MoveTest, ACopyWithoutGamesWinsOnceSwitched) {
  const std::string from = tmp / "lib", to = tmp / "moved";
  const std::string h = std::string(64, 'a');
  put(blobPath(from, h), "blob");
  ::mkdir((from + "/games").c_str(), 0755);
  EXPECT_FALSE(db->Close());
  db.reset();
  pid_t pid = spawn({GAMES_MOVE_CHILD, from, to, dbPath(), "1", "switching"});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_FALSE(OpenDB(dbPath(), &db));
  std::string root;
  ASSERT_FALSE(RecoverMove(bg, *db, from, to, nullptr, &root));
  EXPECT_EQ(root, to);
  SweepMove(from, to, root);
  EXPECT_FALSE(present(from));
  EXPECT_EQ(testenv::readAll(blobPath(to, h)), "blob");
}

TEST_F(MoveTest, AnEarlierCopysRemainsAreDiscardedFirst) {
  const std::string from = tmp / "lib", to = tmp / "copy";
  build(from);
  const Tree before = content(from);
  put(to + "/games/stale/file", "left by a crash");
  ASSERT_FALSE(writeMarker(to, kStageCopying, from));
  MoveOptions o;
  o.rename = crossRename;
  MoveResult r;
  ASSERT_FALSE(MoveLibrary(bg, *db, from, to, o, &r));
  SweepMove(from, to, to);
  EXPECT_EQ(content(to), before);
}

// What a copy left behind goes whole however deep it is nested: past the
// longest path, with a few descriptors to spare.
TEST(MoveSweep, ADeepCopyLeftBehindGoesWhole) {
  for (const int levels : {1100, 20000}) {
    SCOPED_TRACE(levels);
    testsupport::TempDir t;
    const std::string from = t / "lib", to = t / "copy";
    ASSERT_FALSE(base::MkdirAll(from + "/games", 0755));
    ASSERT_FALSE(base::MkdirAll(to + "/games/G-1", 0755));
    ASSERT_FALSE(base::MkdirAll(to + "/cache", 0755));
    ASSERT_TRUE(testsupport::MakeChain(to + "/games/G-1", levels));
    ASSERT_FALSE(writeMarker(to, kStageCopying, from));
    {
      testsupport::DescriptorHeadroom limit(16);
      ASSERT_TRUE(limit.ok());
      SweepMove(from, to, from);
    }
    EXPECT_NE(::access(to.c_str(), F_OK), 0);
    EXPECT_EQ(::access((from + "/games").c_str(), F_OK), 0);
    int parent = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    base::Drop(base::RemoveTree(parent, "copy", to), "cleanup");  // what a failure left
    ::close(parent);
  }
}

// A marker that is not a small regular file is no marker: read without
// blocking on a pipe and without taking an outsized file whole.
TEST(MoveMarker, OnlyASmallRegularFileCounts) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"marker", [](const std::string& p) { testsupport::WriteFile(p, "switched\nfrom: /a\n"); }, "switched"},
      {"outsized", [](const std::string& p) { testsupport::WriteFile(p, "switched\n" + std::string(64 << 10, 'x')); },
       ""},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"link to the zero device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    c.make(d / kMoveMarker);
    EXPECT_EQ(readMarker(d.path()), c.want);
  }
}

}  // namespace
}  // namespace games
