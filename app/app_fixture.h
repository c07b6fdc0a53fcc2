// The start-up tests' fixture: a data folder of its own in a temporary folder,
// the program run as the user or as another, and what their refusals say.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/appdata.h"
#include "app/instance.h"
#include "app/launch.h"
#include "app/run.h"
#include "app/testbuild.h"
#include "client/settings/settings.h"
#include "devhub/hub/hub.h"
#include "pkg/base/log.h"
#include "pkg/base/files.h"
#include "tests/support/deepfolders.h"
#include "tests/support/forothers.h"
#include "tests/support/hangguard.h"
#include "tests/support/mountns.h"
#include "tests/support/tempdir.h"
#include "platform/shell/fake.h"
#include "tests/support/mountns.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

// One fixture for all the files of the program: gtest takes a suite's tests
// to share their fixture class.
namespace apptest {

inline std::string readAll(const std::string& path) {
  std::string s;
  EXPECT_FALSE(base::ReadFile(path, &s)) << path;
  return s;
}

// A user's or a group's name as the refusals give it.
inline std::string userName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}
inline std::string groupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

// A name the start gives what it sets aside within its folder, as a pattern.
const std::string kAsideWithinPattern = "\\.bad-[0-9a-z]{12}";

// `text` as a pattern that matches it alone.
inline std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "XDG_RUNTIME_DIR", "LANGUAGE", "LC_ALL",
                          "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "app_test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    desktopLanguage({{"LANG", "ru_RU.UTF-8"}});  // a refusal's window in Russian, whatever runs the tests
  }
  // The desktop's language variables: only `set`.
  static void desktopLanguage(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(n);
    for (const auto& [n, v] : set) ::setenv(n, v, 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dataDir() const { return root_ + "/Tavrin"; }
  std::string logFile() const { return dataDir() + "/logs/app.log"; }

  // One start on the in-memory shell, quitting once its loop runs; what it
  // would write to the system log goes to *systemLog, when given.
  // A refused start's notice goes to *notice, when given.
  base::Error startOnce(std::vector<std::string>* systemLog = nullptr,
                        platform::shell::FakeNotice* notice = nullptr) {
    app::TestSwitches t;
    t.headless = "quit";
    t.hub = hub_.URL();
    if (systemLog) t.systemLog = [systemLog](const std::string& text) { systemLog->push_back(text); };
    t.notice = notice;
    return app::run({}, t);
  }
  // A refused start: its text (also on standard error and in the system
  // log), and the notice the user is shown, made of its cause and what to do.
  static std::string refusal(const std::string& cause, const std::string& fix = "") {
    return "запуск отменён: " + cause +
           "; задайте в LOCALAPPDATA полным путём папку, писать в которую может только этот пользователь" +
           (fix.empty() ? "" : ", " + fix);
  }
  static std::vector<std::pair<std::string, std::string>> notice(const std::string& cause,
                                                                 const std::string& fix = "") {
    return {{"Запуск Tavrin отменён",
             "Причина: " + cause + ".\n\nЧто сделать: задайте в LOCALAPPDATA полным путём папку, писать в которую "
             "может только этот пользователь" + (fix.empty() ? "" : ", " + fix) + "."}};
  }
  // The program refuses the start with `text` alone on standard error, and
  // its supervisor mode refuses as well (keeping no log there).
  void expectProgramRefuses(const std::vector<std::string>& env, const std::string& text) {
    Result r = runProgram({}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin: " + text + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(runProgram({"--update-supervisor", "--pid=1"}, env).code, 1);
  }

  // The start's preparation of the data folder `d` as the program does it
  // (closed, tidied, its log opened and what was done logged): 0, or 1 when
  // a step failed. Run in a child as the user the test plays.
  static int prepareDataDir(const std::string& d) {
    std::vector<app::SetAside> out;
    app::Tidied t;
    base::Logger log;
    std::shared_ptr<base::FdSink> sink;
    if (app::closeDataDir(d, &out) || app::tidyDataDir(d, &out, &t) || app::openLog(d + "/logs", &log, &sink)) return 1;
    app::logDataDir(log, out, t);
    sink->Close();
    return 0;
  }

  struct Result {
    int code = -1;
    std::string out, err;
  };
  // The start in `data` went on when `why` is empty (and wrote its log),
  // else it was refused as one another user could swap, for `why`, with
  // `fix`, and wrote nothing.
  static void expectSwapJudged(const Result& r, const std::string& data, const std::string& why,
                               const std::string& fix) {
    if (why.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(fs::exists(data + "/logs/app.log"));
      return;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "tavrin: " + refusal("папку данных " + data + " может подменить другой пользователь: " + why, fix) + "\n");
    EXPECT_TRUE(fs::is_empty(data)) << "written into " << data;
  }
  // Runs the program with `args` and an environment of only `env`.
  Result runProgram(std::vector<std::string> args, std::vector<std::string> env,
                    const std::string& binary = TAVRIN_TEST_BINARY) {
    pid_t pid = startProgram(args, env, "run", binary);
    Result r;
    if (pid <= 0) return r;
    return waitProgram(pid, "run");
  }

  // Runs the program as `uid` with the group `gid` (root only), as runProgram does.
  Result runProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& env) {
    const std::string outPath = root_ + "/as.stdout", errPath = root_ + "/as.stderr";
    const testsupport::ProgramForOthers& program = forOthers();
    Result r;
    EXPECT_EQ(program.error(), "");
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0)
        ::_exit(127);
      ::_exit(program.Exec({}, env));
    }
    ::close(out);
    ::close(err);
    if (pid < 0) return r;
    return waitProgram(pid, "as");
  }
  // The test build where another user can run it: the build tree may be
  // closed to them.
  const testsupport::ProgramForOthers& forOthers() {
    if (!forOthers_) forOthers_.emplace(TAVRIN_TEST_BINARY);
    return *forOthers_;
  }

  // Starts the program without waiting; its output goes to files named by tag.
  pid_t startProgram(std::vector<std::string> args, std::vector<std::string> env, const std::string& tag,
                     const std::string& binary = TAVRIN_TEST_BINARY) {
    const std::string outPath = root_ + "/" + tag + ".stdout", errPath = root_ + "/" + tag + ".stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), binary);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The sanitizers' settings go along so that the child is checked alike.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
  }

  Result waitProgram(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readAll(root_ + "/" + tag + ".stdout");
    r.err = readAll(root_ + "/" + tag + ".stderr");
    return r;
  }

  // The environment of a headless run against the fake hub.
  std::vector<std::string> headless(const std::string& mode = "quit") {
    return {"LOCALAPPDATA=" + root_, std::string(app::testbuild::kHeadlessEnv) + "=" + mode,
            std::string(app::testbuild::kHubEnv) + "=" + hub_.URL()};
  }

  // env with the test build's stop at `step`, marked by the file `mark`.
  static std::vector<std::string> stopAt(std::vector<std::string> env, const std::string& step,
                                         const std::string& mark) {
    env.push_back(std::string(app::testbuild::kStopAtEnv) + "=" + step);
    env.push_back(std::string(app::testbuild::kStopMarkEnv) + "=" + mark);
    return env;
  }
  // Waits (at most the hang guard: the programs run under the sanitizers)
  // until the process has stopped at its step (true) or has ended (false).
  static bool waitMark(const std::string& mark, pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + testsupport::kHangGuard;
         std::chrono::steady_clock::now() < end;) {
      if (fs::exists(mark)) return true;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0) return fs::exists(mark);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(mark);
  }

  std::pair<Result, Result> secondLaunchWhile(const std::string& firstMode, const std::string& firstStep,
                                              const std::string& secondStep);
  // What a row of the tables below needs of the machine: each test runs the
  // rows of one need and, where the machine lacks it, skips whole.
  enum class Needs { kNothing, kRoot, kImmutable, kMountNamespace, kAppendOnly };
  void expectKeptOutOfTheWebViewsWay(Needs needs);
  void expectUnclosableDataFolderEndsTheStart(Needs needs);

  devhub::hub::Server hub_;
  std::optional<testsupport::ProgramForOthers> forOthers_;

  EnvGuard env_;
  std::string root_;
};

// The web view's profile as an earlier run left it in the data folder `d`,
// all of it nobody's (under root) in a data folder closed to others: local
// storage, IndexedDB and per-origin storage, each with its file.
struct EarlierProfile {
  std::string d, w, storage, origin, localStorage, indexedDB;
  explicit EarlierProfile(const std::string& data)
      : d(data),
        w(data + "/webview"),
        storage(w + "/data/localstorage"),
        origin(w + "/data/storage/ZH"),
        localStorage(storage + "/tavrin_app_0.localstorage"),
        indexedDB(w + "/data/databases/indexeddb/v1/tavrin_app_0/BA9C/IndexedDB.sqlite3") {}
  void make() const {
    fs::remove_all(d);
    for (const std::string& f : {storage, origin, base::DirName(indexedDB)}) ASSERT_TRUE(fs::create_directories(f));
    ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
    ASSERT_FALSE(base::WriteFileAtomic(indexedDB, "indexeddb"));
    ASSERT_FALSE(base::WriteFileAtomic(origin + "/origin", "origin"));
    ASSERT_TRUE(testsupport::GiveToUnprivileged(d));
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
      ASSERT_TRUE(testsupport::GiveToUnprivileged(entry.path()));
    }
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  // The page's data are where they were, whole.
  void expectKept() const {
    EXPECT_EQ(readAll(localStorage), "storage");
    EXPECT_EQ(readAll(indexedDB), "indexeddb");
    EXPECT_EQ(readAll(origin + "/origin"), "origin");
  }
};

}  // namespace apptest
