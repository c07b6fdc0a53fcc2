#include "client/games/library.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "client/games/runner.h"
#include "client/games/testenv.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/sync.h"
#include "platform/fs/fs.h"
#include "tests/support/deepfolders.h"
#include "tests/support/mountns.h"

namespace games {
namespace {

using namespace std::chrono_literals;
using testenv::Version;
const base::Context bg = base::Context::Background();

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OpenDB(tmp / "data/app.db", &db));
    ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
    // The client's own stall cut: no case here waits on it, and a shorter one
    // could cut a healthy download on a loaded machine.
    dl = std::make_shared<NodeDownloader>(transfer::New("test"));
  }
  void TearDown() override {
    close();
    node->Release();
  }
  // Closes the engine, if open, and lets it go.
  void close() {
    if (lib) lib->Close();
    lib.reset();
  }
  void open(Grants g = nullptr) {
    if (!g) g = testenv::grantsFor({node->Addr(1, "n1")});
    TestHooks h;
    h.waitPause = retryWait;
    h.tick = 5ms;
    h.retryPause = 1ms;
    adopted = false;
    h.afterAdopting = [this] { adopted = true; };
    if (hook) hook(h);
    base::Error e = Open(tmp / "lib", db.get(), g, dl, opts, nullptr, std::ref(ev), &lib, env, h);
    ASSERT_FALSE(e) << e.Message();
  }
  Game install(const Version& v, int64_t pkg = 7, apitypes::PackageKind kind = apitypes::PackageKind::Client,
               const std::string& launch = "", const std::string& source = "") {
    InstallRequest r;
    r.PackageID = pkg;
    r.ProjectID = 3;
    r.ProjectName = "Тестовый проект";
    r.Title = "Клиент";
    r.Kind = kind;
    r.target = v.target(1, launch);
    r.SourceDir = source;
    Game g;
    base::Error e = lib->Install(bg, r, &g);
    EXPECT_FALSE(e) << e.Message();
    return g;
  }
  bool waitIdle() {
    // Idle, and the events of the last run delivered.
    return testenv::waitUntil([&] {
      if (!lib->Jobs().empty()) return false;
      auto k = ev.kinds();
      auto done = std::find(k.rbegin(), k.rend(), std::string("done"));
      return done == k.rend() || std::find(k.rbegin(), done, std::string("queue")) != done;
    });
  }
  JobView job0() {
    auto j = lib->Jobs();
    return j.empty() ? JobView{} : j[0];
  }
  bool waitState(JobState state) {
    return testenv::waitUntil([&] { return job0().state == state; });
  }
  textMap<fileRec> records(int64_t gameID) {
    textMap<fileRec> out;
    EXPECT_FALSE(db->files(bg, gameID, &out));
    return out;
  }
  Game game(int64_t id) {
    Game g;
    EXPECT_FALSE(db->Game(bg, id, &g));
    return g;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<DB> db;
  std::unique_ptr<devhub::node::Server> node;
  std::shared_ptr<Downloader> dl;
  std::unique_ptr<Library> lib;
  testenv::Events ev;
  Env env;                               // the engine's environment, changed before it opens
  std::function<void(TestHooks&)> hook;  // changes the engine's test hooks before it opens
  std::atomic<bool> adopted{false};  // the open's adoption of left downloads is over
  Options opts;
  base::Duration retryWait = 1ms;
};

// A client of a few hundred files: nested folders, Cyrillic names, some
// packed, some user files, an empty file and shared content.
struct Fixture {
  std::map<std::string, std::string> files;
  std::set<std::string> packed, keep;
};

Fixture bigFixture() {
  Fixture f;
  for (int i = 0; i < 300; ++i) {
    std::string dir = i % 3 == 0 ? "bin" : i % 3 == 1 ? "данные/уровни" : "data/deep/er/folder";
    std::string name = base::Sprintf("%s/файл-%d.dat", dir, i);
    std::string body = base::Sprintf("content %d ", i);
    size_t len = static_cast<size_t>(100 + (i * 7919) % 40000);
    std::string data;
    while (data.size() < len) data += body;
    data.resize(len);
    f.files[name] = data;
    if (i % 4 == 0) f.packed.insert(name);
  }
  f.files["bin/game.exe"] = std::string(50000, 'x') + "exe";
  f.files["empty.txt"] = "";
  f.files["copy/same-1.bin"] = "shared content";
  f.files["copy/same-2.bin"] = "shared content";
  f.files["config/настройки.cfg"] = "volume=5\n";
  f.files["config/user.ini"] = "name=player\n";
  f.keep = {"config/настройки.cfg", "config/user.ini"};
  return f;
}

TEST_F(LibTest, InstallsUpdatesAndKeepsThePlayersFiles) {
  Fixture f = bigFixture();
  Version v1 = testenv::makeVersion(f.files, node.get(), f.packed, f.keep);
  open();
  Game g = install(v1, 7, apitypes::PackageKind::Client, "BIN/GAME.EXE");
  ASSERT_TRUE(waitIdle());
  g = game(g.ID);
  EXPECT_EQ(g.VersionID, 1);
  EXPECT_EQ(g.LaunchPath, "bin/game.exe");
  EXPECT_EQ(testenv::tree(g.Dir), f.files);
  EXPECT_EQ(node->BytesServed(), v1.blobBytes() - static_cast<int64_t>(std::string("").size()));
  auto recs = records(g.ID);
  ASSERT_EQ(recs.size(), f.files.size());
  std::map<std::string, unsigned> links;  // hash -> game files linked to it
  for (const manifest::Entry& e : v1.m.Files)
    if (!e.Keep && !e.Packed && e.Size > 0) links[e.SHA256]++;
  for (const manifest::Entry& e : v1.m.Files) {
    const fileRec& r = recs[manifest::Key(e.Path)];
    const struct stat st = statOf(g.Dir + "/" + e.Path);
    const bool link = !e.Keep && !e.Packed && e.Size > 0;
    EXPECT_EQ(r.Flags, (e.Keep ? 1 : 0) | (e.Exec ? 2 : 0) | (link ? 4 : 0)) << e.Path;
    EXPECT_EQ(r.MTime, platform::fs::MTimeNanos(st)) << e.Path;
    if (link) {
      EXPECT_EQ(st.st_nlink, 1 + links[e.SHA256]) << e.Path;
      EXPECT_EQ(st.st_mode & 0777, 0444u) << e.Path;
    } else {
      EXPECT_EQ(st.st_nlink, 1u) << e.Path;
    }
  }
  auto kinds = ev.kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"done", "games", "queue"}));

  // The player edits a user file; version 2 changes 20 files, drops 10, adds
  // 5 and changes that user file too.
  testsupport::WriteFile(g.Dir + "/config/user.ini", "name=Игрок\n");
  Fixture f2 = f;
  int n = 0;
  for (auto it = f2.files.begin(); it != f2.files.end() && n < 30; ++it, ++n) {
    if (it->first.rfind("data/", 0) != 0) continue;
    it->second += "v2";
  }
  for (int i = 0; i < 10; ++i) f2.files.erase(base::Sprintf("bin/файл-%d.dat", i * 3));
  for (int i = 0; i < 5; ++i) f2.files[base::Sprintf("new/новый-%d.dat", i)] = std::string(1000 + i, 'n');
  f2.files["config/user.ini"] = "name=default2\n";
  const int64_t servedBefore = node->BytesServed();
  Version v2 = testenv::makeVersion(f2.files, node.get(), f2.packed, f2.keep);
  std::set<std::string> oldBlobs;
  for (auto& b : v1.m.Blobs()) oldBlobs.insert(b.SHA256);
  int64_t newBytes = 0;
  for (auto& b : v2.m.Blobs())
    if (!oldBlobs.count(b.SHA256)) newBytes += b.Size;
  newBytes -= static_cast<int64_t>(f2.files["config/user.ini"].size());  // the player's stays
  ASSERT_FALSE(lib->Update(bg, g.ID, v2.target(2)));
  EXPECT_TRUE(base::Is(lib->Update(bg, g.ID, v2.target(2)), ErrBusy));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(node->BytesServed() - servedBefore, newBytes);
  auto want = f2.files;
  want["config/user.ini"] = "name=Игрок\n";
  EXPECT_EQ(testenv::tree(g.Dir), want);
  EXPECT_EQ(records(g.ID)["config/user.ini"].Flags, 1 | 8);
  EXPECT_EQ(game(g.ID).VersionID, 2);
  EXPECT_TRUE(base::Is(lib->Update(bg, g.ID, v2.target(2)), ErrUpToDate));

  // A third version changes the user file once more: still the player's.
  f2.files["config/user.ini"] = "name=default3\n";
  Version v3 = testenv::makeVersion(f2.files, node.get(), f2.packed, f2.keep);
  ASSERT_FALSE(lib->Update(bg, g.ID, v3.target(3)));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::readAll(g.Dir + "/config/user.ini"), "name=Игрок\n");
  Game g3 = game(g.ID);
  EXPECT_EQ(g3.VersionID, 3);
  EXPECT_EQ(g3.InstalledAt.UnixNano(), game(g.ID).InstalledAt.UnixNano());
}

TEST_F(LibTest, VerifyRepairsAFileChangedThroughItsLink) {
  std::map<std::string, std::string> files{{"a.bin", std::string(5000, 'a')},
                                           {"b.bin", std::string(7000, 'b')}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string a = g.Dir + "/a.bin";
  ASSERT_EQ(statOf(a).st_nlink, 2u);
  ::chmod(a.c_str(), 0644);
  testsupport::WriteFile(a, std::string(5000, 'X'));  // through the link: the blob changes too
  const int64_t before = node->BytesServed();
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_EQ(node->BytesServed() - before, 5000);
  EXPECT_EQ(statOf(a).st_nlink, 2u);
  EXPECT_EQ(statOf(a).st_mode & 0777, 0444u);

  // An untouched installation: nothing placed, nothing downloaded.
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(node->BytesServed() - before, 5000);
}

// A file that is its cached blob, changed in place with its size and time
// set back: nothing but its hash tells, and the cache would trust the blob
// by the same size and time. Verify drops the blob and fetches it again,
// also when the file's record calls it a copy.
TEST_F(LibTest, VerifyRefetchesABlobChangedThroughItsFileWithTheTimeSetBack) {
  for (const bool recordedCopy : {false, true}) {
    SCOPED_TRACE(recordedCopy ? "recorded as a copy" : "recorded as linked");
    close();
    std::map<std::string, std::string> files{{"a.bin", std::string(5000, 'a')},
                                             {"b.bin", std::string(7000, 'b')}};
    Version v = testenv::makeVersion(files, node.get());
    open();
    Game g = install(v, recordedCopy ? 8 : 7);
    ASSERT_TRUE(waitIdle());
    const std::string a = g.Dir + "/a.bin";
    std::string blob;
    ASSERT_FALSE(lib->cache().Path(cas::HashBytes(files["a.bin"]), &blob));
    ASSERT_EQ(statOf(a).st_ino, statOf(blob).st_ino);
    if (recordedCopy) {
      ASSERT_FALSE(db->run(bg, [&](Conn& c) {
        return c.Exec("UPDATE game_files SET flags = flags & ~4 WHERE game_id = ? AND key = 'a.bin'", {g.ID});
      }));
    }
    const struct stat was = statOf(a);
    ::chmod(a.c_str(), 0644);
    testsupport::WriteFile(a, std::string(5000, 'X'));  // through the link: the blob changes too
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    ASSERT_EQ(statOf(blob).st_size, 5000);
    ASSERT_EQ(platform::fs::MTimeNanos(statOf(blob)), platform::fs::MTimeNanos(was));

    const int64_t before = node->BytesServed();
    ASSERT_FALSE(lib->Verify(bg, g.ID));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(testenv::tree(g.Dir) == files);
    EXPECT_EQ(node->BytesServed() - before, 5000);
    EXPECT_TRUE(testenv::readAll(blob) == files["a.bin"]);
    EXPECT_EQ(statOf(a).st_ino, statOf(blob).st_ino);
    EXPECT_EQ(statOf(a).st_mode & 0777, 0444u);
    EXPECT_EQ(records(g.ID)["a.bin"].Flags, kFileLinked);
    ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  }
}

// A program that saves by writing a new file and renaming it over the old
// one leaves the cached blob as it was: verify places the file from the cache,
// with no node to reach.
TEST_F(LibTest, VerifyRepairsALinkedFileReplacedByRenameFromTheCache) {
  std::map<std::string, std::string> files{{"a.bin", std::string(5000, 'a')},
                                           {"b.bin", std::string(7000, 'b')}};
  Version v = testenv::makeVersion(files, node.get());
  std::atomic<bool> offline{false};
  Grants online = testenv::grantsFor({node->Addr(1, "n1")});
  open([&](const base::Context& ctx, DownloadPlan* plan) {
    if (offline) return base::NewError("hub unreachable");
    return online(ctx, plan);
  });
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string a = g.Dir + "/a.bin";
  ASSERT_EQ(statOf(a).st_nlink, 2u);
  ASSERT_EQ(v.m.Files[0].Path, "a.bin");
  std::string blob;
  ASSERT_FALSE(lib->cache().Path(v.m.Files[0].SHA256, &blob));
  ASSERT_EQ(statOf(blob).st_ino, statOf(a).st_ino);

  testsupport::WriteFile(g.Dir + "/a.bin.new", std::string(5000, 'X'));
  ASSERT_EQ(::rename((g.Dir + "/a.bin.new").c_str(), a.c_str()), 0);
  offline = true;
  const int64_t before = node->BytesServed();
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  // A verify that needs the hub waits for it, or fails: either ends the case.
  ASSERT_TRUE(testenv::waitUntil([&] {
    const JobState s = job0().state;
    return lib->Jobs().empty() || s == JobState::Waiting || s == JobState::Failed;
  }));
  ASSERT_TRUE(lib->Jobs().empty()) << "state " << static_cast<int>(job0().state) << ": " << job0().detail;
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_EQ(node->BytesServed() - before, 0);
  EXPECT_EQ(testenv::readAll(blob), files["a.bin"]);
  EXPECT_EQ(statOf(a).st_ino, statOf(blob).st_ino);
  EXPECT_EQ(statOf(a).st_nlink, 2u);
}

TEST_F(LibTest, UninstallRemovesOnlyTheGameFolder) {
  std::map<std::string, std::string> files{{"a.bin", std::string(5000, 'a')},
                                           {"sub/b.bin", std::string(7000, 'b')}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  // The install's closing events may still be on their way once the queue is
  // empty: wait for them, so that only the uninstall's events are counted.
  ASSERT_TRUE(testenv::waitUntil([&] {
    auto k = ev.kinds();
    return std::find(k.begin(), k.end(), std::string("done")) != k.end() && k.back() == "queue";
  }));
  // A folder outside with a file, linked from inside the game folder; a
  // read-only folder the player made.
  const std::string outside = tmp / "outside";
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  testsupport::WriteFile(outside + "/precious.txt", "keep me");
  ASSERT_EQ(::symlink(outside.c_str(), (g.Dir + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/precious.txt").c_str(), (g.Dir + "/file-link").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(g.Dir + "/saves", 0755));
  testsupport::WriteFile(g.Dir + "/saves/s1", "save");
  ::chmod((g.Dir + "/saves").c_str(), 0555);
  ev.clear();
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  // A tick that sampled the install's progress before it ended may deliver
  // it this late on a loaded machine; the uninstall itself reports no progress.
  std::vector<std::string> kinds = ev.kinds();
  std::erase(kinds, std::string("progress"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"queue", "games"}));
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  EXPECT_EQ(testenv::readAll(outside + "/precious.txt"), "keep me");
  Game none;
  EXPECT_TRUE(base::Is(db->Game(bg, g.ID, &none), ErrNotFound));
  for (const auto& b : v.m.Blobs()) {
    std::string p;
    EXPECT_FALSE(lib->cache().Path(b.SHA256, &p));
    EXPECT_EQ(statOf(p).st_mode & 0777, 0444u);
    EXPECT_EQ(statOf(p).st_nlink, 1u);
  }
  int64_t used = 0;
  EXPECT_FALSE(db->run(bg, [&](Conn& c) { return c.QueryRow("SELECT min(used_at) FROM cache_blobs").Scan({&used}); }));
  EXPECT_GE(used, base::Time::FromWall(std::chrono::system_clock::now()).UnixNano() - int64_t{60} * 1000000000);
}

// A game folder that is a link (the game moved to another disk, a link left
// in its place) keeps the game's files elsewhere: the uninstall follows no
// link, so it would take the link and leave the files with no word. It
// refuses instead, before it changes anything, naming the link, where it
// leads and what to do; once the link is gone the game goes, and the files
// it led to stay.
TEST_F(LibTest, UninstallOfAGameFolderThatIsALinkIsRefusedAndFollowsNothing) {
  std::map<std::string, std::string> files{{"a.bin", "aaaa"}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_FALSE(base::MkdirAll(base::DirName(elsewhere), 0755));
  ASSERT_EQ(::rename(g.Dir.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), g.Dir.c_str()), 0);
  Game before;
  ASSERT_FALSE(db->Game(bg, g.ID, &before));
  ASSERT_GT(before.VersionID, 0);
  base::Error e = lib->Uninstall(bg, g.ID);
  const Problem* p = base::As<Problem>(e);
  ASSERT_TRUE(p) << e.Message();
  EXPECT_EQ(p->Code, "unsafe_path");
  EXPECT_EQ(p->Detail, "путь выходит за пределы папки игры: " + g.Dir + " — папка игры здесь только ссылка (на " +
                           elsewhere + "), а удаление по ссылкам не идёт: файлы игры остались бы там. Верните "
                           "папку игры в библиотеку или уберите ссылку (файлы по ней останутся) и повторите");
  EXPECT_TRUE(S_ISLNK(statOf(g.Dir).st_mode));
  EXPECT_EQ(testenv::tree(elsewhere), files);
  Game still;
  ASSERT_FALSE(db->Game(bg, g.ID, &still));
  EXPECT_EQ(still.VersionID, before.VersionID);
  EXPECT_EQ(still.Dir, before.Dir);

  ASSERT_EQ(::unlink(g.Dir.c_str()), 0);
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  EXPECT_EQ(testenv::tree(elsewhere), files);
  Game none;
  EXPECT_TRUE(base::Is(db->Game(bg, g.ID, &none), ErrNotFound));
}

// A game folder holding folders nested far deeper than a path can name is
// uninstalled whole, with the process held to a few descriptors more than
// it had.
TEST_F(LibTest, UninstallRemovesADeepFolderWithFewDescriptors) {
  Version v = testenv::makeVersion({{"a.bin", "aaaa"}}, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(testsupport::MakeChain(g.Dir, 1100));
  base::Error err;
  {
    testsupport::DescriptorHeadroom limit(64);
    ASSERT_TRUE(limit.ok());
    err = lib->Uninstall(bg, g.ID);
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  Game none;
  EXPECT_TRUE(base::Is(db->Game(bg, g.ID, &none), ErrNotFound));
}

// What another file system holds is not the game's: a bind mount (of a
// folder of the same device, which only its mount tells apart) and a tmpfs
// inside a game folder keep their files through an uninstall, which stops
// there, names the mount and keeps the game; once it is gone a second
// uninstall finishes.
TEST_F(LibTest, UninstallStaysOffMountsInsideTheGame) {
  Version v = testenv::makeVersion({{"a.bin", "aaaa"}}, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string mnt = g.Dir + "/saves/cloud", outside = tmp / "outside";
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  // Whichever way the system tells the mount.
  for (const auto& way : testsupport::kMountWayCases)
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(way.name);
    SCOPED_TRACE(bind ? "bind" : "tmpfs");
    ASSERT_FALSE(base::MkdirAll(mnt, 0755));
    const std::string why = testsupport::InPrivateMounts([&] {
      ASSERT_EQ(testsupport::MountOver(mnt, bind ? outside : ""), 0);
      testsupport::WriteFile(mnt + "/keep.txt", "keep");
      testsupport::WithheldWays withheld(way.withheld);
      base::Error e = lib->Uninstall(bg, g.ID);
      const Problem* p = base::As<Problem>(e);
      ASSERT_TRUE(p) << e.Message();
      EXPECT_EQ(p->Code, "unsafe_path");
      EXPECT_EQ(p->Detail, mnt + ": " + base::ErrOtherFileSystem.Message());
      EXPECT_EQ(testenv::readAll(mnt + "/keep.txt"), "keep");
      EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
    });
    if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
    Game still;
    EXPECT_FALSE(db->Game(bg, g.ID, &still));
  }
  EXPECT_EQ(testenv::readAll(outside + "/keep.txt"), "keep");
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  EXPECT_EQ(testenv::readAll(outside + "/keep.txt"), "keep");
}

// An uninstall the library refuses before it removes anything leaves the
// game whole and unmarked, in the program and at its next start: a game
// folder outside the library, the game's files that cannot be read, its job
// that cannot be taken off the queue, the mark that cannot be written.
TEST_F(LibTest, AnUninstallRefusedBeforeItRemovesAnythingLeavesTheGameWhole) {
  std::map<std::string, std::string> files{{"a.bin", "aaaa"}, {"sub/b.bin", "bbbb"}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string outside = tmp / "outside/G", record = tmp / (std::string("data/") + kUninstallsFile);
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  testsupport::WriteFile(outside + "/own.txt", "own");
  const auto sql = [&](const std::string& q) {
    base::Error e = db->run(bg, [&](Conn& c) { return c.ExecScript(q); });
    EXPECT_FALSE(e) << q << ": " << e.Message();
  };
  const std::string id = std::to_string(g.ID);
  struct Case {
    const char* name;
    std::function<void()> set, undo;
    const char* said;
  } cases[] = {
      {"a game folder outside the library", [&] { sql("UPDATE games SET dir = '" + outside + "'"); },
       [&] { sql("UPDATE games SET dir = '" + g.Dir + "'"); }, "вне библиотеки"},
      {"the game's files cannot be read", [&] { sql("ALTER TABLE game_files RENAME TO game_files_away"); },
       [&] { sql("ALTER TABLE game_files_away RENAME TO game_files"); }, "чтение файлов игры"},
      {"its job cannot be taken off the queue",
       [&] {
         sql("INSERT INTO jobs (game_id, kind, state, version_id, version_number, manifest_id, manifest, created_at) "
             "VALUES (" + id + ", 'verify', 'paused', 1, 1, 'm', x'00', 1); "
             "CREATE TRIGGER held BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'очередь заперта'); END;");
       },
       [&] { sql("DROP TRIGGER held; DELETE FROM jobs;"); }, "снятие задачи с очереди"},
      {"the mark cannot be written",
       [&] {
         ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((record + "/in").c_str(), 0700), 0);
       },
       [&] { EXPECT_FALSE(removeTree(record)); }, "запись отметки о начатом удалении"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    base::Error e = lib->Uninstall(bg, g.ID);
    EXPECT_NE(e.Message().find(c.said), std::string::npos) << (e ? e.Message() : "uninstalled");
    c.undo();
    EXPECT_EQ(testenv::tree(g.Dir), files);
    EXPECT_EQ(testenv::readAll(outside + "/own.txt"), "own");
    EXPECT_FALSE(game(g.ID).UninstallStopped) << "marked stopped";
    std::unique_ptr<DB> again;
    ASSERT_FALSE(OpenDB(tmp / "data/app.db", &again));
    Game later;
    ASSERT_FALSE(again->Game(bg, g.ID, &later));
    EXPECT_FALSE(later.UninstallStopped) << "marked stopped at the next start";
    EXPECT_FALSE(again->Close());
  }
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
}

// What the removal's watch saw of the game being uninstalled: how often it
// was asked, and how often the game was told stopped meanwhile.
DB* watchedDB = nullptr;
int64_t watchedGame = 0;
std::atomic<int> removals{0}, toldWhileRunning{0};
void watchRemoval() {
  ++removals;
  Game g;
  if (!watchedDB->Game(bg, watchedGame, &g) && g.UninstallStopped) ++toldWhileRunning;
}

// An uninstall that stops at a drive mounted inside the game folder leaves
// the game told stopped, with why, in the list the page is sent and at the
// next start (never while it runs); once the drive is off an uninstall ends
// whole and the mark goes.
TEST_F(LibTest, AnUninstallStoppedAtAMountIsToldStoppedUntilItEnds) {
  std::map<std::string, std::string> files{{"a.bin", "aaaa"}, {"data/b.bin", "bbbb"}, {"data/c.bin", "cccc"}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  const std::string mnt = g.Dir + "/saves/cloud";
  ASSERT_FALSE(base::MkdirAll(mnt, 0755));
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(mnt, ""), 0);
    testsupport::WriteFile(mnt + "/keep.txt", "keep");
    watchedDB = db.get();
    watchedGame = g.ID;
    const base::RemovalWatch before = base::WatchRemovals(watchRemoval);
    ev.clear();
    base::Error e = lib->Uninstall(bg, g.ID);
    base::WatchRemovals(before);
    const Problem* p = base::As<Problem>(e);
    ASSERT_TRUE(p) << e.Message();
    EXPECT_EQ(p->Code, "unsafe_path");
    EXPECT_GT(removals.load(), 0);
    EXPECT_EQ(toldWhileRunning.load(), 0) << "told stopped while it ran";
    std::vector<Game> list;
    ASSERT_FALSE(lib->Games(bg, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].UninstallStopped);
    EXPECT_EQ(list[0].UninstallError, p->Error());
    EXPECT_EQ(ev.kinds().back(), "games");
    std::unique_ptr<DB> again;
    ASSERT_FALSE(OpenDB(tmp / "data/app.db", &again));
    Game later;
    ASSERT_FALSE(again->Game(bg, g.ID, &later));
    EXPECT_TRUE(later.UninstallStopped) << "whole at the next start";
    EXPECT_EQ(later.UninstallError, p->Error());
    EXPECT_FALSE(again->Close());
    EXPECT_EQ(testenv::readAll(mnt + "/keep.txt"), "keep");
    EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  Game none;
  EXPECT_TRUE(base::Is(db->Game(bg, g.ID, &none), ErrNotFound));
  EXPECT_EQ(testenv::readAll(tmp / (std::string("data/") + kUninstallsFile)), R"({"games":[]})");
}

// A job that finishes on a game whose uninstall stopped (a check of its
// files) makes it whole again: it is no longer told stopped.
TEST_F(LibTest, AJobFinishedOnAGameWhoseUninstallStoppedMakesItWhole) {
  std::map<std::string, std::string> files{{"a.bin", "aaaa"}, {"data/b.bin", "bbbb"}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  ASSERT_FALSE(db->beginUninstall(bg, g.ID));
  ASSERT_EQ(::unlink((g.Dir + "/a.bin").c_str()), 0);
  ASSERT_FALSE(db->stopUninstall(g.ID, "busy: a.bin"));
  ASSERT_TRUE(game(g.ID).UninstallStopped);
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_FALSE(game(g.ID).UninstallStopped);
}

TEST(RemoveTree, ADeepFolderGoesWholeWithFewDescriptors) {
  for (const int levels : {1100, 20000}) {
    SCOPED_TRACE(levels);
    testsupport::TempDir t;
    const std::string game = t / "games/G-1";
    ASSERT_FALSE(base::MkdirAll(game, 0755));
    ASSERT_TRUE(testsupport::MakeChain(game, levels));
    base::Error err;
    {
      testsupport::DescriptorHeadroom limit(16);
      ASSERT_TRUE(limit.ok());
      err = removeTree(game);
    }
    EXPECT_FALSE(err) << err.Message().substr(0, 300);
    EXPECT_NE(::access(game.c_str(), F_OK), 0);
    EXPECT_EQ(::access((t / "games").c_str(), F_OK), 0);
    int parent = ::open((t / "games").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    base::Drop(base::RemoveTree(parent, "G-1", game), "cleanup");  // what a failure left
    ::close(parent);
  }
}

TEST_F(LibTest, EstimateFigures) {
  opts.Links = true;
  std::map<std::string, std::string> files{{"a.bin", std::string(1000, 'a')},
                                           {"b.bin", std::string(1000, 'a')},  // same content
                                           {"c.bin", std::string(3000, 'c')},
                                           {"e.txt", ""}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  const bool links = lib->CanLink();
  Estimate e;
  ASSERT_FALSE(lib->Estimate(bg, 7, v.json, v.id, "", &e));
  EXPECT_EQ(e.files, 4);
  EXPECT_EQ(e.totalBytes, 5000);
  EXPECT_EQ(e.readyBytes, 0);
  EXPECT_EQ(e.fetchBytes, 4000);  // the shared blob once
  EXPECT_EQ(e.diskBytes, links ? 4000 : 9000);
  EXPECT_EQ(e.links, links);

  // A client folder with a.bin of the right size and c.bin of another.
  const std::string src = tmp / "client";
  ASSERT_FALSE(base::MkdirAll(src, 0755));
  testsupport::WriteFile(src + "/A.bin", std::string(1000, 'z'));
  testsupport::WriteFile(src + "/c.bin", "short");
  ASSERT_FALSE(lib->Estimate(bg, 7, v.json, v.id, src, &e));
  EXPECT_EQ(e.matchBytes, 1000);
  EXPECT_EQ(e.matchFetchBytes, 1000);

  // Free space: exactly 64 MiB beyond the need is enough, one byte less is not.
  testenv::envOf(*lib).usage = [&](const std::string&, uint64_t* free, uint64_t* total) {
    *free = static_cast<uint64_t>(e.diskBytes) + (64u << 20);
    *total = *free * 2;
    return base::Error();
  };
  ASSERT_FALSE(lib->Estimate(bg, 7, v.json, v.id, "", &e));
  EXPECT_TRUE(e.enough);
  const int64_t need = e.diskBytes;
  testenv::envOf(*lib).usage = [&](const std::string&, uint64_t* free, uint64_t* total) {
    *free = static_cast<uint64_t>(need) + (64u << 20) - 1;
    *total = *free * 2;
    return base::Error();
  };
  ASSERT_FALSE(lib->Estimate(bg, 7, v.json, v.id, "", &e));
  EXPECT_FALSE(e.enough);
  EXPECT_EQ(e.freeBytes, need + (64 << 20) - 1);

  // Installed and untouched: all ready, nothing needed.
  testenv::envOf(*lib).usage = Env().usage;
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  ASSERT_FALSE(lib->Estimate(bg, 7, v.json, v.id, "", &e));
  EXPECT_EQ(e.readyBytes, e.totalBytes);
  EXPECT_EQ(e.diskBytes, 0);
  EXPECT_TRUE(e.enough);
  (void)g;

  EXPECT_EQ(diagnose(lib->Estimate(bg, 7, v.json, "0000", "", &e)).Message().rfind("manifest: ", 0), 0u);
}

TEST_F(LibTest, LaunchRefusals) {
  std::map<std::string, std::string> files{{"bin/game.exe", "MZ program"},
                                           {"run.bat", "echo"},
                                           {"data.bin", "data"}};
  Version v = testenv::makeVersion(files, node.get());
  std::vector<std::string> started;
  env.start = [&](const std::string& p, const std::string&, const std::string& dir) {
    started.push_back(p + "|" + dir);
    return base::Error();
  };
  open();
  EXPECT_TRUE(base::Is(lib->Launch(bg, 99), ErrNotFound));
  Game g = install(v, 7, apitypes::PackageKind::Client, "bin/game.exe");
  Game f = install(testenv::makeVersion({{"one.exe", "x"}}, node.get()), 8, apitypes::PackageKind::File, "one.exe");
  ASSERT_TRUE(waitIdle());
  const std::string exe = g.Dir + "/bin/game.exe";
  ASSERT_FALSE(lib->Launch(bg, g.ID));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], exe + "|" + g.Dir + "/bin");
  EXPECT_GT(game(g.ID).PlayedAt.UnixNano(), 0);
  EXPECT_TRUE(base::Is(lib->Launch(bg, f.ID), ErrNoLaunch));

  // Launch file changes: the same size, other content; a link; gone.
  struct row {
    const char* name;
    std::function<void()> change;
    base::Error want;
  };
  const std::string orig = testenv::readAll(exe);
  std::vector<row> rows = {
      {"same size, other content", [&] { EXPECT_FALSE(removeFile(exe)); testsupport::WriteFile(exe, "MZ programX"); }, ErrLaunchChanged},
      {"a link", [&] { EXPECT_FALSE(removeFile(exe)); ::symlink((g.Dir + "/data.bin").c_str(), exe.c_str()); }, ErrLaunchChanged},
      {"missing", [&] { EXPECT_FALSE(removeFile(exe)); }, ErrLaunchChanged},
      {"a folder", [&] { EXPECT_FALSE(removeFile(exe)); ::mkdir(exe.c_str(), 0755); }, ErrLaunchChanged},
  };
  for (const row& r : rows) {
    r.change();
    EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), r.want)) << r.name;
    base::Drop(removeTree(exe), "cleanup");  // the "missing" row left nothing to remove
    testsupport::WriteFile(exe, orig);
  }
  // The file is right again: its record still matches by content.
  EXPECT_FALSE(lib->Launch(bg, g.ID));
  // Its folder replaced by a link to a folder elsewhere holding the same file.
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_FALSE(base::MkdirAll(elsewhere, 0755));
  testsupport::WriteFile(elsewhere + "/game.exe", orig);
  ASSERT_FALSE(removeTree(g.Dir + "/bin"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (g.Dir + "/bin").c_str()), 0);
  EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), ErrUnsafePath));
  ASSERT_FALSE(removeTree(g.Dir + "/bin"));
  ASSERT_FALSE(base::MkdirAll(g.Dir + "/bin", 0755));
  testsupport::WriteFile(exe, orig);

  // Launch settings: only to an executable the game has, spelled as recorded.
  ASSERT_FALSE(lib->SetLaunch(bg, 7, "run.bat", ""));
  EXPECT_EQ(game(g.ID).LaunchPath, "bin/game.exe");
  ASSERT_FALSE(lib->SetLaunch(bg, 7, "missing.exe", ""));
  EXPECT_EQ(game(g.ID).LaunchPath, "bin/game.exe");
  ev.clear();
  ASSERT_FALSE(lib->SetLaunch(bg, 7, "BIN/Game.exe", "-x"));
  EXPECT_EQ(game(g.ID).LaunchPath, "bin/game.exe");
  EXPECT_EQ(game(g.ID).LaunchArgs, "-x");
  EXPECT_EQ(ev.kinds(), std::vector<std::string>{"games"});

  // A stored path that leaves the folder; a job in the queue.
  EXPECT_FALSE(db->run(bg, [&](Conn& c) { return c.Exec("UPDATE games SET launch_path = '../x.exe' WHERE id = ?", {g.ID}); }));
  EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), ErrUnsafePath));
  EXPECT_FALSE(db->run(bg, [&](Conn& c) { return c.Exec("UPDATE games SET launch_path = 'data.bin' WHERE id = ?", {g.ID}); }));
  EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), ErrNoLaunch));
  EXPECT_FALSE(db->run(bg, [&](Conn& c) { return c.Exec("UPDATE games SET launch_path = 'bin/game.exe' WHERE id = ?", {g.ID}); }));
  node->SetBlob({.act = devhub::node::Act::Hold, .stall = 60000ms});
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), ErrBusy));
  ASSERT_FALSE(lib->Pause(job0().id));
  EXPECT_TRUE(base::Is(lib->Launch(bg, g.ID), ErrBusy));
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(LibTest, FortyRetryableFailuresInARowFailTheJob) {
  std::atomic<int> asked{0};
  Version v = testenv::makeVersion({{"a.bin", "aaaa"}}, node.get());
  open([&](const base::Context&, DownloadPlan*) {
    asked++;
    return base::NewError("hub unreachable");
  });
  install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(asked.load(), 41);
  JobView j = job0();
  EXPECT_EQ(j.problem, "network");
  EXPECT_EQ(j.detail, "hub unreachable");
  std::vector<job> stored;
  EXPECT_FALSE(db->jobs(bg, &stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].State, JobState::Failed);
  EXPECT_EQ(stored[0].Error, "network: hub unreachable");

  // A new engine loads it failed; Resume starts counting again.
  close();
  open([&](const base::Context&, DownloadPlan*) {
    asked++;
    return base::NewError("hub unreachable");
  });
  EXPECT_EQ(job0().state, JobState::Failed);
  EXPECT_EQ(job0().problem, "network");
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(testenv::waitUntil([&] { return asked.load() == 82; }));
  ASSERT_TRUE(waitState(JobState::Failed));
}

TEST_F(LibTest, SignInFailuresAreFinalAtOnce) {
  Version v = testenv::makeVersion({{"a.bin", "aaaa"}}, node.get());
  open([&](const base::Context&, DownloadPlan*) { return base::Errorf("%w: нет сессии", ErrSignIn); });
  install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(job0().problem, "sign_in");
}

TEST_F(LibTest, PauseResumeAndCancelMidDownload) {
  std::map<std::string, std::string> files{{"big.bin", std::string(3 << 20, 'q')}};
  Version v = testenv::makeVersion(files, node.get());
  node->PushBlob({.act = devhub::node::Act::Stall, .after = 1 << 20, .stall = 60000ms});
  open();
  Game g = install(v);
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().phase == Phase::Downloading && job0().bytes >= (1 << 20); }));
  ASSERT_FALSE(lib->Pause(job0().id));
  ASSERT_TRUE(waitState(JobState::Paused));
  EXPECT_EQ(job0().phase, Phase::Downloading);
  std::vector<job> stored;
  EXPECT_FALSE(db->jobs(bg, &stored));
  EXPECT_EQ(stored[0].State, JobState::Paused);
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  // The second request resumed where the first stopped.
  auto reqs = node->Requests("GET", "blobs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=1048576-");
  EXPECT_EQ(job0().id, 0);

  // Cancel of an update mid-download: the game keeps its version.
  files["big.bin"] = std::string(3 << 20, 'r');
  Version v2 = testenv::makeVersion(files, node.get());
  node->PushBlob({.act = devhub::node::Act::Stall, .after = 1 << 20, .stall = 60000ms});
  ASSERT_FALSE(lib->Update(bg, g.ID, v2.target(2)));
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().phase == Phase::Downloading && job0().bytes >= (1 << 20); }));
  ev.clear();
  ASSERT_FALSE(lib->Cancel(bg, job0().id));
  EXPECT_TRUE(lib->Jobs().empty());
  EXPECT_EQ(game(g.ID).VersionID, 1);
  EXPECT_EQ(testenv::readAll(g.Dir + "/big.bin"), std::string(3 << 20, 'q'));
  stored.clear();
  EXPECT_FALSE(db->jobs(bg, &stored));
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(base::Is(lib->Cancel(bg, 12345), ErrNotFound));

  // Cancel of a first installation removes the game.
  node->PushBlob({.act = devhub::node::Act::Stall, .after = 1 << 20, .stall = 60000ms});
  Game g2 = install(v2, 9);
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().phase == Phase::Downloading; }));
  ASSERT_FALSE(lib->Cancel(bg, job0().id));
  Game none;
  EXPECT_TRUE(base::Is(db->Game(bg, g2.ID, &none), ErrNotFound));
  EXPECT_NE(::access(g2.Dir.c_str(), F_OK), 0);
}

// A job that runs again (after a restart here) counts its whole download:
// the blobs an earlier run fetched, and the partial one, are done already.
TEST_F(LibTest, AResumedDownloadKeepsTheJobsTotals) {
  std::map<std::string, std::string> files{{"a.bin", std::string(3 << 20, 'a')},
                                           {"b.bin", std::string(2 << 20, 'b')},
                                           {"c.bin", std::string(1 << 20, 'c')}};
  Version v = testenv::makeVersion(files, node.get());
  const int64_t total = 6 << 20, part = 512 << 10;
  opts.Parallel = 1;  // the largest first: a, b, then c, which stalls half-way
  node->PushBlob({.act = devhub::node::Act::Serve});
  node->PushBlob({.act = devhub::node::Act::Serve});
  node->PushBlob({.act = devhub::node::Act::Stall, .after = part, .stall = 600000ms});
  open();
  Game g = install(v);
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().files == 2 && job0().bytes >= (5 << 20) + part; }));
  JobView first = job0();
  EXPECT_EQ(first.filesTotal, 3);
  EXPECT_EQ(first.bytesTotal, total);

  close();
  node->PushBlob({.act = devhub::node::Act::Stall, .after = 0, .stall = 600000ms});
  open();
  ASSERT_TRUE(testenv::waitUntil([&] { return node->Requests("GET", "blobs").size() == 4; }));
  JobView j = job0();
  EXPECT_EQ(j.phase, Phase::Downloading);
  EXPECT_EQ(j.filesTotal, 3);
  EXPECT_EQ(j.bytesTotal, total);
  EXPECT_EQ(j.files, 2);
  EXPECT_EQ(j.bytes, (5 << 20) + part);
  EXPECT_EQ(node->Requests("GET", "blobs")[3].Header("Range"), base::Sprintf("bytes=%d-", part));
  node->Release();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
}

// Cancel stops only the job it names: when that one ended after Cancel found
// it and the game got a new job meanwhile, the new job stays, in memory and
// in the database.
TEST_F(LibTest, CancelLeavesTheGamesNextJobAlone) {
  std::atomic<bool> refuse{false};
  const Grants grants = testenv::grantsFor({node->Addr(1, "n1")});
  open([&](const base::Context& ctx, DownloadPlan* out) -> base::Error {
    if (refuse) return ErrSignIn;
    return grants(ctx, out);
  });
  Game g = install(testenv::makeVersion({{"a.bin", "one"}}, node.get()));
  ASSERT_TRUE(waitIdle());
  refuse = true;
  ASSERT_FALSE(lib->Update(bg, g.ID, testenv::makeVersion({{"a.bin", "two"}}, node.get()).target(2)));
  ASSERT_TRUE(waitState(JobState::Failed));
  const int64_t first = job0().id;
  testenv::hooksOf(*lib).beforeHalt = [&](int64_t) {
    // The job ends, and an automatic update queues the next one.
    refuse = false;
    ASSERT_FALSE(lib->Resume(first));
    ASSERT_TRUE(testenv::waitUntil([&] { return lib->Jobs().empty(); }));
    refuse = true;
    ASSERT_FALSE(lib->Update(bg, g.ID, testenv::makeVersion({{"a.bin", "three"}}, node.get()).target(3)));
    ASSERT_TRUE(waitState(JobState::Failed));
  };
  EXPECT_TRUE(base::Is(lib->Cancel(bg, first), ErrNotFound));
  ASSERT_EQ(lib->Jobs().size(), 1u);
  const int64_t next = job0().id;
  EXPECT_NE(next, first);
  std::vector<job> stored;
  ASSERT_FALSE(db->jobs(bg, &stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, next);
  EXPECT_EQ(game(g.ID).VersionID, 2);
}

// A pause stops the blobs in flight at once, speed limit or not: nothing
// more arrives after it, and the partial file stays for the resume.
TEST_F(LibTest, APauseStopsTheBlobsInFlight) {
  class pausing : public Downloader {
   public:
    pausing(std::shared_ptr<Downloader> d, std::function<void()> pause)
        : d_(std::move(d)), pause_(std::move(pause)) {}
    base::Error DownloadWatched(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                                const std::string& grant, const std::string& sha256, int64_t size,
                                const std::string& dest, const transfer::Watch& watch,
                                transfer::Downloaded* out) override {
      transfer::Watch w = watch;
      w.Received = [&](int n) {
        if (watch.Received) watch.Received(n);
        (paused ? after : before) += n;
        if (!paused && before >= (1 << 20)) {
          paused = true;
          pause_();
        }
      };
      return d_->DownloadWatched(ctx, nodes, grant, sha256, size, dest, w, out);
    }
    std::atomic<bool> paused{false};
    std::atomic<int64_t> before{0}, after{0};

   private:
    std::shared_ptr<Downloader> d_;
    std::function<void()> pause_;
  };
  std::map<std::string, std::string> files{{"big.bin", std::string(12 << 20, 'z')}};
  Version v = testenv::makeVersion(files, node.get());
  auto p = std::make_shared<pausing>(dl, [this] { ASSERT_FALSE(lib->Pause(job0().id)); });
  dl = p;
  opts.SpeedLimit = 16 << 20;
  open();
  Game g = install(v);
  ASSERT_TRUE(waitState(JobState::Paused));
  EXPECT_TRUE(p->paused.load());
  EXPECT_LT(p->after.load(), 1 << 20);
  std::string part;
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(files["big.bin"]), &part));
  const int64_t kept = p->before + p->after;
  EXPECT_EQ(statOf(part + ".tvnpart").st_size, kept);
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  auto reqs = node->Requests("GET", "blobs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), base::Sprintf("bytes=%d-", kept));
}

TEST_F(LibTest, AJobAddedWhileTheCacheIsClearedWaitsForTheClearing) {
  Version v = testenv::makeVersion({{"a.bin", "aaaa"}}, node.get());
  std::atomic<bool> installed{false};
  std::thread adder;
  hook = [&](TestHooks& l) {
    l.beforeCacheWork = [&] {
      adder = std::thread([&] {
        install(v);
        installed = true;
      });
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(installed.load());
    };
  };
  open();
  int64_t freed = 0;
  ASSERT_FALSE(lib->ClearCache(bg, &freed));
  adder.join();
  EXPECT_TRUE(installed.load());
  ASSERT_TRUE(waitIdle());
  // With a job in the queue (even a paused one) the cache is left alone.
  testenv::hooksOf(*lib).beforeCacheWork = nullptr;
  node->SetBlob({.act = devhub::node::Act::Hold, .stall = 60000ms});
  install(testenv::makeVersion({{"b.bin", "bbbb"}}, node.get()), 8);
  ASSERT_FALSE(lib->Pause(job0().id));
  EXPECT_TRUE(base::Is(lib->ClearCache(bg, &freed), ErrBusy));
}

TEST_F(LibTest, PlacedFilesAreRecordedOnlyAfterTheyAreFlushed) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "packed line ";
  std::map<std::string, std::string> files{{"z.dat", big}, {"plain.bin", "plain"}};
  Version v = testenv::makeVersion(files, node.get(), {"z.dat"});
  ASSERT_TRUE(v.m.Files[1].Packed.has_value() || v.m.Files[0].Packed.has_value());
  env.flushDisk = [](const std::string& p) { return base::PathErr("syncfs", p, EIO); };
  open();
  Game g = install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(job0().problem, "disk");
  // Neither the unpacked file nor the plain one placed in the same batch is
  // recorded while the flush has not happened.
  EXPECT_TRUE(records(g.ID).empty());
  EXPECT_TRUE(testenv::tree(lib->cache().tmpDir()).empty());
  // Once the disk takes the flush again, the next run records both.
  testenv::envOf(*lib).flushDisk = platform::fs::SyncVolume;
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(records(g.ID).size(), 2u);
}

TEST_F(LibTest, DownloadedBlobsAreRecordedOnlyAfterTheyAreFlushed) {
  Version v = testenv::makeVersion(
      {{"a.bin", std::string(3000, 'a')}, {"b.bin", std::string(4000, 'b')}}, node.get());
  env.flushCache = [](const std::string& p) { return base::PathErr("syncfs", p, EIO); };
  open();
  Game g = install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(job0().problem, "disk");
  CacheStats st;
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 0);  // no blob adopted or recorded without its flush
  EXPECT_TRUE(records(g.ID).empty());
  // The finished downloads wait in the temporary folder: the next run adopts
  // them without fetching them again.
  testenv::envOf(*lib).flushCache = platform::fs::SyncVolume;
  const int64_t served = node->BytesServed();
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(node->BytesServed(), served);
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 2);
  EXPECT_EQ(records(g.ID).size(), 2u);
}

// A download's rename into the cache is not flushed before its row: a power
// loss may keep the row and take the rename back, leaving the blob under its
// temporary name. The library finds it there when it opens again, and
// nothing is fetched twice.
TEST_F(LibTest, ABlobWhoseRenameALossTookBackIsAdoptedAgain) {
  const std::map<std::string, std::string> files{{"a.bin", std::string(3000, 'a')}, {"b.bin", "bbbb"}};
  const Version v = testenv::makeVersion(files, node.get());
  opts.Links = false;
  open();
  install(v, 7);
  ASSERT_TRUE(waitIdle());
  lib->Close();
  for (const manifest::Blob& b : v.m.Blobs()) {
    std::string blob, temp;
    ASSERT_FALSE(lib->cache().Path(b.SHA256, &blob));
    ASSERT_FALSE(lib->cache().TempPath(b.SHA256, &temp));
    ASSERT_EQ(::rename(blob.c_str(), temp.c_str()), 0);
  }
  lib.reset();
  const int64_t served = node->BytesServed();
  open();
  Game g = install(v, 8);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(node->BytesServed(), served);
  EXPECT_EQ(testenv::tree(g.Dir), files);
  CacheStats st;
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 2);
}

TEST_F(LibTest, NoSpaceAndBadManifests) {
  Version v = testenv::makeVersion({{"a.bin", std::string(1000, 'a')}}, node.get());
  env.usage = [](const std::string&, uint64_t* free, uint64_t* total) {
    *free = 1000 + (64u << 20) - 1;
    *total = 1u << 31;
    return base::Error();
  };
  opts.Links = false;
  open();
  install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  const bool links = lib->CanLink() && lib->options().Links;
  EXPECT_EQ(job0().problem, "no_space");
  EXPECT_EQ(job0().detail, base::Sprintf("нужно %d байт, свободно %d", links ? 1000 : 2000,
                                          1000 + (64 << 20) - 1));

  InstallRequest r;
  Game g;
  r.PackageID = 1;
  r.ProjectID = 1;
  r.Kind = apitypes::PackageKind::Client;
  EXPECT_EQ(lib->Install(bg, r, &g).Message(), "неверные данные: не названа сборка или версия");
  r.target = v.target(1);
  apitypes::PackageKind kind = apitypes::PackageKind::Client;
  EXPECT_EQ(ParsePackageKind("mod", &kind).Message(), "неверные данные: неизвестный вид сборки \"mod\"");
  ASSERT_FALSE(ParsePackageKind("file", &kind));
  r.Kind = kind;
  Version two = testenv::makeVersion({{"a", "1"}, {"b", "2"}}, nullptr);
  r.target = two.target(1);
  EXPECT_EQ(lib->Install(bg, r, &g).Message(), "manifest: в сборке-файле должен быть один файл");
  r.target = v.target(1);
  r.PackageID = 7;
  EXPECT_TRUE(base::Is(lib->Install(bg, r, &g), ErrAlreadyInstalled));
  r.PackageID = 8;
  r.SourceDir = tmp / "nope";
  EXPECT_EQ(lib->Install(bg, r, &g).Message(), "неверные данные: папка с клиентом не найдена");
}

TEST_F(LibTest, ImportsFromAClientFolder) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "client data ";
  std::map<std::string, std::string> files{{"plain.bin", std::string(4000, 'p')},
                                           {"packed.dat", big},
                                           {"other.bin", std::string(100, 'o')}};
  Version v = testenv::makeVersion(files, node.get(), {"packed.dat"});
  const std::string src = tmp / "client";
  ASSERT_FALSE(base::MkdirAll(src + "/nested", 0755));
  testsupport::WriteFile(src + "/nested/plain-copy.bin", std::string(4000, 'p'));
  testsupport::WriteFile(src + "/packed.dat", big);
  testsupport::WriteFile(src + "/other.bin", std::string(100, 'X'));  // right size, wrong content
  open();
  Game g = install(v, 7, apitypes::PackageKind::Client, "", src);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_EQ(node->BytesServed(), 100);  // only other.bin came from the node
}

// A client folder that cannot be opened when the job runs gives nothing to
// import: everything comes from the node, and the job's view says why.
TEST_F(LibTest, UnreadableClientFolderIsReported) {
  const std::map<std::string, std::string> files{{"a.bin", std::string(4000, 'a')}};
  Version v = testenv::makeVersion(files, node.get());
  const std::string src = tmp / "client";
  ASSERT_FALSE(base::MkdirAll(src, 0755));
  testsupport::WriteFile(src + "/a.bin", files.at("a.bin"));
  open();
  // The folder goes once the job has looked at the free space, just before
  // the import; root opens any folder whatever its mode, so it is removed.
  testenv::envOf(*lib).usage = [&](const std::string&, uint64_t* free, uint64_t* total) {
    std::filesystem::remove_all(src);
    *free = *total = uint64_t{1} << 40;
    return base::Error();
  };
  node->PushBlob({.act = devhub::node::Act::Hold, .stall = 600000ms});
  Game g = install(v, 7, apitypes::PackageKind::Client, "", src);
  ASSERT_TRUE(testenv::waitUntil([&] {
    const JobView j = job0();
    return j.state == JobState::Running && j.phase == Phase::Downloading;
  }));
  const JobView j = job0();
  EXPECT_EQ(j.warning, JobWarning::SourceUnreadable);
  EXPECT_NE(jsonx::Encode(j).find(R"("retryInSec":0,"warning":"source_unreadable"})"), std::string::npos);
  node->Release();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_EQ(node->BytesServed(), 4000);
}

// What takes a client-folder file's place between the listing and its
// import is never read: a pipe there does not stall the job, and a folder
// swapped for a link is not followed (the folder it leads to holds the right
// file); those files come from the node instead.
TEST_F(LibTest, ImportReadsOnlyWhatItListed) {
  struct Case {
    const char* name;
    std::string file;  // the file that goes missing from the client folder
    std::function<void(const std::string& src, const std::string& outside)> swap;
  };
  const Case cases[] = {
      {"file made a pipe", "b.bin",
       [](const std::string& src, const std::string&) {
         ASSERT_EQ(::unlink((src + "/b.bin").c_str()), 0);
         ASSERT_EQ(::mkfifo((src + "/b.bin").c_str(), 0644), 0);
       }},
      {"folder made a link", "d/a.bin",
       [](const std::string& src, const std::string& outside) {
         ASSERT_EQ(::rename((src + "/d").c_str(), (src + "/d-moved").c_str()), 0);
         ASSERT_EQ(::symlink((outside + "/d").c_str(), (src + "/d").c_str()), 0);
       }},
  };
  open();
  int64_t pkg = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pkg++;
    const std::map<std::string, std::string> files{{"d/a.bin", std::string(4000, static_cast<char>('a' + pkg % 26))},
                                                   {"b.bin", std::string(3000, static_cast<char>('A' + pkg % 26))}};
    Version v = testenv::makeVersion(files, node.get());
    const std::string src = tmp / base::Sprintf("client-%d", pkg);
    const std::string outside = tmp / base::Sprintf("outside-%d", pkg);
    for (const auto& [path, body] : files) {
      ASSERT_FALSE(base::MkdirAll(base::DirName(src + "/" + path), 0755));
      testsupport::WriteFile(src + "/" + path, body);
      ASSERT_FALSE(base::MkdirAll(base::DirName(outside + "/" + path), 0755));
      testsupport::WriteFile(outside + "/" + path, body);
    }
    testenv::hooksOf(*lib).beforeImport = [&] { c.swap(src, outside); };
    const int64_t served = node->BytesServed();
    Game g = install(v, pkg, apitypes::PackageKind::Client, "", src);
    const bool idle = waitIdle();
    if (!idle) {
      // Stuck on the pipe: a writer that comes and goes frees it.
      ::close(::open((src + "/b.bin").c_str(), O_WRONLY | O_NONBLOCK));
      ASSERT_TRUE(waitIdle());
    }
    EXPECT_TRUE(idle) << "the job waited on what took the file's place";
    EXPECT_EQ(testenv::tree(g.Dir), files);
    EXPECT_EQ(node->BytesServed() - served, static_cast<int64_t>(files.at(c.file).size()));
    testenv::hooksOf(*lib).beforeImport = nullptr;
  }
}

// What the user meets when things go wrong ends in the job's problem, with
// the game left on its version.
TEST_F(LibTest, FailuresEndInTheJobsProblem) {
  std::map<std::string, std::string> files{{"a.bin", std::string(4000, 'a')}};
  Version v1 = testenv::makeVersion(files, node.get());
  open();
  Game g = install(v1);
  ASSERT_TRUE(waitIdle());

  // A node that serves wrong bytes: retried as "storage", never switched.
  files["a.bin"] = std::string(4000, 'b');
  Version v2 = testenv::makeVersion(files, node.get());
  node->SetBlob({.act = devhub::node::Act::WrongContent});
  ASSERT_FALSE(lib->Update(bg, g.ID, v2.target(2)));
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().problem == "storage"; }));
  EXPECT_EQ(game(g.ID).VersionID, 1);
  node->SetBlob({});
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 2);
  EXPECT_EQ(testenv::tree(g.Dir), files);

  // A manifest that no longer matches the id the hub named.
  Target t = v2.target(3);
  t.ManifestID = v1.id;
  base::Error err = lib->Update(bg, g.ID, t);
  const Problem* p = base::As<Problem>(err);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Code, "manifest");
  EXPECT_TRUE(lib->Jobs().empty());

  // A game folder that cannot be written (immutable, so root is held too).
  files["b.bin"] = "new file";
  Version v3 = testenv::makeVersion(files, node.get());
  if (::system(("chattr +i '" + g.Dir + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the file system cannot make a folder immutable";
  ASSERT_FALSE(lib->Update(bg, g.ID, v3.target(3)));
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(job0().problem, "disk");
  EXPECT_EQ(game(g.ID).VersionID, 2);
  ASSERT_EQ(::system(("chattr -i '" + g.Dir + "'").c_str()), 0);
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 3);
  EXPECT_EQ(testenv::tree(g.Dir), files);
}

// What goes wrong between fetching a blob and placing its file: a client
// folder's file changed after it was matched, or its folder swapped for a
// link to another place or for another folder holding the same bytes (the
// file is read only as the one that was matched, below the client folder),
// a cached blob damaged or gone, and a blob that is whole but does not
// unpack into the listed file.
TEST_F(LibTest, PlacingFailuresNameTheirCause) {
  std::string raw, other;
  for (int i = 0; i < 2000; ++i) raw += "packed line ";
  for (int i = 0; i < 2000; ++i) other += "other  line ";
  ASSERT_EQ(raw.size(), other.size());
  const std::string plain(3000, 'p');
  enum Break { kNothing, kSource, kSourceLinked, kSourceSwapped, kDamage, kDelete };
  struct Case {
    const char* name;
    const char* path;       // the file that fails
    bool fromSource;        // its bytes come from a client folder
    bool wrongUnpack;       // its blob unpacks into other bytes
    Break breaks;           // what happens before the files are placed
    JobState state;
    const char* problem;
    const char* detail;     // a part of the detail
    int blobKept;           // the cached blob afterwards: 1 kept, 0 removed, -1 never fetched
  };
  const Case cases[] = {
      {"source changed", "z.dat", true, false, kSource, JobState::Waiting, "storage",
       "z.dat: файл в папке с клиентом изменился после сверки", -1},
      {"source folder made a link", "z.dat", true, false, kSourceLinked, JobState::Waiting, "storage",
       "z.dat: файл в папке с клиентом изменился после сверки", -1},
      {"source folder swapped", "z.dat", true, false, kSourceSwapped, JobState::Waiting, "storage",
       "z.dat: файл в папке с клиентом изменился после сверки", -1},
      {"damaged packed blob", "z.dat", false, false, kDamage, JobState::Waiting, "storage",
       "файл z.dat испорчен в кэше", 0},
      {"whole blob unpacks wrong", "z.dat", false, true, kNothing, JobState::Failed, "manifest",
       "файл z.dat сборки не распаковывается в то, что записано в списке файлов", 1},
      {"packed blob gone", "z.dat", false, false, kDelete, JobState::Waiting, "storage", "пропал из кэша",
       0},
      {"plain blob gone", "p.bin", false, false, kDelete, JobState::Waiting, "storage", "пропал из кэша",
       0},
  };
  int64_t pkg = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    ev.clear();
    Version v = testenv::makeVersion({{"z.dat", raw}, {"p.bin", plain}}, node.get(), {"z.dat"});
    ASSERT_TRUE(v.m.Files[1].Packed);
    if (c.wrongUnpack) {
      const std::string z = testenv::packBytes(other);
      node->AddBlob(z);
      v.m.Files[1].Packed = manifest::Packed{"zstd", static_cast<int64_t>(z.size()), cas::HashBytes(z)};
      v.json = jsonx::Encode(v.m);
      EXPECT_FALSE(v.m.ID(&v.id));
    }
    manifest::Entry failing;
    ASSERT_TRUE(v.m.Find(c.path, &failing));
    const std::string blobHash = failing.Blob().SHA256;
    const std::string src = tmp / base::Sprintf("client-%d", pkg);
    const std::string outside = tmp / base::Sprintf("outside-%d", pkg);
    if (c.fromSource) {
      ASSERT_FALSE(base::MkdirAll(src + "/d", 0755));
      testsupport::WriteFile(src + "/d/z.dat", raw);
      ASSERT_FALSE(base::MkdirAll(outside, 0755));
      testsupport::WriteFile(outside + "/z.dat", raw);
    }
    retryWait = 1h;
    opts.Links = false;
    hook = [&](TestHooks& l) {
      l.beforePlacing = [&] {
        std::string blob;
        ASSERT_FALSE(lib->cache().Path(blobHash, &blob));
        if (c.breaks == kSource) testsupport::WriteFile(src + "/d/z.dat", other);
        if (c.breaks == kSourceLinked || c.breaks == kSourceSwapped) {
          ASSERT_EQ(::rename((src + "/d").c_str(), (src + "/d.old").c_str()), 0);
          if (c.breaks == kSourceLinked) {
            ASSERT_EQ(::symlink(outside.c_str(), (src + "/d").c_str()), 0);
          } else {
            ASSERT_FALSE(base::MkdirAll(src + "/d", 0755));
            testsupport::WriteFile(src + "/d/z.dat", raw);
          }
        }
        if (c.breaks == kDamage) {
          std::string bytes = testenv::readAll(blob);
          for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
          ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
          testsupport::WriteFile(blob, bytes);
        }
        if (c.breaks == kDelete) {
          ASSERT_EQ(::unlink(blob.c_str()), 0);
        }
      };
    };
    open();
    install(v, pkg++, apitypes::PackageKind::Client, "", c.fromSource ? src : "");
    // A job that got through ends at once rather than at the hang guard.
    ASSERT_TRUE(testenv::waitUntil([&] { return lib->Jobs().empty() || job0().state == c.state; }));
    ASSERT_EQ(job0().state, c.state);
    const JobView j = job0();
    EXPECT_EQ(j.problem, c.problem);
    EXPECT_NE(j.detail.find(c.detail), std::string::npos) << j.detail;
    if (c.state == JobState::Waiting) {
      EXPECT_GT(j.retryInSec, 3000);
      EXPECT_LE(j.retryInSec, 3600);
    }
    std::string blob;
    ASSERT_FALSE(lib->cache().Path(blobHash, &blob));
    if (c.blobKept >= 0) {
      EXPECT_EQ(::access(blob.c_str(), F_OK) == 0, c.blobKept == 1) << blob;
    }
    ASSERT_FALSE(lib->Cancel(bg, j.id));
  }
  close();
}

// The job view while a job runs, on a clock the test moves: speed over the
// samples of the window, the time left while downloading, the nodes serving,
// bytes never above their total; and Cancel refused once files are placed.
TEST_F(LibTest, TheJobViewWhileItRuns) {
  std::mutex clockMu;
  base::WallTime clock = std::chrono::system_clock::now();
  auto advance = [&](base::Duration d) {
    std::lock_guard<std::mutex> l(clockMu);
    clock += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  };
  std::atomic<bool> holdSpace{true}, inSpace{false}, holdPlacing{false}, inPlacing{false};
  // The engine's hooks use this body's locals: it is closed before they go.
  struct closeAtEnd {
    std::function<void()> close;
    ~closeAtEnd() { close(); }
  } closer{[this] { close(); }};
  env.now = [&] {
    std::lock_guard<std::mutex> g(clockMu);
    return clock;
  };
  env.usage = [&](const std::string&, uint64_t* free, uint64_t* total) {
    inSpace = true;
    testenv::waitUntil([&] { return !holdSpace.load(); });
    inSpace = false;
    *free = *total = uint64_t{1} << 40;
    return base::Error();
  };
  hook = [&](TestHooks& l) {
    l.beforePlacing = [&] {
      inPlacing = true;
      testenv::waitUntil([&] { return !holdPlacing.load(); });
      inPlacing = false;
    };
  };
  // A progress event of a tick that began after the call: the ticks run one
  // after another, so the second one delivered after it.
  auto nextProgress = [&] {
    ev.clear();
    JobView v;
    EXPECT_TRUE(testenv::waitUntil([&] {
      std::lock_guard<std::mutex> l(ev.mu);
      int n = 0;
      for (const Event& e : ev.list)
        if (e.Kind == EventKind::Progress) {
          v = e.Job;
          n++;
        }
      return n >= 2;
    }));
    return v;
  };
  opts.Links = false;
  std::map<std::string, std::string> files{{"big.bin", std::string(3 << 20, 'q')}};
  Version v = testenv::makeVersion(files, node.get());
  node->PushBlob({.act = devhub::node::Act::Stall, .after = 1 << 20, .stall = 60000ms});
  open();
  Game g = install(v);

  // Before the download nothing has arrived: no speed, no time left, no nodes.
  ASSERT_TRUE(testenv::waitUntil([&] { return inSpace.load(); }));
  JobView j = nextProgress();
  EXPECT_EQ(j.speed, 0);
  EXPECT_EQ(j.etaSec, 0);
  EXPECT_TRUE(j.nodes.empty());
  holdSpace = false;
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().downloadedBytes == (1 << 20); }));
  j = nextProgress();
  EXPECT_EQ(j.phase, Phase::Downloading);
  EXPECT_EQ(j.speed, 0);  // all of it within one instant of the clock
  EXPECT_EQ(j.nodes, std::vector<std::string>{"n1"});
  advance(4s);
  j = nextProgress();
  EXPECT_EQ(j.bytes, 1 << 20);
  EXPECT_EQ(j.bytesTotal, 3 << 20);
  EXPECT_EQ(j.speed, (1 << 20) / 4);
  EXPECT_EQ(j.etaSec, 8);
  // Samples older than the window are dropped: the stalled download has no speed.
  advance(7s);
  j = nextProgress();
  EXPECT_EQ(j.speed, 0);
  EXPECT_EQ(j.etaSec, 0);
  ASSERT_FALSE(lib->Pause(j.id));
  ASSERT_TRUE(waitState(JobState::Paused));
  EXPECT_EQ(job0().speed, 0);
  EXPECT_TRUE(job0().nodes.empty());
  node->Release();
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(testenv::tree(g.Dir), files);

  // A check of a file grown far past its listed size: the bytes hashed go
  // past the phase's total, the view stops at the total.
  testsupport::WriteFile(g.Dir + "/big.bin", std::string(5 << 20, 'q'));
  holdSpace = true;
  holdPlacing = true;
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(testenv::waitUntil([&] { return inSpace.load(); }));
  j = job0();
  EXPECT_EQ(j.phase, Phase::Checking);
  EXPECT_EQ(j.bytesTotal, 3 << 20);
  EXPECT_EQ(j.bytes, 3 << 20);
  holdSpace = false;

  // Once it places files, Cancel is refused and the job goes on.
  ASSERT_TRUE(testenv::waitUntil([&] { return inPlacing.load(); }));
  EXPECT_EQ(job0().phase, Phase::Installing);
  EXPECT_TRUE(base::Is(lib->Cancel(bg, job0().id), ErrBusy));
  ASSERT_EQ(lib->Jobs().size(), 1u);
  std::vector<job> stored;
  ASSERT_FALSE(db->jobs(bg, &stored));
  EXPECT_EQ(stored.size(), 1u);
  holdPlacing = false;
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
}

TEST_F(LibTest, FlushFailuresAreClassified) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "packed line ";
  Version v = testenv::makeVersion({{"z.dat", big}}, node.get(), {"z.dat"});
  int code = ENOSPC;
  env.flushDisk = [&](const std::string& p) { return base::PathErr("syncfs", p, code); };
  open();
  install(v);
  ASSERT_TRUE(waitState(JobState::Failed));
  EXPECT_EQ(job0().problem, "no_space");
  code = EIO;
  ASSERT_FALSE(lib->Resume(job0().id));
  ASSERT_TRUE(testenv::waitUntil([&] { return job0().state == JobState::Failed && job0().problem == "disk"; }));
}

TEST_F(LibTest, CacheUpkeepWaitsForAnEmptyQueue) {
  opts.CacheMaxBytes = 1;
  hook = [&](TestHooks& l) {
    l.maintainFirst = 10ms;
    l.maintainEvery = 10ms;
  };
  Version v = testenv::makeVersion({{"a.bin", std::string(4000, 'a')}}, node.get());
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  // Blobs linked by a game are never evicted.
  std::this_thread::sleep_for(50ms);
  CacheStats st;
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 1);
  EXPECT_EQ(st.sharedBytes, lib->CanLink() ? 4000 : 0);
  // A paused job keeps the uninstalled game's blob in the cache.
  node->SetBlob({.act = devhub::node::Act::Hold, .stall = 60000ms});
  install(testenv::makeVersion({{"b.bin", "bbbb"}}, node.get()), 8);
  ASSERT_FALSE(lib->Pause(job0().id));
  ASSERT_TRUE(waitState(JobState::Paused));
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 1);
  // Without jobs it goes.
  ASSERT_FALSE(lib->Cancel(bg, job0().id));
  ASSERT_TRUE(testenv::waitUntil([&] {
    EXPECT_FALSE(lib->CacheStats(bg, &st));
    return st.files == 0;
  }));
}

// A download that finished just before a crash, but was not adopted into
// the cache yet, is adopted by the next run instead of being fetched again;
// a damaged one is fetched.
TEST_F(LibTest, AFinishedDownloadLeftBehindIsAdopted) {
  std::map<std::string, std::string> files{{"a.bin", std::string(6000, 'a')},
                                           {"b.bin", std::string(7000, 'b')}};
  Version v = testenv::makeVersion(files, node.get());
  open();
  ASSERT_TRUE(testenv::waitUntil([&] { return adopted.load(); }));
  std::string a, b;
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(files["a.bin"]), &a));
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(files["b.bin"]), &b));
  testsupport::WriteFile(a, files["a.bin"]);
  testsupport::WriteFile(b, std::string(7000, 'X'));
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), files);
  EXPECT_EQ(node->BytesServed(), 7000);
}

// Finished downloads left in the temporary folder are adopted (when
// intact) or deleted when the library opens, and deleted by a clearing.
TEST_F(LibTest, FinishedDownloadsAreAdoptedAtOpenAndClearedWithTheCache) {
  const std::string good(6000, 'a'), bad(7000, 'b');
  open();
  std::string goodTmp, badTmp;
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(good), &goodTmp));
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(bad), &badTmp));
  close();
  testsupport::WriteFile(goodTmp, good);
  testsupport::WriteFile(badTmp, std::string(7000, 'X'));
  open();
  ASSERT_TRUE(testenv::waitUntil([&] { return adopted.load(); }));
  EXPECT_NE(::access(goodTmp.c_str(), F_OK), 0);
  EXPECT_NE(::access(badTmp.c_str(), F_OK), 0);
  bool ok = false;
  ASSERT_FALSE(lib->cache().Has(bg, cas::HashBytes(good), 6000, &ok));
  EXPECT_TRUE(ok);
  CacheStats st;
  ASSERT_FALSE(lib->CacheStats(bg, &st));
  EXPECT_EQ(st.files, 1);

  testsupport::WriteFile(badTmp, bad);
  int64_t freed = 0;
  ASSERT_FALSE(lib->ClearCache(bg, &freed));
  EXPECT_EQ(freed, 6000);
  EXPECT_NE(::access(badTmp.c_str(), F_OK), 0);
}

// The finished downloads an earlier run left are adopted on the engine's
// own thread, not on the one that opens the library (at start-up the
// window's), and before the first job starts.
TEST_F(LibTest, LeftDownloadsAreAdoptedOnTheEnginesThreadBeforeAnyJob) {
  const std::string data(6000, 'a');
  Version v = testenv::makeVersion({{"a.bin", data}}, node.get());
  open();
  std::string left;
  ASSERT_FALSE(lib->cache().TempPath(cas::HashBytes(data), &left));
  close();
  testsupport::WriteFile(left, data);
  const std::thread::id opener = std::this_thread::get_id();
  std::atomic<bool> onOpener{false}, stalled{false}, release{false};
  hook = [&](TestHooks& l) {
    l.afterAdopting = [&] {
      if (std::this_thread::get_id() == opener) {
        onOpener = true;
        return;
      }
      stalled = true;
      // A guard against a hang only.
      testenv::waitUntil([&] { return release.load(); }, std::chrono::minutes(10));
      adopted = true;
    };
  };
  open();
  ASSERT_FALSE(onOpener.load());
  ASSERT_TRUE(testenv::waitUntil([&] { return stalled.load(); }));
  EXPECT_NE(::access(left.c_str(), F_OK), 0);  // adopted
  Game g = install(v);
  EXPECT_EQ(job0().state, JobState::Queued);
  release = true;
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), (std::map<std::string, std::string>{{"a.bin", data}}));
  EXPECT_EQ(node->BytesServed(), 0);
}

// What an interrupted copy, unpacking or import left in the temporary
// folder goes when the library opens; partial downloads (which a job
// resumes) and finished ones stay for their job or the adoption.
TEST_F(LibTest, LeftPartsOfCopiesGoAtOpen) {
  const std::string tmpDir = tmp / "lib/cache/tmp";
  ASSERT_FALSE(base::MkdirAll(tmpDir, 0755));
  const std::string partial = std::string(64, 'c') + ".tvnpart";
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {{"copy-Ab12Cd.part", false}, {"unpack-Xy34Zw.part", false}, {"import-Qq56Rr.part", false},
               {partial, true}, {"copy-Ab12Cd.probe", true}, {"notes.part", true}};
  for (const Case& c : cases) testsupport::WriteFile(tmpDir + "/" + c.name, "left");
  open();
  for (const Case& c : cases) EXPECT_EQ(::access((tmpDir + "/" + c.name).c_str(), F_OK) == 0, c.stays) << c.name;
}

// A game being uninstalled gets no new job: one queued after the halt would
// run on in memory while its row and its folder are removed.
TEST_F(LibTest, NoJobIsQueuedForAGameBeingUninstalled) {
  open();
  Game g = install(testenv::makeVersion({{"a.bin", "one"}}, node.get()));
  ASSERT_TRUE(waitIdle());
  const Version v2 = testenv::makeVersion({{"a.bin", "two"}}, node.get());
  bool asked = false;
  testenv::hooksOf(*lib).afterHalt = [&](int64_t id) {
    asked = true;
    EXPECT_TRUE(base::Is(lib->Verify(bg, id), ErrBusy));
    EXPECT_TRUE(base::Is(lib->Update(bg, id, v2.target(2)), ErrBusy));
  };
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(lib->Jobs().empty());
  std::vector<job> stored;
  ASSERT_FALSE(db->jobs(bg, &stored));
  EXPECT_TRUE(stored.empty());
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  // Once it is gone, the game is unknown.
  testenv::hooksOf(*lib).afterHalt = nullptr;
  EXPECT_TRUE(base::Is(lib->Verify(bg, g.ID), ErrNotFound));
}

// Every batch of records of placed files, copied or hard-linked ones as much
// as unpacked ones, comes after a flush of the game folder's volume.
TEST_F(LibTest, PlacedFilesAreFlushedBeforeTheirRecords) {
  const std::map<std::string, std::string> files{
      {"a.bin", "aaaa"}, {"d/b.bin", "bbbbbb"}, {"user.ini", "x=1\n"}, {"empty.txt", ""}};
  const Version v = testenv::makeVersion(files, node.get(), {}, {"user.ini"});
  int64_t pkg = 20;
  for (bool links : {true, false}) {
    SCOPED_TRACE(links);
    auto rows = [&] {
      int64_t n = 0;
      EXPECT_FALSE(db->run(bg, [&](Conn& c) { return c.QueryRow("SELECT count(*) FROM game_files").Scan({&n}); }));
      return n;
    };
    const int64_t before = rows();
    std::atomic<int> placed{0};
    std::mutex mu;
    std::vector<std::pair<int, int64_t>> flushes;  // files placed, records, at each flush
    hook = [&](TestHooks& l) { l.onPlaced = [&](const std::string&) { placed++; }; };
    env.flushDisk = [&](const std::string& dir) {
      {
        std::lock_guard<std::mutex> g(mu);
        flushes.push_back({placed.load(), rows() - before});
      }
      return platform::fs::SyncVolume(dir);
    };
    opts.Links = links;
    open();
    Game g = install(v, pkg++);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(testenv::tree(g.Dir), files);
    EXPECT_EQ(rows() - before, static_cast<int64_t>(files.size()));
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes[0], (std::pair<int, int64_t>{static_cast<int>(files.size()), 0}));
    close();
  }
}

// The survey looks at the files on several threads; what it finds for a
// file must land on that file. Records gone (every file is hashed) and some
// files replaced by other bytes of their size: the update writes exactly
// those again, keeps the player's user file and records every file with its
// own time; a check then finds the files replaced after that.
TEST_F(LibTest, TheSurveyOnSeveralThreadsRecordsEachFileAsItIs) {
  Fixture f = bigFixture();
  const Version v = testenv::makeVersion(f.files, node.get(), f.packed, f.keep);
  opts.Parallel = 4;
  std::mutex mu;
  std::set<std::string> placed;
  hook = [&](TestHooks& l) {
    l.onPlaced = [&](const std::string& path) {
      std::lock_guard<std::mutex> g(mu);
      placed.insert(path);
    };
  };
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  // Other bytes of the same size in a new file, so that no cached blob
  // changes with it.
  auto replace = [&](int every, int at, std::set<std::string>* changed) {
    int i = 0;
    for (const auto& [path, data] : f.files) {
      if (i++ % every != at || data.empty()) continue;
      const std::string full = g.Dir + "/" + path;
      ASSERT_EQ(::unlink(full.c_str()), 0) << path;
      testsupport::WriteFile(full, std::string(data.size(), '#'));
      changed->insert(path);
    }
  };
  std::set<std::string> changed;
  replace(7, 3, &changed);
  for (const std::string& k : f.keep) {
    testsupport::WriteFile(g.Dir + "/" + k, std::string(f.files[k].size(), '#'));
    changed.insert(k);
  }
  ASSERT_FALSE(db->run(bg, [&](Conn& c) { return c.Exec("DELETE FROM game_files WHERE game_id = ?", {g.ID}); }));
  placed.clear();
  const int64_t served = node->BytesServed();
  ASSERT_FALSE(lib->Update(bg, g.ID, v.target(2)));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(node->BytesServed(), served);

  std::set<std::string> rewritten;
  std::map<std::string, std::string> want = f.files;
  for (const std::string& p : changed) {
    if (f.keep.count(p))
      want[p] = std::string(f.files[p].size(), '#');
    else
      rewritten.insert(g.Dir + "/" + p);
  }
  EXPECT_EQ(placed, rewritten);
  EXPECT_EQ(testenv::tree(g.Dir), want);
  auto recs = records(g.ID);
  ASSERT_EQ(recs.size(), v.m.Files.size());
  for (const manifest::Entry& e : v.m.Files) {
    SCOPED_TRACE(e.Path);
    const fileRec& r = recs[manifest::Key(e.Path)];
    const struct stat st = statOf(g.Dir + "/" + e.Path);
    EXPECT_EQ(r.Path, e.Path);
    EXPECT_EQ(r.SHA256, e.SHA256);
    EXPECT_EQ(r.Size, static_cast<int64_t>(st.st_size));
    EXPECT_EQ(r.MTime, platform::fs::MTimeNanos(st));
    int flags = (e.Keep ? kFileKeep : 0) | (e.Exec ? kFileExec : 0);
    if (e.Keep) flags |= kFilePlayers;
    // Placed again or found right by their hash, the files that are their
    // cached blobs are recorded as links, the others as plain files.
    if (!e.Keep && !e.Packed && e.Size > 0) flags |= kFileLinked;
    EXPECT_EQ(r.Flags, flags);
  }

  std::set<std::string> again;
  replace(5, 1, &again);
  placed.clear();
  rewritten.clear();
  for (const std::string& p : again)
    if (!f.keep.count(p)) rewritten.insert(g.Dir + "/" + p);
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(placed, rewritten);
  EXPECT_EQ(testenv::tree(g.Dir), want);
}

// Takes from the calling thread, and from the threads it starts meanwhile,
// root's leave to read past mode bits; gives it back when it goes. Without
// root the mode bits hold anyway.
class withoutReadOverride {
 public:
  withoutReadOverride() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &hdr_, less) == 0;
  }
  ~withoutReadOverride() {
    if (active_) (void)::syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return active_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// Hashing is the processors' work: a player who lets one download run at a
// time still has the files of a check hashed on several threads. Each
// thread that hashes waits until a second one hashes too (or the test gives
// up and lets them go).
TEST_F(LibTest, TheSurveyHashesOnSeveralThreadsWithOneDownload) {
  if (base::UsableCores() < 2) GTEST_SKIP() << "one processor: the survey has one thread";
  Fixture f = bigFixture();
  const Version v = testenv::makeVersion(f.files, node.get(), f.packed, f.keep);
  opts.Parallel = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  bool checking = false, released = false;
  hook = [&](TestHooks& l) {
    l.beforeHashing = [&](const std::string&) {
      std::unique_lock<std::mutex> g(mu);
      if (!checking) return;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      cv.wait(g, [&] { return threads.size() >= 2 || released; });
    };
  };
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  {
    std::lock_guard<std::mutex> g2(mu);
    checking = true;
  }
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  bool several = false;
  {
    std::unique_lock<std::mutex> g2(mu);
    several = cv.wait_for(g2, testsupport::kHangGuard, [&] { return threads.size() >= 2; });
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(several) << "hashed on " << threads.size() << " thread(s)";
}

// What the survey found is taken only when every entry was looked at: an
// entry left without a look fails the run, never passes for a file in place.
TEST_F(LibTest, AnEntryTheSurveyDidNotLookAtFailsTheRun) {
  open();
  runner r(*lib, job{}, Game{}, std::make_shared<tracker>());
  const Version v = testenv::makeVersion({{"a.dat", "a"}, {"b.dat", "b"}}, nullptr);
  std::vector<runner::finding> found(v.m.Files.size());
  found[0].looked = true;
  found[0].what = runner::finding::act::write;
  found[0].key = manifest::Key(v.m.Files[0].Path);
  runner::survey s;
  base::Error err = r.takeFindings(bg, v.m, {}, found, &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "internal: файл " + v.m.Files[1].Path + " остался не сверен");
}

// A file the survey cannot read: a check ends with the first such file in
// the list (as the survey found it in list order, whichever thread read it
// first), while an update that has no record of it writes it anew.
TEST_F(LibTest, AnUnreadableFileInTheSurvey) {
  struct Case {
    const char* name;
    bool check;            // a check; else an update without records
    std::optional<JobState> state;  // of the job afterwards (none when done)
    const char* detail;             // a part of the detail
    const char* notInDetail;
  };
  const Case cases[] = {
      {"check", true, JobState::Failed, "a.dat", "z.dat"},
      {"update without records", false, std::nullopt, "", ""},
  };
  // z.dat, the larger, is read first.
  const std::map<std::string, std::string> files{{"a.dat", std::string(3000, 'a')},
                                                 {"m.dat", std::string(4000, 'm')},
                                                 {"z.dat", std::string(90000, 'z')}};
  const Version v = testenv::makeVersion(files, node.get());
  opts.Parallel = 4;
  opts.Links = false;  // copies: a mode of a game file is its own
  int64_t pkg = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    ev.clear();
    open();
    Game g = install(v, pkg++);
    ASSERT_TRUE(waitIdle());
    for (const char* p : {"a.dat", "z.dat"}) ASSERT_EQ(::chmod((g.Dir + "/" + p).c_str(), 0), 0);
    if (!c.check) {
      ASSERT_FALSE(db->run(bg, [&](Conn& k) { return k.Exec("DELETE FROM game_files WHERE game_id = ?", {g.ID}); }));
    }
    {
      withoutReadOverride limited;
      if (!limited.ok()) GTEST_SKIP() << "the test cannot give up root's leave to read";
      ASSERT_FALSE(c.check ? lib->Verify(bg, g.ID) : lib->Update(bg, g.ID, v.target(2)));
    }
    if (c.state) {
      ASSERT_TRUE(waitState(*c.state));
      const JobView j = job0();
      EXPECT_EQ(j.problem, "disk");
      EXPECT_NE(j.detail.find(c.detail), std::string::npos) << j.detail;
      EXPECT_EQ(j.detail.find(c.notInDetail), std::string::npos) << j.detail;
      EXPECT_EQ(game(g.ID).VersionID, 1);
      ASSERT_FALSE(lib->Cancel(bg, j.id));
    } else {
      ASSERT_TRUE(waitIdle());
      EXPECT_EQ(game(g.ID).VersionID, 2);
      EXPECT_EQ(testenv::tree(g.Dir), files);
      EXPECT_EQ(statOf(g.Dir + "/a.dat").st_mode & 0777, 0644u);
    }
  }
}

// A pause stops every thread of the survey: once the job is paused, no
// thread begins another file, and a resumed check runs to its end.
TEST_F(LibTest, APauseStopsEveryThreadOfTheSurvey) {
  Fixture f = bigFixture();
  const Version v = testenv::makeVersion(f.files, node.get(), f.packed, f.keep);
  opts.Parallel = 4;
  std::atomic<int> hashing{0}, afterPause{0};
  std::atomic<bool> pausing{false}, paused{false};
  hook = [&](TestHooks& l) {
    l.beforeHashing = [&](const std::string&) {
      if (paused) afterPause++;
      if (++hashing != 20 || pausing.exchange(true)) return;
      EXPECT_FALSE(lib->Pause(lib->Jobs().at(0).id));
      paused = true;
    };
  };
  open();
  Game g = install(v);
  ASSERT_TRUE(waitIdle());
  hashing = 0;
  ASSERT_FALSE(lib->Verify(bg, g.ID));
  ASSERT_TRUE(waitState(JobState::Paused));
  ASSERT_TRUE(paused);
  // Each other thread may have begun one file just before the pause; the
  // survey has a thread for every core, whatever the downloads' number.
  EXPECT_LE(afterPause.load(), std::max(base::UsableCores(), 1) - 1);
  const JobView j = job0();
  EXPECT_EQ(j.phase, Phase::Checking);
  EXPECT_LT(j.files, j.filesTotal);
  ASSERT_FALSE(lib->Resume(j.id));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), f.files);
  EXPECT_GE(hashing.load(), static_cast<int>(f.files.size()) - 2);
}

// A run killed after it placed a user file, before it recorded it: the next
// run finds the file right by its hash and records it. Unless a flush came
// between, a power loss may keep that record and lose the rename that put
// the file there, which brings the old build's file back; the record must
// not reach the database before the rename reaches the disk, or the old file
// would pass for the player's own edit and never be updated again.
TEST_F(LibTest, AUserFileAKilledRunPlacedIsOnTheDiskBeforeItIsRecorded) {
  std::map<std::string, std::string> f1{{"a.bin", "aaaa"}, {"user.ini", "x=1\n"}};
  auto f2 = f1, f3 = f1;
  f2["user.ini"] = "x=22\n";
  f3["user.ini"] = "x=333\n";
  const Version v1 = testenv::makeVersion(f1, node.get(), {}, {"user.ini"});
  const Version v2 = testenv::makeVersion(f2, node.get(), {}, {"user.ini"});
  const Version v3 = testenv::makeVersion(f3, node.get(), {}, {"user.ini"});
  std::atomic<int64_t> gameID{0};
  std::atomic<bool> flushedUnrecorded{false};  // a flush while the placed file was not yet recorded
  env.flushDisk = [&](const std::string& dir) {
    if (gameID > 0) {
      fileRec r = records(gameID)["user.ini"];
      if (r.SHA256 != v2.m.Files[1].SHA256) flushedUnrecorded = true;
    }
    return platform::fs::SyncVolume(dir);
  };
  open();
  Game g = install(v1);
  ASSERT_TRUE(waitIdle());
  const std::string user = g.Dir + "/user.ini";
  const struct stat old = statOf(user);

  // What the killed run of the update left: the new file in place, by a
  // rename, and no record of it.
  testsupport::WriteFile(user + ".new", f2["user.ini"]);
  ASSERT_EQ(::rename((user + ".new").c_str(), user.c_str()), 0);
  gameID = g.ID;
  ASSERT_FALSE(lib->Update(bg, g.ID, v2.target(2)));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(records(g.ID)["user.ini"].SHA256, v2.m.Files[1].SHA256);
  EXPECT_EQ(records(g.ID)["user.ini"].Flags, kFileKeep);

  // The state a power loss leaves when no flush came after the placement:
  // the record kept, the rename lost.
  if (!flushedUnrecorded) {
    testsupport::WriteFile(user, f1["user.ini"]);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, user.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Never the player's: the next update replaces it.
  ASSERT_FALSE(lib->Update(bg, g.ID, v3.target(3)));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(testenv::tree(g.Dir), f3);
  EXPECT_EQ(records(g.ID)["user.ini"].Flags, kFileKeep);
}

// An unpacked file, or one copied from a client folder, is written into the
// cache's temporary folder where only the owner may read it until its bytes
// are checked; it is placed as 0644.
TEST_F(LibTest, CheckedWritesAreTheOwnersUntilTheyAreWhole) {
  open();
  runner r(*lib, job{}, Game{}, std::make_shared<tracker>());
  const std::string dest = tmp / "placed.bin";
  std::set<mode_t> modes;
  ASSERT_FALSE(r.writeChecked(bg, dest, [&](base::Writer& w) {
    for (const auto& [name, data] : testenv::tree(lib->cache().tmpDir()))
      if (name.rfind("unpack-", 0) == 0) modes.insert(statOf(lib->cache().tmpDir() + "/" + name).st_mode & 0777);
    return w.Write("bytes", 5);
  }));
  EXPECT_EQ(modes, std::set<mode_t>{0600});
  EXPECT_EQ(statOf(dest).st_mode & 0777, 0644u);
  EXPECT_EQ(testenv::readAll(dest), "bytes");
}

TEST(Label, FiltersTrimsAndCuts) {
  EXPECT_EQ(label("  a\tb\x7f c  ", 80), "ab c");
  EXPECT_EQ(label("\x01\x02", 80), "");
  EXPECT_EQ(label(std::string(100, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(label("Привет мир", 6), "Привет");
}

TEST(StoredManifest, RoundTripAndLimits) {
  Version v = testenv::makeVersion({{"a", "1"}}, nullptr);
  std::string packed;
  ASSERT_FALSE(packManifest(v.json, &packed));
  manifest::Manifest m;
  ASSERT_FALSE(decodeManifest(bg, packed, v.id, &m));
  EXPECT_EQ(m, v.m);
  // A job stopped while its manifest is checked stops with its context's
  // error, not with a problem of the manifest.
  auto [stopped, stop] = base::WithCancel(bg);
  stop();
  EXPECT_TRUE(base::Is(decodeManifest(stopped, packed, v.id, &m), base::ErrCanceled));
  EXPECT_TRUE(base::Is(parseManifest(stopped, v.json, v.id, &m), base::ErrCanceled));
  EXPECT_EQ(decodeManifest(bg, "not gzip", v.id, &m).Message(), "manifest: манифест не распакован");
  std::string huge(kMaxManifestBytes + 1, ' ');
  ASSERT_FALSE(packManifest(huge, &packed));
  EXPECT_EQ(decodeManifest(bg, packed, v.id, &m).Message(), "manifest: манифест не распакован");
}

TEST(OpenLibrary, RefusesMissingParts) {
  testsupport::TempDir tmp;
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(tmp / "app.db", &db));
  std::unique_ptr<Library> lib;
  auto dl = std::make_shared<NodeDownloader>(transfer::New("test"));
  EXPECT_EQ(Open(tmp / "lib", db.get(), nullptr, dl, {}, nullptr, nullptr, &lib).Message(),
            "библиотека: не заданы база, пропуска или загрузчик");
  EXPECT_EQ(Open("", db.get(), testenv::grantsFor({}), dl, {}, nullptr, nullptr, &lib).Message(),
            "неверные данные: папка библиотеки не задана");
  // Each part of the environment the engine runs on is there from Open on.
  for (auto drop : std::initializer_list<void (*)(Env&)>{
           [](Env& e) { e.now = nullptr; }, [](Env& e) { e.start = nullptr; }, [](Env& e) { e.usage = nullptr; },
           [](Env& e) { e.flushDisk = nullptr; }, [](Env& e) { e.flushCache = nullptr; }}) {
    Env env;
    drop(env);
    EXPECT_EQ(Open(tmp / "lib", db.get(), testenv::grantsFor({}), dl, {}, nullptr, nullptr, &lib, env).Message(),
              "библиотека: окружение задано не целиком");
    EXPECT_EQ(lib, nullptr);
  }
  ASSERT_FALSE(Open(tmp / "lib", db.get(), testenv::grantsFor({}), dl,
                    {.Parallel = 99, .SpeedLimit = -5, .CacheDays = 9999}, nullptr, nullptr, &lib));
  Options o = lib->options();
  EXPECT_EQ(o.Parallel, 16);
  EXPECT_EQ(o.SpeedLimit, 0);
  EXPECT_EQ(o.CacheDays, 3650);
  EXPECT_TRUE(lib->Jobs().empty());
  lib->Close();
}

// The texts of the states and kinds are what the page shows and what the
// database holds for jobs saved in earlier runs: they never change.
TEST(JobState, Texts) {
  const std::pair<JobState, std::string> states[] = {
      {JobState::Queued, "queued"}, {JobState::Running, "running"}, {JobState::Paused, "paused"},
      {JobState::Waiting, "waiting"}, {JobState::Failed, "failed"}, {JobState::Done, "done"},
  };
  for (const auto& [state, text] : states) EXPECT_EQ(jsonx::TextOf(state), text);
  const std::pair<JobKind, std::string> kinds[] = {
      {JobKind::Install, "install"}, {JobKind::Update, "update"}, {JobKind::Verify, "verify"}};
  for (const auto& [kind, text] : kinds) EXPECT_EQ(jsonx::TextOf(kind), text);
  const std::pair<apitypes::PackageKind, std::string> packages[] = {{apitypes::PackageKind::Client, "client"},
                                                                    {apitypes::PackageKind::File, "file"}};
  for (const auto& [kind, text] : packages) EXPECT_EQ(jsonx::TextOf(kind), text);
}

// The page reads a job in this form, key for key.
TEST(JobView, JSONForm) {
  JobView v;
  v.id = 5;
  v.gameId = 2;
  v.kind = JobKind::Update;
  v.state = JobState::Done;
  v.nodes = {"n1"};
  EXPECT_EQ(jsonx::Encode(v),
            R"({"id":5,"gameId":2,"packageId":0,"projectId":0,"projectName":"","title":"","kind":"update",)"
            R"("state":"done","versionNumber":0,"phase":"","files":0,"filesTotal":0,"bytes":0,"bytesTotal":0,)"
            R"("speed":0,"etaSec":0,"downloadedBytes":0,"reusedBytes":0,"nodes":["n1"],"problem":"","detail":"",)"
            R"("retryInSec":0})");  // no "warning" without one
  v.kind = JobKind::Install;
  v.state = JobState::Queued;
  EXPECT_NE(jsonx::Encode(v).find(R"("kind":"install","state":"queued")"), std::string::npos);
}

}  // namespace
}  // namespace games
