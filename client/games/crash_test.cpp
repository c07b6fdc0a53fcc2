// An installation survives being killed: a child process runs it and dies by
// SIGKILL at many points of its download and placement (and at a few
// moments right after its start); each new child resumes the job. In the end
// the game is byte-equal to its version, the database is intact, no blob
// that reached the cache was asked of the node again, and every repeated
// request for a blob resumed at or after the point of the one before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/games/library.h"
#include "client/games/testenv.h"
#include "pkg/base/format.h"

namespace games {
namespace {

using namespace std::chrono_literals;
using testenv::spawn;
const base::Context bg = base::Context::Background();

std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

int64_t rangeStart(const devhub::node::Request& r) {
  const std::string h = r.Header("Range");
  if (h.rfind("bytes=", 0) != 0) return 0;
  return std::atoll(h.c_str() + 6);
}

std::string hashOf(const devhub::node::Request& r) { return r.path.substr(r.path.rfind('/') + 1); }

// Opens the library whose downloads all fail for want of a session, runs
// `queue` on it and waits for the job it queued to fail that way, so that it
// waits for a child to run it.
void queueJob(const std::string& root, const std::string& dbPath, const std::function<base::Error(Library&)>& queue) {
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(dbPath, &db));
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Open(root, db.get(), [](const base::Context&, DownloadPlan*) { return ErrSignIn; },
                    std::make_shared<NodeDownloader>(transfer::New("test")), {}, nullptr,
                    nullptr, &lib));
  ASSERT_FALSE(queue(*lib));
  ASSERT_TRUE(testenv::waitUntil([&] { return lib->Jobs()[0].state == JobState::Failed; }));
  lib->Close();
  EXPECT_FALSE(db->Close());
}

// The game's file records as the database holds them.
void recordsOf(const std::string& dbPath, int64_t game, textMap<fileRec>* out) {
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(dbPath, &db));
  ASSERT_FALSE(db->files(bg, game, out));
  EXPECT_FALSE(db->Close());
}

// Records the install of v as a job that waits for a child to run it.
void queueInstall(const std::string& root, const std::string& dbPath, const testenv::Version& v,
                  Game* g) {
  InstallRequest r;
  r.PackageID = 5;
  r.ProjectID = 2;
  r.ProjectName = "Проект";
  r.Kind = apitypes::PackageKind::Client;
  r.target = v.target(1);
  queueJob(root, dbPath, [&](Library& lib) { return lib.Install(bg, r, g); });
}

// Records an update of the game to v as a job that waits for a child to run it.
void queueUpdate(const std::string& root, const std::string& dbPath, int64_t gameID,
                 const testenv::Version& v, int64_t version) {
  queueJob(root, dbPath, [&](Library& lib) { return lib.Update(bg, gameID, v.target(version)); });
}

// Runs a child to its end: its exit code, or -signal when a signal ended it.
int runChild(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid <= 0) return 1000;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 1001;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(CrashSafety, AnInstallKilledAnywhereResumesAndFinishes) {
  testsupport::TempDir tmp;
  std::unique_ptr<devhub::node::Server> node;
  ASSERT_FALSE(devhub::node::New(tmp / "node", &node));

  // 6 incompressible files of 1.5 MiB, 150 packed text files, 60 plain ones,
  // a user file and nested Cyrillic folders.
  std::map<std::string, std::string> files;
  std::set<std::string> packed;
  for (int i = 0; i < 6; ++i) files[base::Sprintf("большие/b%d.bin", i)] = noise(1536 << 10, i + 1);
  for (int i = 0; i < 150; ++i) {
    std::string name = base::Sprintf("текст/%d/t%d.txt", i % 7, i);
    std::string line = base::Sprintf("line of text number %d; ", i);
    std::string data;
    while (data.size() < 20000 + static_cast<size_t>(i) * 37) data += line;
    files[name] = data;
    packed.insert(name);
  }
  for (int i = 0; i < 60; ++i) files[base::Sprintf("plain/p%d.dat", i)] = noise(30000 + i, 100 + i);
  files["config.ini"] = "user=1\n";
  testenv::Version v = testenv::makeVersion(files, node.get(), packed, {"config.ini"});

  const std::string root = tmp / "lib", dbPath = tmp / "data/app.db";
  Game g;
  ASSERT_NO_FATAL_FAILURE(queueInstall(root, dbPath, v, &g));

  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(dbPath, &db));
  auto adoptedNow = [&] {
    std::set<std::string> out;
    EXPECT_FALSE(db->run(bg, [&](Conn& c) -> base::Error {
      Rows rows;
      if (base::Error e = c.Query("SELECT sha256 FROM cache_blobs", {}, &rows)) return e;
      while (rows.Next()) {
        std::string h;
        if (base::Error e = rows.Scan({&h})) return e;
        out.insert(h);
      }
      return rows.Err();
    }));
    return out;
  };

  struct plan {
    int64_t bytes = 0, placed = 0;
    int killAfterMs = 0;  // the test kills the child itself
    bool links = true;
  };
  std::vector<plan> plans;
  for (int i = 0; i < 10; ++i) plans.push_back({200000 + i * 150000, 0, 0, i % 2 == 0});
  plans.push_back({0, 0, 40, true});
  plans.push_back({0, 0, 90, false});
  for (int i = 0; i < 10; ++i) plans.push_back({0, 5 + (i % 4) * 6, 0, i % 3 != 0});
  plans.push_back({0, 0, 20, true});

  std::map<std::string, int64_t> lastStart;  // blob -> range start of its last request
  std::set<std::string> adopted;
  int kills = 0;
  bool finished = false;
  for (size_t run = 0; run <= plans.size() && !finished; ++run) {
    const plan p = run < plans.size() ? plans[run] : plan{};
    node->ClearRequests();
    pid_t pid = spawn({GAMES_CRASH_CHILD, root, dbPath, node->URL(), p.links ? "1" : "0",
                       std::to_string(p.bytes), std::to_string(p.placed)});
    ASSERT_GT(pid, 0);
    if (p.killAfterMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(p.killAfterMs));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL) << "run " << run;
      kills++;
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
      finished = true;
    }
    for (const devhub::node::Request& r : node->Requests("GET", "blobs")) {
      const std::string h = hashOf(r);
      EXPECT_FALSE(adopted.count(h)) << "run " << run << ": blob fetched again after it was cached: " << h;
      auto it = lastStart.find(h);
      const int64_t start = rangeStart(r);
      if (it != lastStart.end()) {
        EXPECT_GE(start, it->second) << "run " << run << ": blob fetched again from an earlier point: " << h;
      }
      lastStart[h] = start;
    }
    adopted = adoptedNow();
  }
  ASSERT_TRUE(finished);
  EXPECT_GE(kills, 20);

  EXPECT_EQ(testenv::tree(g.Dir), files);
  std::string check;
  ASSERT_FALSE(db->run(bg, [&](Conn& c) { return c.QueryRow("PRAGMA integrity_check").Scan({&check}); }));
  EXPECT_EQ(check, "ok");
  Game after;
  ASSERT_FALSE(db->Game(bg, g.ID, &after));
  EXPECT_EQ(after.VersionID, 1);
  std::vector<job> jobs;
  ASSERT_FALSE(db->jobs(bg, &jobs));
  EXPECT_TRUE(jobs.empty());
  textMap<fileRec> recs;
  ASSERT_FALSE(db->files(bg, g.ID, &recs));
  EXPECT_EQ(recs.size(), files.size());
  // Everything downloaded at most once, give or take what was in flight at
  // each kill.
  EXPECT_LE(node->BytesServed(), v.blobBytes() + int64_t{kills} * (16 << 20));
  std::cerr << "kills " << kills << ", served " << node->BytesServed() << " of " << v.blobBytes()
            << " blob bytes\n";
}

// A kill inside the copy of a file leaves nothing short at its path: the
// next run copies it again, and a player's file ("keep") is not taken for
// the player's own edit.
TEST(CrashSafety, AKillInsideACopyLeavesNoShortFile) {
  struct Case {
    bool links;
    int copy;  // the copy the child dies in
  } cases[] = {{true, 1}, {false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "links " << c.links << ", copy " << c.copy);
    testsupport::TempDir tmp;
    std::unique_ptr<devhub::node::Server> node;
    ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
    const std::map<std::string, std::string> files = {
        {"config.ini", "user=1\nvolume=7\n"},
        {"data/a.dat", noise(7000, 1)},
        {"data/b.dat", noise(5000, 2)},
        {"saves/slot.sav", "slot 1\n"}};
    testenv::Version v = testenv::makeVersion(files, node.get(), {}, {"config.ini", "saves/slot.sav"});
    const std::string root = tmp / "lib", dbPath = tmp / "data/app.db";
    Game g;
    ASSERT_NO_FATAL_FAILURE(queueInstall(root, dbPath, v, &g));
    const std::string links = c.links ? "1" : "0";
    EXPECT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), links, "0", "0",
                        std::to_string(c.copy)}),
              -SIGKILL);
    EXPECT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), links, "0", "0"}), 0);
    EXPECT_EQ(testenv::tree(g.Dir), files);
    textMap<fileRec> recs;
    ASSERT_NO_FATAL_FAILURE(recordsOf(dbPath, g.ID, &recs));
    ASSERT_EQ(recs.size(), files.size());
    for (const auto& [key, r] : recs) {
      EXPECT_FALSE(r.Flags & kFilePlayers) << key;
      EXPECT_EQ(r.Size, static_cast<int64_t>(files.at(r.Path).size())) << key;
    }
  }
}

// An update killed after it placed a player's file ("keep") and before it
// recorded it: the next run finds the target's own file there and records
// it as the build's, not as the player's edit, so the next update still
// brings its version of the file.
TEST(CrashSafety, APlayersFilePlacedButNotRecordedIsTheBuilds) {
  testsupport::TempDir tmp;
  std::unique_ptr<devhub::node::Server> node;
  ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
  std::map<std::string, std::string> files = {{"config.ini", "user=1\n"}, {"data/a.dat", noise(7000, 1)}};
  const std::string root = tmp / "lib", dbPath = tmp / "data/app.db";
  Game g;
  ASSERT_NO_FATAL_FAILURE(queueInstall(root, dbPath, testenv::makeVersion(files, node.get(), {}, {"config.ini"}), &g));
  ASSERT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "0"}), 0);
  struct Step {
    std::string config;
    int kills;  // children killed right after the first placed file
  } steps[] = {{"user=1\nvolume=7\n", 1}, {"user=2\n", 0}};
  int64_t version = 1;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.config);
    files["config.ini"] = st.config;
    ASSERT_NO_FATAL_FAILURE(
        queueUpdate(root, dbPath, g.ID, testenv::makeVersion(files, node.get(), {}, {"config.ini"}), ++version));
    for (int k = 0; k < st.kills; ++k)
      EXPECT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "1"}), -SIGKILL);
    ASSERT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "0"}), 0);
    EXPECT_EQ(testenv::tree(g.Dir), files);
    textMap<fileRec> recs;
    ASSERT_NO_FATAL_FAILURE(recordsOf(dbPath, g.ID, &recs));
    ASSERT_TRUE(recs.count("config.ini"));
    EXPECT_EQ(recs["config.ini"].Flags, kFileKeep);
    EXPECT_EQ(recs["config.ini"].SHA256, cas::HashBytes(st.config));
  }
}

// A run killed after it placed files as hard links of their cached blobs
// and before it recorded them, in an install and in an update that adds
// files: the next run finds them right and records them as what they are,
// links, so that uninstalling makes their blobs read-only again (and a move
// does not copy them as files of their own).
TEST(CrashSafety, FilesLinkedButNotRecordedAreRecordedAsLinks) {
  testsupport::TempDir tmp;
  std::unique_ptr<devhub::node::Server> node;
  ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
  std::map<std::string, std::string> files = {{"config.ini", "user=1\n"}};
  for (int i = 0; i < 6; ++i) files[base::Sprintf("data/%d.dat", i)] = noise(4000 + i, i + 1);
  const std::string root = tmp / "lib", dbPath = tmp / "data/app.db";
  Game g;
  ASSERT_NO_FATAL_FAILURE(queueInstall(root, dbPath, testenv::makeVersion(files, node.get(), {}, {"config.ini"}), &g));
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step == 0 ? "install" : "update");
    if (step == 1) {
      for (int i = 0; i < 4; ++i) files[base::Sprintf("new/%d.dat", i)] = noise(3000 + i, 50 + i);
      ASSERT_NO_FATAL_FAILURE(
          queueUpdate(root, dbPath, g.ID, testenv::makeVersion(files, node.get(), {}, {"config.ini"}), 2));
    }
    EXPECT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "3"}), -SIGKILL);
    ASSERT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "0"}), 0);
    EXPECT_EQ(testenv::tree(g.Dir), files);
    textMap<fileRec> recs;
    ASSERT_NO_FATAL_FAILURE(recordsOf(dbPath, g.ID, &recs));
    ASSERT_EQ(recs.size(), files.size());
    for (const auto& [key, r] : recs) {
      struct stat fst {}, bst {};
      ASSERT_EQ(::lstat((g.Dir + "/" + r.Path).c_str(), &fst), 0) << key;
      const std::string h = r.SHA256;
      const std::string blob = root + "/cache/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
      const bool isBlob = ::lstat(blob.c_str(), &bst) == 0 && bst.st_ino == fst.st_ino && bst.st_dev == fst.st_dev;
      EXPECT_EQ(isBlob, key != "config.ini") << key;
      EXPECT_EQ(r.Flags, key == "config.ini" ? kFileKeep : kFileLinked) << key;
    }
  }
  // A tool made the files writable, and their blobs with them: the uninstall
  // makes every blob read-only again.
  std::vector<std::string> blobs;
  for (const auto& [path, data] : files) {
    if (path == "config.ini") continue;
    const std::string h = cas::HashBytes(data);
    blobs.push_back(root + "/cache/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h);
    ASSERT_EQ(::chmod((g.Dir + "/" + path).c_str(), 0644), 0) << path;
  }
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(dbPath, &db));
  std::unique_ptr<Library> lib;
  ASSERT_FALSE(Open(root, db.get(), [](const base::Context&, DownloadPlan*) { return ErrSignIn; },
                    std::make_shared<NodeDownloader>(transfer::New("test")), {}, nullptr, nullptr, &lib));
  ASSERT_FALSE(lib->Uninstall(bg, g.ID));
  lib->Close();
  EXPECT_FALSE(db->Close());
  for (const std::string& b : blobs) {
    struct stat st {};
    ASSERT_EQ(::lstat(b.c_str(), &st), 0) << b;
    EXPECT_EQ(st.st_mode & 0777, 0444u) << b;
  }
}


// An uninstall killed halfway through the removal of the game folder: the
// game stays listed and, at every start after, told as an uninstall that
// did not end (no reason: the program ended), not as a whole game; an
// uninstall after it ends whole and lets the mark go.
TEST(CrashSafety, AnUninstallKilledHalfwayIsToldAtTheNextStart) {
  testsupport::TempDir tmp;
  std::unique_ptr<devhub::node::Server> node;
  ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files[base::Sprintf("data/%d/f%d.dat", i % 4, i)] = noise(2000 + i, i + 1);
  const std::string root = tmp / "lib", dbPath = tmp / "data/app.db";
  Game g;
  ASSERT_NO_FATAL_FAILURE(queueInstall(root, dbPath, testenv::makeVersion(files, node.get()), &g));
  ASSERT_EQ(runChild({GAMES_CRASH_CHILD, root, dbPath, node->URL(), "1", "0", "0"}), 0);
  ASSERT_EQ(testenv::tree(g.Dir), files);

  ASSERT_EQ(runChild({GAMES_UNINSTALL_CHILD, root, dbPath, std::to_string(g.ID), "12"}), -SIGKILL);
  const size_t left = testenv::tree(g.Dir).size();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, files.size()) << "the removal was not under way";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start after" : "the one after");
    std::unique_ptr<DB> db;
    ASSERT_FALSE(OpenDB(dbPath, &db));
    std::vector<Game> list;
    ASSERT_FALSE(db->Games(bg, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].UninstallStopped) << "the game is taken for whole";
    EXPECT_EQ(list[0].UninstallError, "");
    EXPECT_FALSE(db->Close());
  }
  ASSERT_EQ(runChild({GAMES_UNINSTALL_CHILD, root, dbPath, std::to_string(g.ID), "0"}), 0);
  EXPECT_NE(::access(g.Dir.c_str(), F_OK), 0);
  std::unique_ptr<DB> db;
  ASSERT_FALSE(OpenDB(dbPath, &db));
  std::vector<Game> list;
  ASSERT_FALSE(db->Games(bg, &list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(testenv::readAll(tmp / (std::string("data/") + kUninstallsFile)), R"({"games":[]})");
}

}  // namespace
}  // namespace games
