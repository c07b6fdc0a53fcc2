// Self-update in the application: the page methods through the dispatcher,
// and a whole update cycle of the real program (its test builds, which trust
// the release key made here from a fixed seed) against a fake hub and node.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/methods.h"
#include "app/run.h"
#include "app/service.h"
#include "client/selfupdate/testutil.h"
#include "devhub/hub/hub.h"
#include "devhub/node/node.h"
#include "pkg/base/files.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "pkg/release/testsign.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::string s;
  (void)base::ReadFile(path, &s);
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
  svc->app.store(shell.get());
  svc->main.store(main);
  shell->Bind(app::Dispatcher(*svc));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  svc->runCtx = ctx;
  auto call = [&](const char* name) { return shell->Call(main->ID(), app::MethodID(name), "[]"); };

  selfupdate::UpdateState st;
  platform::shell::CallResult r = call("UpdateState");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(jsonx::Decode(r.json, st));
  EXPECT_EQ(st.current, "0.13.1");
  EXPECT_EQ(st.updatedFrom, "0.13.0");
  // The build's own release keys decide whether it updates itself.
  const bool enabled = svc->update->Enabled();
  EXPECT_EQ(st.phase, enabled ? "idle" : "off");

  r = call("CheckUpdate");
  if (enabled) {
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(jsonx::Decode(r.json, st));
    EXPECT_EQ(st.phase, "idle");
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

  svc->refreshUpdate();  // a background check; ends with the run context
  cancel();
  svc.reset();
}

// ---- the real program ----------------------------------------------------------

// Waits (at most 120 s: the programs run under the sanitizers) until pred holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 12000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct Cycle : ::testing::Test {
  TempDir dir;
  // The seed of the key that the test builds of the program trust.
  release::testsign::KeyPair key{"tavrin-update-cycle-test-seed-01"};
  devhub::hub::Server hub;
  std::unique_ptr<devhub::node::Server> node;
  std::mutex mu;
  std::optional<apitypes::AppUpdateRelease> offered;
  std::vector<std::string> queries;
  std::string app = dir / "app/tavrin";
  std::string dataDir = dir / "local/Tavrin";

  void SetUp() override {
    std::filesystem::create_directories(dir / "app");
    ASSERT_FALSE(devhub::node::New(dir / "node", &node));
    hub.Handle("GET", "/api/v1/app/update", [this](const devhub::hub::Request& r) {
      std::lock_guard<std::mutex> l(mu);
      queries.push_back(r.query);
      return devhub::hub::Reply::JSON(200, selfupdate::testutil::AnswerOf(offered));
    });
  }

  void offer(const std::string& bytes, const std::string& version) {
    selfupdate::testutil::ReleaseInfo s;
    s.version = version;
    s.bytes = bytes;
    node->AddBlob(s.bytes);
    std::lock_guard<std::mutex> l(mu);
    offered = selfupdate::testutil::ReleaseOf(key, s, {node->Addr(1, "n1")});
  }

  // Runs the program headless in mode "update" and returns its exit code.
  int run(const std::string& exe) {
    std::vector<std::string> env = {"LOCALAPPDATA=" + (dir / "local"), "TAVRIN_HEADLESS=update",
                                    "TAVRIN_TEST_HUB=" + hub.URL()};
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string updateLog() { return readFile(dataDir + "/logs/update.log"); }
  std::string appLog() { return readFile(dataDir + "/logs/app.log"); }
};

TEST_F(Cycle, TheProgramUpdatesItselfAndTheNewVersionStarts) {
  ASSERT_EQ(key.PublicText(), TAVRIN_TEST_RELEASE_KEY);
  const std::string cur = readFile(TAVRIN_TESTCUR), next = readFile(TAVRIN_NEXT);
  ASSERT_FALSE(cur.empty());
  ASSERT_FALSE(next.empty());
  std::filesystem::copy_file(TAVRIN_TESTCUR, app);
  ::chmod(app.c_str(), 0755);
  offer(next, TAVRIN_NEXT_VERSION);
  const std::string from = app::kVersion, to = TAVRIN_NEXT_VERSION;

  // The current version finds the newer one, installs it and quits.
  ASSERT_EQ(run(app), 0) << appLog();
  // Its supervisor starts the new version, which keeps running through the
  // watch or checks once, finds nothing newer and quits without error.
  const std::string kept = " версия " + to + " работает\n", closed = " версия " + to + " закрыта без ошибки\n";
  ASSERT_TRUE(eventually([&] {
    const std::string l = updateLog();
    return l.find(kept) != std::string::npos || l.find(closed) != std::string::npos;
  })) << updateLog();
  // The new version has ended too.
  ASSERT_TRUE(eventually([&] {
    const std::string a = appLog();
    const size_t at = a.find("msg=\"приложение обновлено\"");
    return at != std::string::npos && a.find("msg=\"приложение закрыто\"", at) != std::string::npos;
  })) << appLog();

  const std::string log = updateLog();
  EXPECT_NE(log.find(" сторож обновления: " + from + " → " + to + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" версия " + to + " запущена, наблюдение 25s\n"), std::string::npos) << log;
  EXPECT_EQ(readFile(app), next);
  EXPECT_EQ(readFile(app + ".old"), cur);
  EXPECT_FALSE(std::filesystem::exists(app + ".new"));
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

}  // namespace
