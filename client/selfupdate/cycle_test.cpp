// Whole update cycles with real programs: a stand-in of the application
// (testapp.cpp, built as 1.0.0, 1.1.0 and a 1.2.0 that exits at once) in a
// temporary folder, a fake hub offering a signed release, and a fake storage
// node holding the new program's bytes.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/testutil.h"
#include "devhub/hub/hub.h"
#include "devhub/node/node.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"

// POSIX leaves the declaration of environ to the program. Passing it to posix_spawn is how the
// variables from SetUp reach the started programs.
extern char** environ;

namespace selfupdate {
namespace {

using release::testsign::KeyPair;
using testsupport::ReadFile;
using testsupport::TempDir;
using testutil::Eventually;

// Runs a program with the current environment and returns its exit code.
int run(const std::string& exe, const std::vector<std::string>& args) {
  // posix_spawn takes pointers to non-const char but does not change the strings, so the casts are
  // harmless. The strings must outlive the call, and the list must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; here a failed start becomes -1,
  // which no exit code can equal.
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait; it is then repeated, as otherwise status would be read before
  // it was filled.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Start {
  std::string version;
  int64_t pid = 0, ppid = 0;
  std::string args;
};

// Gives each test its own folder, key, hub and storage node. Members are initialised in the order
// written, so dir must stay ahead of the paths built from it, and app ahead of paths.
struct Cycle : ::testing::Test {
  TempDir dir;
  KeyPair key;
  devhub::hub::Server hub;
  std::unique_ptr<devhub::node::Server> node;
  std::mutex mu;
  // What the hub answers with; while it is empty, no release is offered. Guarded by mu, like
  // queries.
  std::optional<apitypes::AppUpdateRelease> offered;
  std::vector<std::string> queries;
  std::string app = dir / "app/tavrin";
  Paths paths = PathsFor(app);
  std::string out = dir / "out";
  std::string dataDir = dir / "local/Tavrin";

  static std::string bytesOf(const char* path) { return ReadFile(path); }

  // The settings travel as environment variables because the programs are separate processes: run
  // hands them on, and the supervisor and the new version inherit them in turn. LOCALAPPDATA puts
  // the logs below dataDir.
  void SetUp() override {
    std::filesystem::create_directories(dir / "app");
    std::filesystem::create_directories(out);
    ASSERT_FALSE(devhub::node::New(dir / "node", &node));
    hub.Handle("GET", "/api/v1/app/update", [this](const devhub::hub::Request& r) {
      std::lock_guard<std::mutex> l(mu);
      queries.push_back(r.query);
      return devhub::hub::Reply::JSON(200, testutil::AnswerOf(offered));
    });
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
    ::setenv("TAVRIN_TESTAPP_OUT", out.c_str(), 1);
    ::setenv("TAVRIN_TESTAPP_KEY", key.PublicText().c_str(), 1);
    ::setenv("TAVRIN_TESTAPP_HUB", hub.URL().c_str(), 1);
    ::unsetenv("TAVRIN_TESTAPP_STAY");
  }
  void TearDown() override {
    for (const char* v : {"TAVRIN_TESTAPP_OUT", "TAVRIN_TESTAPP_KEY", "TAVRIN_TESTAPP_HUB", "TAVRIN_TESTAPP_STAY"})
      ::unsetenv(v);
  }

  // Replaces whatever is at path with a copy of the given build and makes it executable.
  void install(const char* build, const std::string& path) {
    std::filesystem::copy_file(build, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
  }
  // The hub offers `build` as `version`, its bytes on the node.
  void offer(const char* build, const std::string& version) {
    testutil::ReleaseInfo s;
    s.version = version;
    s.bytes = bytesOf(build);
    // The bytes are on the node before the release is offered, so a program that sees the offer
    // can also download it.
    node->AddBlob(s.bytes);
    std::lock_guard<std::mutex> l(mu);
    offered = testutil::ReleaseOf(key, s, {node->Addr(1, "n1")});
  }

  // Reads runs.log anew at each call, so it can be polled while programs are still starting.
  std::vector<Start> runs() {
    std::vector<Start> r;
    std::istringstream in(ReadFile(out + "/runs.log"));
    std::string line;
    while (std::getline(in, line)) {
      Start x;
      std::istringstream l(line);
      std::string pid, ppid;
      l >> x.version >> pid >> ppid;
      // A line reads like "1.1.0 pid=12 ppid=7 args=--x". Dropping 4 characters of "pid=12" leaves
      // 12, dropping 5 of "ppid=7" leaves 7, and the rest of the line loses its leading " args=".
      x.pid = std::stoll(pid.substr(4));
      x.ppid = std::stoll(ppid.substr(5));
      std::getline(l, x.args);
      x.args = x.args.substr(std::string(" args=").size());
      r.push_back(x);
    }
    return r;
  }
  std::string updateLog() { return ReadFile(dataDir + "/logs/update.log"); }
  bool logHas(const std::string& s) { return updateLog().find(s) != std::string::npos; }
  // Leaves out the process ids, which differ from run to run. A start without arguments gives the
  // version and a trailing blank, such as "1.0.0 ".
  std::vector<std::string> runLines() {
    std::vector<std::string> out;
    for (const Start& r : runs()) out.push_back(r.version + " " + r.args);
    return out;
  }
};

// Two updates in a row on the same files: the first one succeeds, the second one brings a version
// that fails and is rolled back.
TEST_F(Cycle, UpdateThenRollBackAFailingVersion) {
  const std::string v100 = bytesOf(TESTAPP_1_0_0), v110 = bytesOf(TESTAPP_1_1_0), v120 = bytesOf(TESTAPP_1_2_0);
  install(TESTAPP_1_0_0, app);
  offer(TESTAPP_1_1_0, "1.1.0");

  // 1.0.0 finds 1.1.0, installs it and hands over to its supervisor.
  ASSERT_EQ(run(app, {}), 0);
  // run returns when the first program ends, while the supervisor goes on detached, so its
  // progress can only be followed through its log.
  ASSERT_TRUE(Eventually([&] { return logHas("версия 1.1.0 закрыта без ошибки"); })) << updateLog();
  EXPECT_EQ(runLines(), (std::vector<std::string>{
                            "1.0.0 ",
                            "1.0.0 --update-supervisor --pid=" + std::to_string(runs()[0].pid) +
                                " --from=1.0.0 --to=1.1.0",
                            "1.1.0 --updated-from=1.0.0",
                        }));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(queries.empty());
    // The build's own system and processor.
    EXPECT_EQ(queries[0], "arch=" + std::string(base::TargetArch()) + "&os=" + std::string(base::TargetOS()) +
                              "&version=1.0.0");
  }
  // After a good update the new version stands at the main path and the replaced one stays beside
  // it as Old; New is gone because it was renamed.
  EXPECT_EQ(ReadFile(app), v110);
  EXPECT_EQ(ReadFile(paths.Old), v100);
  EXPECT_FALSE(std::filesystem::exists(paths.New));
  const std::string log = updateLog();
  EXPECT_NE(log.find(" сторож обновления: 1.0.0 → 1.1.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" версия 1.1.0 запущена, наблюдение 25s\n"), std::string::npos) << log;
  const std::string appLog = ReadFile(dataDir + "/logs/app.log");
  EXPECT_NE(appLog.find("msg=\"обновление: файл приложения заменён, перезапуск\" from=1.0.0 to=1.1.0"),
            std::string::npos);
  EXPECT_NE(appLog.find("msg=\"приложение обновлено\" from=1.0.0 to=1.1.0"), std::string::npos);
  const std::string events = ReadFile(out + "/events.log");
  EXPECT_NE(events.find("1.0.0 update:state {\"phase\":\"available\""), std::string::npos) << events;
  EXPECT_NE(events.find("1.0.0 update:state {\"phase\":\"installing\""), std::string::npos) << events;

  // 1.1.0 finds 1.2.0, which exits at once: it is put aside and 1.1.0 comes back.
  offer(TESTAPP_1_2_0, "1.2.0");
  ASSERT_EQ(run(app, {}), 0);
  // Three starts from the first update plus four now: 1.1.0, its supervisor, 1.2.0, and 1.1.0
  // again.
  ASSERT_TRUE(Eventually([&] { return runs().size() >= 7; })) << updateLog();
  ASSERT_TRUE(Eventually([&] { return logHas("возвращена версия 1.1.0"); })) << updateLog();
  std::vector<std::string> lines = runLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "1.1.0 ");
  // The supervisor runs from the replaced file, so it reports the old version. Its --pid value
  // changes from run to run, so only the beginning is compared.
  EXPECT_EQ(lines[4].rfind("1.1.0 --update-supervisor --pid=", 0), 0u);
  EXPECT_EQ(lines[5], "1.2.0 --updated-from=1.1.0");
  EXPECT_EQ(lines[6], "1.1.0 --update-failed=1.2.0");
  EXPECT_TRUE(logHas("версия 1.2.0 не запустилась: exit status 1"));
  EXPECT_EQ(ReadFile(app), v110);
  EXPECT_EQ(ReadFile(paths.Bad), v120);
  // The rollback renamed Old back to the main path, so unlike after a good update nothing is left
  // under that name.
  EXPECT_FALSE(std::filesystem::exists(paths.Old));
  EXPECT_NE(ReadFile(dataDir + "/logs/app.log").find("failed=1.2.0"), std::string::npos);

  // An ordinary start then removes the failed version.
  ::unsetenv("TAVRIN_TESTAPP_HUB");
  // Started without arguments about an update, the program removes the leftovers at once instead
  // of after the delay.
  ASSERT_EQ(run(app, {}), 0);
  EXPECT_FALSE(std::filesystem::exists(paths.Bad));
  EXPECT_EQ(runLines().back(), "1.1.0 ");
}

// Both releases are correctly signed and are refused for what they describe; the program file
// stays the same and neither neighbour Old nor New appears.
TEST_F(Cycle, RefusedReleasesChangeNothing) {
  install(TESTAPP_1_0_0, app);
  const std::string v100 = bytesOf(TESTAPP_1_0_0);
  // The same version, then a build for another processor.
  offer(TESTAPP_1_1_0, "1.0.0");
  EXPECT_EQ(run(app, {}), 3);  // the check fails as untrusted
  {
    testutil::ReleaseInfo s;
    s.version = "1.1.0";
    s.bytes = bytesOf(TESTAPP_1_1_0);
    // Picks whichever processor this build is not for, so the case holds on both kinds of machine.
    // The release is put together here because offer() does not set the processor.
    s.arch = base::TargetArch() == "amd64" ? "arm64" : "amd64";
    std::lock_guard<std::mutex> l(mu);
    offered = testutil::ReleaseOf(key, s, {node->Addr(1, "n1")});
  }
  EXPECT_EQ(run(app, {}), 3);
  EXPECT_EQ(ReadFile(app), v100);
  EXPECT_FALSE(std::filesystem::exists(paths.Old));
  EXPECT_FALSE(std::filesystem::exists(paths.New));
  EXPECT_NE(ReadFile(dataDir + "/logs/app.log").find("выпуск собран для другой системы"), std::string::npos);
}

TEST_F(Cycle, KillTheSupervisorWhileItWatches) {
  const std::string v110 = bytesOf(TESTAPP_1_1_0);
  install(TESTAPP_1_0_0, app);
  offer(TESTAPP_1_1_0, "1.1.0");
  ::setenv("TAVRIN_TESTAPP_STAY", "1", 1);
  ASSERT_EQ(run(app, {}), 0);
  // Needs the third start and the log line together: only then is the supervisor watching a
  // running new version.
  ASSERT_TRUE(Eventually([&] { return runs().size() >= 3 && logHas("наблюдение"); })) << updateLog();
  const Start started = runs()[2];
  ASSERT_EQ(started.version + " " + started.args, "1.1.0 --updated-from=1.0.0");
  // The supervisor is the new version's parent.
  ASSERT_EQ(::kill(static_cast<pid_t>(started.ppid), SIGKILL), 0);
  // The supervisor is killed first; otherwise it would see the new version die and roll it back.
  ASSERT_EQ(::kill(static_cast<pid_t>(started.pid), SIGKILL), 0);

  ::unsetenv("TAVRIN_TESTAPP_STAY");
  ::unsetenv("TAVRIN_TESTAPP_HUB");
  // Nobody is left to finish the update, yet an ordinary start must find 1.1.0 complete at the
  // main path.
  ASSERT_EQ(run(app, {}), 0);
  EXPECT_EQ(runLines().back(), "1.1.0 ");
  EXPECT_EQ(ReadFile(app), v110);
}

// SIGKILL between the steps of the swap and of the rollback, in a process
// that runs them on the real programs; then the executable starts.
TEST_F(Cycle, KillBetweenTheRenames) {
  ::unsetenv("TAVRIN_TESTAPP_HUB");
  const std::string v100 = bytesOf(TESTAPP_1_0_0), v110 = bytesOf(TESTAPP_1_1_0);
  // step is where the process is killed, want the version that must start afterwards. The first
  // step of each direction only keeps a second copy, so the main path still holds the version it
  // had; the second step is what changes it.
  struct {
    const char* step;
    bool rollback;
    std::string want;
  } cases[] = {{"old-kept", false, "1.0.0"},
               {"new-placed", false, "1.1.0"},
               {"bad-kept", true, "1.1.0"},
               {"old-placed", true, "1.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Clears the record of starts and the four program files, so that each case counts only its
    // own start. Removing a file that does not exist is no error.
    std::filesystem::remove(out + "/runs.log");
    for (const std::string& p : {paths.Exe, paths.New, paths.Old, paths.Bad}) std::filesystem::remove(p);
    // A rollback begins with the new version in place and the old one beside it; a swap begins
    // with the old one in place and the download beside it.
    if (c.rollback) {
      install(TESTAPP_1_1_0, paths.Exe);
      install(TESTAPP_1_0_0, paths.Old);
    } else {
      install(TESTAPP_1_0_0, paths.Exe);
      install(TESTAPP_1_1_0, paths.New);
    }
    // A fatal failure inside the helper returns only from the helper, so this wrapper is needed to
    // stop the test as well.
    ASSERT_NO_FATAL_FAILURE(testutil::KillAt(paths, c.step, c.rollback, dir / "stopped"));

    const std::string now = ReadFile(paths.Exe);
    // Compares whole contents: a missing or half-written file would match neither version.
    EXPECT_TRUE(now == v100 || now == v110);
    ASSERT_EQ(run(paths.Exe, {}), 0);
    ASSERT_EQ(runLines().size(), 1u);
    EXPECT_EQ(runLines()[0], c.want + " ");
  }
}

// Entered by the process that KillAt starts to perform the swap or rollback. In an ordinary run
// RunStoppedSwap returns false and the test is skipped.
TEST(KillChild, Run) {
  if (!testutil::RunStoppedSwap()) GTEST_SKIP() << "only as the child of a kill test";
}

}  // namespace
}  // namespace selfupdate
