// Self-update in the application: the page methods through the dispatcher,
// and whole update cycles of the real program (its test builds, which trust
// the release key made here from a fixed seed) against a fake hub and node:
// an update, the rollback of a version that fails at start, and SIGKILL
// between the renames of the swap and of the rollback and during the
// supervisor's watch.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/methods.h"
#include "app/run.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "app/testbuild.h"
#include "client/hubclient/hubclient.h"
#include "client/secretstore/store.h"
#include "client/selfupdate/box.h"
#include "client/selfupdate/testutil.h"
#include "devhub/hub/hub.h"
#include "devhub/node/node.h"
#include "pkg/base/files.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "pkg/release/testsign.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;
using selfupdate::testutil::Eventually;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::string s;
  base::Drop(base::ReadFile(path, &s), "best_effort");  // a file not written (yet) reads as empty
  return s;
}

TEST(UpdateMethods, IdsMatchThePage) {
  const std::pair<const char*, uint32_t> ids[] = {
      {"UpdateState", 413608052u},
      {"CheckUpdate", 3935949939u},
      {"InstallUpdate", 3729456840u},
      {"DismissUpdateNote", 1213295399u},
  };
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(app::MethodID(name), id) << name;
    bool found = false;
    for (const app::Method& m : app::Methods()) found |= std::string(m.name) == name;
    EXPECT_TRUE(found) << name;
  }
}

TEST(UpdateMethods, AnsweredByTheUpdateBox) {
  TempDir dir;
  devhub::hub::Server hub;
  hub.Handle("GET", "/api/v1/app/update",
             [](const devhub::hub::Request&) { return devhub::hub::Reply::JSON(200, R"({"release":null})"); });
  std::shared_ptr<settings::Store> store;
  ASSERT_FALSE(settings::Open(dir.path(), &store));
  std::shared_ptr<hubclient::Client> client;
  ASSERT_FALSE(hubclient::New(hub.URL(), "0.13.1", &client));
  auto secrets = secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>());
  std::unique_ptr<app::AppService> svc;
  ASSERT_FALSE(app::newAppService("0.13.1", dir.path(), base::Logger(), store, client, secrets,
                                  app::ParseLaunch({"--updated-from=0.13.0"}), &svc));
  auto shell = platform::shell::NewFakeApp({});
  platform::shell::WindowOptions o;
  o.name = "main";
  o.bridge = true;
  platform::shell::Window* main = shell->NewWindow(o);
  probe(svc).app().store(shell.get());
  probe(svc).main().store(main);
  shell->Bind(app::Dispatcher(*svc));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  probe(svc).runCtx() = ctx;
  auto call = [&](const char* name) { return shell->Call(main->ID(), app::MethodID(name), "[]"); };

  selfupdate::UpdateState st;
  platform::shell::CallResult r = call("UpdateState");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(jsonx::Decode(r.json, st));
  EXPECT_EQ(st.current, "0.13.1");
  EXPECT_EQ(st.updatedFrom, "0.13.0");
  // The build's own release keys decide whether it updates itself.
  const bool enabled = probe(svc).update()->Enabled();
  EXPECT_TRUE(r.json.starts_with(enabled ? R"({"phase":"idle",)" : R"({"phase":"off",)")) << r.json;

  r = call("CheckUpdate");
  if (enabled) {
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(jsonx::Decode(r.json, st));
    EXPECT_EQ(st.phase, selfupdate::UpdatePhase::Idle);
    EXPECT_NE(st.checkedAt, 0);
  } else {
    EXPECT_EQ(r.error, "disabled");
  }
  r = call("InstallUpdate");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, enabled ? "no_update" : "disabled");

  r = call("DismissUpdateNote");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(jsonx::Decode(r.json, st));
  EXPECT_EQ(st.updatedFrom, "");
  int events = 0;
  for (const auto& e : shell->Events()) events += e.name == "update:state";
  EXPECT_GE(events, 1);

  probe(svc).refreshUpdate();  // a background check; ends with the run context
  cancel();
  svc.reset();
}

// ---- the real program ----------------------------------------------------------

// The processes whose executable is `path` (by /proc/<id>/exe).
std::vector<pid_t> processesOf(const std::string& path) {
  const std::filesystem::path want = std::filesystem::weakly_canonical(path);
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == want) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// True once the process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

struct Cycle : ::testing::Test {
  TempDir dir;
  // The seed of the key that the test builds of the program trust.
  release::testsign::KeyPair key{TAVRIN_TEST_RELEASE_SEED};
  devhub::hub::Server hub;
  std::unique_ptr<devhub::node::Server> node;
  std::mutex mu;
  std::optional<apitypes::AppUpdateRelease> offered;
  std::vector<std::string> queries;
  // The offer is withdrawn once the node has served this many bytes more
  // than when it was made (0: never), so that a rolled-back start is not
  // offered the same version again.
  int64_t withdrawAt = 0;
  // Checks of this version fail (the hub answers 503): it keeps running.
  std::string failChecksOf;
  std::string app = dir / "app/tavrin";
  selfupdate::Paths paths = selfupdate::PathsFor(app);
  std::string dataDir = dir / "local/Tavrin";
  std::string marker = dir / "stopped";
  const std::string cur = readFile(TAVRIN_TESTCUR), next = readFile(TAVRIN_NEXT), bad = readFile(TAVRIN_BAD);
  const std::string from = app::kVersion;

  void SetUp() override {
    ASSERT_EQ(key.PublicText(), TAVRIN_TEST_RELEASE_KEY);
    ASSERT_FALSE(cur.empty());
    ASSERT_FALSE(next.empty());
    ASSERT_FALSE(bad.empty());
    std::filesystem::create_directories(dir / "app");
    ASSERT_FALSE(devhub::node::New(dir / "node", &node));
    hub.Handle("GET", "/api/v1/app/update", [this](const devhub::hub::Request& r) {
      std::lock_guard<std::mutex> l(mu);
      queries.push_back(r.query);
      if (!failChecksOf.empty() && r.query.find("&version=" + failChecksOf) != std::string::npos)
        return devhub::hub::Reply::Error(503, "unavailable", "hub занят");
      if (withdrawAt > 0 && node->BytesServed() >= withdrawAt) offered.reset();
      // Like the hub, it offers a release only to older versions.
      const size_t at = r.query.find("&version=");
      const std::string asked = at == std::string::npos ? "" : r.query.substr(at + 9);
      if (offered && !release::Newer(offered->Version, asked))
        return devhub::hub::Reply::JSON(200, selfupdate::testutil::AnswerOf(std::nullopt));
      return devhub::hub::Reply::JSON(200, selfupdate::testutil::AnswerOf(offered));
    });
  }

  void install(const std::string& bytes) {
    for (const std::string& p : {paths.Exe, paths.New, paths.Old, paths.Bad}) std::filesystem::remove(p);
    testsupport::WriteFile(app, bytes);
    ::chmod(app.c_str(), 0755);
  }

  void offer(const std::string& bytes, const std::string& version, bool once = false) {
    selfupdate::testutil::ReleaseInfo s;
    s.version = version;
    s.bytes = bytes;
    node->AddBlob(s.bytes);
    std::lock_guard<std::mutex> l(mu);
    offered = selfupdate::testutil::ReleaseOf(key, s, {node->Addr(1, "n1")});
    withdrawAt = once ? node->BytesServed() + static_cast<int64_t>(bytes.size()) : 0;
  }

  // Starts the program headless in `mode` with the environment `extra` added.
  pid_t spawn(const std::string& exe, const std::string& mode, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"LOCALAPPDATA=" + (dir / "local"),
                                    std::string(app::testbuild::kHeadlessEnv) + "=" + mode,
                                    std::string(app::testbuild::kHubEnv) + "=" + hub.URL()};
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }
  static int waitCode(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Runs the program headless in `mode` and returns its exit code.
  int run(const std::string& exe, const std::string& mode = "update", const std::vector<std::string>& extra = {}) {
    const pid_t pid = spawn(exe, mode, extra);
    return pid < 0 ? -1 : waitCode(pid);
  }

  // The environment that stops a test build at `step` of the swap or the rollback.
  std::vector<std::string> stopAt(const std::string& step) {
    std::filesystem::remove(marker);
    return {std::string(app::testbuild::kStopAtEnv) + "=" + step,
            std::string(app::testbuild::kStopMarkEnv) + "=" + marker};
  }
  // The process that stopped at the step, once it has.
  pid_t stopped() {
    pid_t pid = 0;
    Eventually([&] {
      const std::string m = readFile(marker);
      if (m.empty()) return false;
      pid = static_cast<pid_t>(std::stol(m));
      return true;
    });
    return pid;
  }

  std::string updateLog() { return readFile(dataDir + "/logs/update.log"); }
  std::string appLog() { return readFile(dataDir + "/logs/app.log"); }
  bool appLogHasAfter(const std::string& first, const std::string& then) {
    const std::string a = appLog();
    const size_t at = a.find(first);
    return at != std::string::npos && a.find(then, at) != std::string::npos;
  }
  // The versions of the program's starts, in order.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    static const std::regex start(" msg=запуск version=([0-9.]+)");
    const std::string a = appLog();
    for (std::sregex_iterator it(a.begin(), a.end(), start), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  // What is left of the executable's neighbours.
  std::vector<std::string> neighbours() {
    std::vector<std::string> out;
    for (const std::string& p : {paths.New, paths.Old, paths.Bad, paths.New + ".tvnpart"})
      if (std::filesystem::exists(p)) out.push_back(std::filesystem::path(p).filename());
    return out;
  }
};

TEST_F(Cycle, TheProgramUpdatesItselfAndTheNewVersionStarts) {
  install(cur);
  offer(next, TAVRIN_NEXT_VERSION);
  const std::string to = TAVRIN_NEXT_VERSION;

  // The current version finds the newer one, installs it and quits.
  ASSERT_EQ(run(app), 0) << appLog();
  // Its supervisor starts the new version, which checks once, finds nothing
  // newer and quits without error (or, on a slow machine, is still running
  // when the watch ends).
  const std::string kept = " версия " + to + " работает\n", closed = " версия " + to + " закрыта без ошибки\n";
  ASSERT_TRUE(Eventually([&] {
    const std::string l = updateLog();
    return l.find(kept) != std::string::npos || l.find(closed) != std::string::npos;
  })) << updateLog();
  // The new version has ended too.
  ASSERT_TRUE(Eventually([&] { return appLogHasAfter("msg=\"приложение обновлено\"", "msg=\"приложение закрыто\""); }))
      << appLog();

  const std::string log = updateLog();
  EXPECT_NE(log.find(" сторож обновления: " + from + " → " + to + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" версия " + to + " запущена, наблюдение 25s\n"), std::string::npos) << log;
  EXPECT_EQ(readFile(app), next);
  EXPECT_EQ(readFile(paths.Old), cur);
  EXPECT_FALSE(std::filesystem::exists(paths.New));
  const std::string a = appLog();
  EXPECT_NE(a.find("msg=запуск version=" + from), std::string::npos) << a;
  EXPECT_NE(a.find("msg=\"обновление: файл приложения заменён, перезапуск\" from=" + from + " to=" + to),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("msg=запуск version=" + to), std::string::npos) << a;
  EXPECT_NE(a.find("msg=\"приложение обновлено\" from=" + from + " to=" + to), std::string::npos) << a;
  EXPECT_EQ(a.find("level=ERROR"), std::string::npos) << a;
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(queries.size(), 2u);
  // The build's own system and processor.
  EXPECT_EQ(queries[0], "arch=" + std::string(base::TargetArch()) + "&os=" + std::string(base::TargetOS()) +
                            "&version=" + from);
  EXPECT_EQ(queries.back(), "arch=" + std::string(base::TargetArch()) + "&os=" + std::string(base::TargetOS()) +
                                "&version=" + to);
}

TEST_F(Cycle, AVersionThatFailsAtStartIsRolledBack) {
  install(cur);
  const std::string to = TAVRIN_BAD_VERSION;
  offer(bad, to, /*once=*/true);

  ASSERT_EQ(run(app), 0) << appLog();
  // The supervisor puts the previous version back and starts it with
  // "--update-failed=", which logs the failure, checks once and quits.
  const std::string failed = "msg=\"обновление не удалось: новая версия не запустилась, возвращена прежняя\" failed=" + to;
  ASSERT_TRUE(Eventually([&] { return appLogHasAfter(failed, "msg=\"приложение закрыто\""); })) << appLog() << updateLog();

  const std::string log = updateLog();
  EXPECT_NE(log.find(" сторож обновления: " + from + " → " + to + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" версия " + to + " запущена, наблюдение 25s\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" версия " + to + " не запустилась: exit status 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" возвращена версия " + from + "\n"), std::string::npos) << log;
  EXPECT_EQ(starts(), (std::vector<std::string>{from, to, from}));
  EXPECT_EQ(readFile(app), cur);
  EXPECT_EQ(readFile(paths.Bad), bad);
  EXPECT_EQ(neighbours(), std::vector<std::string>{"tavrin.bad"});

  // The failed version stays aside until the next ordinary start.
  ASSERT_EQ(run(app, "quit"), 0) << appLog();
  EXPECT_EQ(starts().back(), from);
  EXPECT_NE(appLog().find("msg=\"обновление: убраны файлы прошлого обновления\" files=[tavrin.bad]"),
            std::string::npos)
      << appLog();
  EXPECT_TRUE(neighbours().empty());
}

// A lock file of another user's beside the executable (left from a time the
// folder was open to all) fails the update before the release is fetched,
// with its reason in the log; nothing is left beside the executable, and the
// start does not take it for an update that runs.
TEST_F(Cycle, AnotherUsersUpdateLockIsRefusedBeforeTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can leave the lock";
  install(cur);
  offer(next, TAVRIN_NEXT_VERSION);
  const std::string folder = dir / "app";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              const int fd = ::open(paths.Lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  ASSERT_EQ(run(app), 0) << appLog();
  const std::string log = appLog(), why = paths.Lock + ": " + base::ErrNotOwn.Message();
  EXPECT_NE(log.find("level=ERROR msg=\"обновление не удалось\" err=\"" + selfupdate::ErrUpdateLockRefused.Message() + ": " + why),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"обновление: файл блокировки обновления не годится, обновления не пойдут\" err=\"" + why),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("обновление ещё идёт"), std::string::npos) << log;
  EXPECT_EQ(log.find("обновление: загрузка"), std::string::npos) << log;
  EXPECT_EQ(node->BytesServed(), 0);
  EXPECT_TRUE(neighbours().empty()) << ::testing::PrintToString(neighbours());
  EXPECT_EQ(readFile(app), cur);
}

// The update lock made a named pipe while the release is being fetched: the
// swap refuses it for what it is, and nothing of the fetched release is left
// in the program's folder.
TEST_F(Cycle, AnUpdateLockMadeAPipeDuringTheDownloadLeavesNothing) {
  install(cur);
  offer(next, TAVRIN_NEXT_VERSION);
  // The release's bytes wait until the lock has been changed.
  const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangGuard);
  node->PushBlob({.act = devhub::node::Act::Hold, .stall = guard});
  const pid_t pid = spawn(app, "update");
  ASSERT_GT(pid, 0);
  const bool fetching = Eventually([&] { return !node->Requests("GET", "blobs").empty(); });
  if (fetching) {
    EXPECT_TRUE(std::filesystem::exists(paths.Lock));
    std::filesystem::remove(paths.Lock);
    EXPECT_EQ(::mkfifo(paths.Lock.c_str(), 0600), 0);
  }
  node->Release();
  ASSERT_EQ(waitCode(pid), 0) << appLog();
  ASSERT_TRUE(fetching) << appLog();

  const std::string log = appLog();
  EXPECT_NE(log.find("level=ERROR msg=\"обновление не удалось\" err=\"" + selfupdate::ErrUpdateLockRefused.Message() +
                     ": " + paths.Lock + ": " + base::ErrNotRegular.Message()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("занята"), std::string::npos) << log;
  EXPECT_EQ(readFile(app), cur);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "app")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tavrin", "tavrin.lock"}));
}

// A launch while the update is handed over (the updated application has
// ended, its supervisor has not started the new version yet) is the primary
// instance, but leaves the previous version's ".old" in place: the
// supervisor holds the update lock. The new version then fails and is
// rolled back as ever.
TEST_F(Cycle, ALaunchDuringTheHandOverLeavesThePreviousVersion) {
  install(cur);
  const std::string to = TAVRIN_BAD_VERSION;
  offer(bad, to, /*once=*/true);
  ASSERT_EQ(run(app, "update", stopAt("old-ended")), 0) << appLog();
  const pid_t supervisor = stopped();
  ASSERT_GT(supervisor, 0) << updateLog();

  // The new (failing) version is at the executable's name: it starts, tidies
  // up and fails.
  EXPECT_EQ(run(app, "quit"), 1) << appLog();
  EXPECT_EQ(starts().back(), to);
  EXPECT_NE(appLog().find("msg=\"обновление: файлы прошлого обновления оставлены, обновление ещё идёт\""),
            std::string::npos)
      << appLog();
  EXPECT_EQ(readFile(paths.Old), cur);

  // The supervisor goes on: the new version fails again and the previous
  // one is put back and started.
  std::filesystem::remove(marker);
  const std::string failed = "msg=\"обновление не удалось: новая версия не запустилась, возвращена прежняя\" failed=" + to;
  ASSERT_TRUE(Eventually([&] { return appLogHasAfter(failed, "msg=\"приложение закрыто\""); })) << appLog() << updateLog();
  EXPECT_NE(updateLog().find(" возвращена версия " + from + "\n"), std::string::npos) << updateLog();
  EXPECT_EQ(readFile(app), cur);
  EXPECT_EQ(readFile(paths.Bad), bad);
}

// SIGKILL at a step of the swap in the running application, then a start:
// the executable is the old or the new version, whole, and it runs.
struct KillInSwap : Cycle {
  void killAt(const char* step, const std::string& want, const std::string& version) {
    install(cur);
    offer(next, TAVRIN_NEXT_VERSION);
    const pid_t pid = spawn(app, "update", stopAt(step));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(stopped(), pid) << appLog();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitCode(pid), 128 + SIGKILL);

    const std::string now = readFile(app);
    ASSERT_TRUE(now == cur || now == next) << "a file of " << now.size() << " bytes";
    EXPECT_TRUE(now == want);
    ASSERT_EQ(run(app, "quit"), 0) << appLog();
    EXPECT_EQ(starts().back(), version);
    // An ordinary start removes what the interrupted update left.
    EXPECT_TRUE(neighbours().empty()) << ::testing::PrintToString(neighbours());
    EXPECT_EQ(readFile(app), want);
  }
};

TEST_F(KillInSwap, AfterTheRunningVersionIsKept) { killAt("old-kept", cur, from); }
TEST_F(KillInSwap, AfterTheNewVersionIsPlaced) { killAt("new-placed", next, TAVRIN_NEXT_VERSION); }

// SIGKILL at a step of the supervisor's rollback of a version that fails at
// start, then a start: the executable is one of the two versions, whole.
struct KillInRollback : Cycle {
  void killAt(const char* step, const std::string& want, const std::string& version, int code) {
    install(cur);
    offer(bad, TAVRIN_BAD_VERSION, /*once=*/true);
    ASSERT_EQ(run(app, "update", stopAt(step)), 0) << appLog();
    const pid_t supervisor = stopped();
    ASSERT_GT(supervisor, 0) << updateLog();
    ASSERT_FALSE(ended(supervisor));
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return ended(supervisor); }));

    const std::string now = readFile(app);
    ASSERT_TRUE(now == cur || now == bad) << "a file of " << now.size() << " bytes";
    EXPECT_TRUE(now == want);
    ASSERT_EQ(run(app, "quit"), code) << appLog();
    EXPECT_EQ(starts().back(), version);
    EXPECT_EQ(readFile(app), want);
  }
};

// The failed version still has the executable's name: it starts (and fails).
TEST_F(KillInRollback, AfterTheFailedVersionIsKept) { killAt("bad-kept", bad, TAVRIN_BAD_VERSION, 1); }
TEST_F(KillInRollback, AfterThePreviousVersionIsPlaced) { killAt("old-placed", cur, from, 0); }

// SIGKILL of the supervisor (and of the new version it watches) during the
// watch: the new version stays in place and starts next time.
TEST_F(Cycle, KillTheSupervisorDuringItsWatch) {
  install(cur);
  const std::string to = TAVRIN_NEXT_VERSION;
  offer(next, to);
  {
    std::lock_guard<std::mutex> l(mu);
    failChecksOf = to;  // the new version keeps running through the watch
  }
  ASSERT_EQ(run(app), 0) << appLog();
  // The new version has been started and the supervisor watches it.
  ASSERT_TRUE(Eventually([&] {
    return updateLog().find(" версия " + to + " запущена, наблюдение 25s\n") != std::string::npos;
  })) << updateLog();
  const std::vector<pid_t> supervisor = processesOf(paths.Old), started = processesOf(app);
  ASSERT_EQ(supervisor.size(), 1u);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(supervisor[0], SIGKILL), 0);
  ASSERT_EQ(::kill(started[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ended(supervisor[0]) && ended(started[0]); }));
  // Killed while it watched: it never came to a verdict.
  const std::string log = updateLog();
  for (const std::string verdict : {" работает\n", " закрыта без ошибки\n", " не запустилась"})
    EXPECT_EQ(log.find(verdict), std::string::npos) << log;

  EXPECT_EQ(readFile(app), next);
  ASSERT_EQ(run(app, "quit"), 0) << appLog();
  // (The killed one may not have come as far as its first log line.)
  EXPECT_EQ(starts().front(), from);
  EXPECT_EQ(starts().back(), to) << appLog();
  EXPECT_TRUE(neighbours().empty()) << ::testing::PrintToString(neighbours());
  EXPECT_EQ(readFile(app), next);
}

}  // namespace
