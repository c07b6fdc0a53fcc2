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

// The account and group lists as a source that answers lookups but lists
// none of its entries would give them (a directory service may be set so):
// set, the list of that kind in this process ends at once.
enum class Unlisted { None, Accounts, Groups };
std::atomic<Unlisted> unlisted{Unlisted::None};

extern "C" int getpwent_r(passwd* entry, char* buf, size_t size, passwd** got) {
  static const auto next = reinterpret_cast<int (*)(passwd*, char*, size_t, passwd**)>(::dlsym(RTLD_NEXT, "getpwent_r"));
  if (unlisted == Unlisted::Accounts) {
    *got = nullptr;
    return ENOENT;
  }
  return next(entry, buf, size, got);
}
extern "C" int getgrent_r(group* entry, char* buf, size_t size, group** got) {
  static const auto next = reinterpret_cast<int (*)(group*, char*, size_t, group**)>(::dlsym(RTLD_NEXT, "getgrent_r"));
  if (unlisted == Unlisted::Groups) {
    *got = nullptr;
    return ENOENT;
  }
  return next(entry, buf, size, got);
}

namespace {

std::string readAll(const std::string& path) {
  std::string s;
  EXPECT_FALSE(base::ReadFile(path, &s)) << path;
  return s;
}

// A user's or a group's name as the refusals give it.
std::string userName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}
std::string groupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

// A name the start gives what it sets aside within its folder, as a pattern.
const std::string kAsideWithinPattern = "\\.bad-[0-9a-z]{12}";

// `text` as a pattern that matches it alone.
std::string literally(const std::string& text) {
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

// The start's preparation of the data folder `d` as the program does it
// (closed, tidied, its log opened and what was done logged): 0, or 1 when
// a step failed. Run in a child as the user the test plays. `tidied`,
// when given, gets what the tidying did.
int prepareDataDir(const std::string& d, app::Tidied* tidied = nullptr) {
  std::vector<app::SetAside> out;
  app::Tidied t;
  base::Logger log;
  std::shared_ptr<base::FdSink> sink;
  if (app::closeDataDir(d, &out) || app::tidyDataDir(d, &out, &t) || app::openLog(d + "/logs", &log, &sink)) return 1;
  app::logDataDir(log, out, t);
  sink->Close();
  if (tidied) *tidied = t;
  return 0;
}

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

TEST_F(AppTest, DataFolderComesFromTheSettingsStore) {
  std::string dir;
  ASSERT_FALSE(app::appDataDir(&dir));
  EXPECT_EQ(dir, dataDir());
  EXPECT_EQ(base::QueryFile(dir), base::FileState::Missing);  // resolving creates nothing

  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  base::Error e = app::appDataDir(&dir);
  std::string viaSettings;
  base::Error direct = settings::DefaultDir(&viaSettings);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, settings::ErrNoLocalData));
  EXPECT_EQ(e.Message(), direct.Message());
}

// The start and stop records of one run, in order, with nothing after the end.
const char* kOneRun =
    "time=\\S+ level=INFO msg=запуск version=0\\.13\\.1 debug=false\n"
    "(time=\\S+ level=INFO msg=\"связь с hub\" [^\n]*\n)?"
    "time=\\S+ level=INFO msg=\"главное окно\" width=1240 height=800 x=340 y=120\n"
    "(time=\\S+ level=INFO msg=\"связь с hub\" [^\n]*\n)?"
    "(time=\\S+ level=INFO msg=\"обновление выключено[^\n]*\n)?"  // a build without release keys
    "(time=\\S+ level=INFO msg=\"связь с hub\" [^\n]*\n)?"
    "time=\\S+ level=INFO msg=\"приложение закрыто\"\n";

TEST_F(AppTest, StartUpLogsStartAndEnd) {
  app::TestSwitches t;
  t.headless = "quit";
  t.hub = hub_.URL();
  base::Error first = app::run({}, t), second = app::run({}, t);  // a second start appends to the same log
  ASSERT_FALSE(first) << first.Message();
  ASSERT_FALSE(second) << second.Message();
  const std::string log = readAll(logFile());
  EXPECT_TRUE(std::regex_match(log, std::regex(std::string("(") + kOneRun + "){2}"))) << log;
  struct stat st;
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dataDir() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loading the settings writes no file.
  EXPECT_EQ(base::QueryFile(dataDir() + "/settings.json"), base::FileState::Missing);
}

TEST_F(AppTest, StartUpFailuresBeforeTheLog) {
  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/plain", "x"));
  ::setenv("LOCALAPPDATA", (root_ + "/plain").c_str(), 1);
  base::Error e = startOnce();  // headless: the end is told in no window on a display
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("каталог журнала: ", 0), 0u) << e.Message();

  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  ASSERT_FALSE(base::MkdirAll(logFile()));  // a folder where the log file belongs
  e = startOnce();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("журнал: ", 0), 0u) << e.Message();
}

TEST_F(AppTest, ProgramVersionAndExitCodes) {
  const std::string local = "LOCALAPPDATA=" + root_;

  Result r = runProgram({"--version"}, {local});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "0.13.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(base::QueryFile(dataDir()), base::FileState::Missing);  // nothing else ran

  // "--version" with anything else is no version request: the program starts.
  for (auto args : {std::vector<std::string>{"--version", "--other"}, std::vector<std::string>{"x", "--version"},
                    std::vector<std::string>{}}) {
    r = runProgram(args, headless());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::regex_match(readAll(logFile()), std::regex(std::string("(") + kOneRun + "){3}")));

  // No data folder: only standard error tells.
  r = runProgram({}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrin: каталог локальных данных: не задан полным путём ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME\n");

  fs::remove_all(dataDir());
  ASSERT_FALSE(base::MkdirAll(logFile()));
  r = runProgram({}, headless());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavrin: журнал: open " + logFile() + ": is a directory\n");

  // The supervisor mode runs only from an ".old" copy of the program; it
  // says so in its own log and fails.
  fs::remove_all(dataDir());
  r = runProgram({"--update-supervisor", "--pid=1"}, headless());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(readAll(dataDir() + "/logs/update.log")
                  .ends_with(" сторож обновления запущен не из файла прежней версии: " +
                             fs::path(TAVRIN_TEST_BINARY).filename().string() + "\n"));
  EXPECT_EQ(base::QueryFile(logFile()), base::FileState::Missing);
}

TEST_F(AppTest, ADataFolderThatCannotBeCreated) {
  // The folder's parent is a file: no mode bit is involved, so this holds as
  // root too.
  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/plain", "x"));
  auto env = headless();
  env[0] = "LOCALAPPDATA=" + root_ + "/plain";
  Result r = runProgram({}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("tavrin: каталог журнала: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(AppTest, LaunchFlags) {
  auto f = app::ParseLaunch({"--update-supervisor", "--pid=42", "--from=0.13.0", "--to=0.13.1", "--other"});
  EXPECT_TRUE(f.Supervisor);
  EXPECT_EQ(f.PID, 42);
  EXPECT_EQ(f.From, "0.13.0");
  EXPECT_EQ(f.To, "0.13.1");
  f = app::ParseLaunch({"--updated-from=0.12.9", "--pid=-3", "--update-failed=0.14.0"});
  EXPECT_FALSE(f.Supervisor);
  EXPECT_EQ(f.PID, 0);
  EXPECT_EQ(f.UpdatedFrom, "0.12.9");
  EXPECT_EQ(f.UpdateFailed, "0.14.0");
}

TEST_F(AppTest, ASecondLaunchBringsTheFirstForwardAndTouchesNothing) {
  // A copy of the program; the first start removes update leftovers beside it.
  const std::string bin = root_ + "/bin";
  ASSERT_FALSE(base::MkdirAll(bin));
  fs::copy_file(TAVRIN_TEST_BINARY, bin + "/tavrin");
  for (const char* leftover : {"/tavrin.old", "/tavrin.bad"}) ASSERT_FALSE(base::WriteFileAtomic(bin + leftover, "x"));

  const auto started = std::chrono::steady_clock::now();
  pid_t first = startProgram({}, headless("wait"), "first", bin + "/tavrin");
  ASSERT_GT(first, 0);
  // Wait for the first to have its main window.
  auto quiet = [&] {
    std::string t;
    base::Drop(base::ReadFile(logFile(), &t), "retried");  // not there yet: the wait reads it again
    return t;
  };
  testsupport::WaitUntil([&] { return quiet().find("главное окно") != std::string::npos; });
  ASSERT_NE(readAll(logFile()).find("главное окно"), std::string::npos);
  for (const char* leftover : {"/tavrin.old", "/tavrin.bad"})
    EXPECT_EQ(base::QueryFile(bin + leftover), base::FileState::Missing) << leftover;
  EXPECT_NE(readAll(logFile()).find("обновление: убраны файлы прошлого обновления"), std::string::npos);
  // Leftovers of an update the first instance would be running now: the
  // second launch must leave them alone.
  for (const char* leftover : {"/tavrin.old", "/tavrin.new"}) ASSERT_FALSE(base::WriteFileAtomic(bin + leftover, "x"));
  // A log above the rotation size: a start that opened it would move it aside.
  {
    std::ofstream pad(logFile(), std::ios::app);
    pad << std::string(base::kMaxLogSize, '.') << "\n";
  }
  // The running instance's profile with a folder as the web view makes them
  // under umask 000, which a start narrows: the second launch must not.
  const std::string storage = dataDir() + "/webview/data/localstorage";
  ASSERT_TRUE(fs::create_directories(storage));
  ASSERT_EQ(::chmod(storage.c_str(), 0777), 0);
  ASSERT_FALSE(base::WriteFileAtomic(storage + "/tavrin_app_0.localstorage", "storage"));

  Result second = runProgram({}, headless("quit"), bin + "/tavrin");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");

  // The first quits when its window is brought forward, not after its
  // 5 minutes (which run from its start-up on).
  Result r = waitProgram(first, "first");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));

  const std::string log = readAll(logFile());
  size_t starts = 0;
  for (size_t at = log.find("msg=запуск"); at != std::string::npos; at = log.find("msg=запуск", at + 1)) starts++;
  EXPECT_EQ(starts, 1u);  // the second wrote nothing
  EXPECT_TRUE(log.ends_with("msg=\"приложение закрыто\"\n")) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  EXPECT_EQ(base::QueryFile(logFile() + ".1"), base::FileState::Missing);
  for (const char* leftover : {"/tavrin.old", "/tavrin.new"})
    EXPECT_NE(base::QueryFile(bin + leftover), base::FileState::Missing) << leftover;
  EXPECT_EQ(readAll(storage + "/tavrin_app_0.localstorage"), "storage");
  EXPECT_EQ(base::QueryFile(dataDir() + "/" + app::kProfileSetAside), base::FileState::Missing);
  struct stat st;
  ASSERT_EQ(::stat(storage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(AppTest, ATerminationSignalEndsTheRunInOrder) {
  pid_t pid = startProgram({}, headless("wait"), "term");
  ASSERT_GT(pid, 0);
  std::string log;
  testsupport::WaitUntil([&] {
    log.clear();
    base::Drop(base::ReadFile(logFile(), &log), "retried");  // not there yet: the wait reads it again
    return log.find("главное окно") != std::string::npos;
  });
  ASSERT_NE(log.find("главное окно"), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  Result r = waitProgram(pid, "term");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(readAll(logFile()), std::regex(kOneRun))) << readAll(logFile());
}

// The program users run holds none of the test build's switches: their
// names are not in its bytes, and set in its environment they change
// nothing. Here it does not run headless (without a display its window shell
// fails), does not stop at a step and leaves the file at the control
// socket's path alone, while the test build runs headless and ends normally.
TEST_F(AppTest, TheProgramUsersRunHasNoTestSwitch) {
  namespace tb = app::testbuild;
  const std::vector<std::string> names = {tb::kHeadlessEnv, tb::kHubEnv,     tb::kCAEnv,     tb::kPicturesEnv,
                                          tb::kTLSCertEnv,  tb::kControlEnv, tb::kStopAtEnv, tb::kStopMarkEnv};
  const std::string users = readAll(TAVRIN_BINARY), test = readAll(TAVRIN_TEST_BINARY);
  for (const std::string& name : names) {
    EXPECT_EQ(users.find(name), std::string::npos) << name;
    EXPECT_NE(test.find(name), std::string::npos) << name;  // the scan finds what is there
  }
  EXPECT_EQ(users.find("TAVRIN_TEST_"), std::string::npos);

  const std::string control = root_ + "/control", mark = root_ + "/mark";
  ASSERT_FALSE(base::WriteFileAtomic(control, "keep"));
  std::vector<std::string> env = headless("quit");
  for (const std::string& v : {std::string(tb::kCAEnv) + "=" + control, std::string(tb::kPicturesEnv) + "=a:443:127.0.0.1:1",
                               std::string(tb::kTLSCertEnv) + "=127.0.0.1=" + control,
                               std::string(tb::kControlEnv) + "=" + control, std::string(tb::kStopAtEnv) + "=secrets",
                               std::string(tb::kStopMarkEnv) + "=" + mark})
    env.push_back(v);
  const pid_t pid = startProgram({}, env, "users", TAVRIN_BINARY);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(waitMark(mark, pid)) << "the program users run stopped at a test step";
  if (fs::exists(mark)) ::kill(pid, SIGKILL);
  Result r = waitProgram(pid, "users");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("tavrin: ", 0), 0u) << r.err;
  EXPECT_NE(readAll(logFile()).find("msg=\"приложение остановилось с ошибкой\""), std::string::npos) << readAll(logFile());
  EXPECT_EQ(readAll(control), "keep");

  env.resize(env.size() - 3);  // the test build would stop at the step (and there is no control without a window)
  fs::remove_all(dataDir());
  r = runProgram({}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(readAll(logFile()), std::regex(kOneRun))) << readAll(logFile());
}

// A first launch held at firstStep, then a second one held at secondStep;
// both let go (the second first) and waited for: their results.
std::pair<AppTest::Result, AppTest::Result> AppTest::secondLaunchWhile(const std::string& firstMode,
                                                                      const std::string& firstStep,
                                                                      const std::string& secondStep) {
  const std::string firstMark = root_ + "/first.mark", secondMark = root_ + "/second.mark";
  const pid_t first = startProgram({}, stopAt(headless(firstMode), firstStep, firstMark), "first");
  EXPECT_TRUE(waitMark(firstMark, first));
  const pid_t second = startProgram({}, stopAt(headless("quit"), secondStep, secondMark), "second");
  EXPECT_TRUE(waitMark(secondMark, second)) << readAll(root_ + "/second.stderr");
  fs::remove(secondMark);
  fs::remove(firstMark);
  Result r2 = waitProgram(second, "second");
  return {waitProgram(first, "first"), r2};
}

// A second launch while the first is still starting (held before it opens
// its session-token store) reaches it, since it listens already, and waits:
// the first answers once its window is up, the second ends with 0 and the
// first's window comes forward ("wait" then quits).
TEST_F(AppTest, ASecondLaunchWaitsForAFirstThatIsStarting) {
  auto [first, second] = secondLaunchWhile("wait", "secrets", "asked");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(first.code, 0) << first.err;
  const std::string log = readAll(logFile());
  EXPECT_TRUE(std::regex_match(log, std::regex(kOneRun))) << log;
}

// A second launch while the first is ending (its event loop is over; held
// before the process ends) is told so, waits for it to end and runs in its
// place.
TEST_F(AppTest, ASecondLaunchTakesOverFromAFirstThatIsEnding) {
  auto [first, second] = secondLaunchWhile("quit", "closed", "waiting");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(second.code, 0) << second.err;
  const std::string log = readAll(logFile());
  EXPECT_TRUE(std::regex_match(log, std::regex(std::string("(") + kOneRun + "){2}"))) << log;
}

// Whatever stands at the lock's path and is not a lock file (put there by
// any program of the user) ends the start before anything else of the data
// folder is touched: going on without the lock would let two instances share
// the data folder.
TEST_F(AppTest, SomethingPlantedAtTheLockEndsTheStart) {
  const std::string lock = app::Instance::LockPath(dataDir()), target = root_ + "/target";
  fs::create_directory(dataDir());
  ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
  struct {
    const char* name;
    std::function<void()> plant;
    const base::Error* why;
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(target, lock); }, &base::ErrLinkRefused},
      {"a link to nothing", [&] { fs::create_symlink(root_ + "/nothing", lock); }, &base::ErrLinkRefused},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, &base::ErrNotRegular},
      {"a folder", [&] { fs::create_directory(lock); ASSERT_EQ(::chmod(lock.c_str(), 0700), 0); }, nullptr},
  };
  app::TestSwitches t;
  t.headless = "quit";
  t.hub = hub_.URL();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(target, "someone's file"));
    c.plant();
    base::Error e = app::run({}, t);
    EXPECT_TRUE(base::Is(e, app::ErrNoLock)) << (e ? e.Message() : "started");
    if (c.why) {
      EXPECT_TRUE(base::Is(e, *c.why)) << e.Message();
    }
    EXPECT_NE(e.Message().find(lock), std::string::npos) << e.Message();
    EXPECT_EQ(base::QueryFile(dataDir() + "/logs"), base::FileState::Missing);
    EXPECT_EQ(readAll(target), "someone's file");
    EXPECT_EQ(base::QueryFile(root_ + "/nothing"), base::FileState::Missing);
    fs::remove_all(lock);
  }

  // The program says so on standard error and ends with 1.
  fs::create_symlink(target, lock);
  Result r = runProgram({}, headless());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavrin: " + app::ErrNoLock.Message() + ": " + lock + ": " + base::ErrLinkRefused.Message() + "\n");
  EXPECT_EQ(base::QueryFile(dataDir() + "/logs"), base::FileState::Missing);
}

// A data folder made beforehand for others to read is closed to them at the
// next start (0700), and so is the database in it (0600); another user's
// folder is left as it is.
TEST_F(AppTest, ADataFolderOthersCouldReadIsClosedToThem) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // others may reach the data folder
  fs::create_directory(dataDir());
  ASSERT_EQ(::chmod(dataDir().c_str(), 0755), 0);
  const std::string db = dataDir() + "/app.db";
  ASSERT_FALSE(base::WriteFileAtomic(db, "", 0644));
  base::Error e = startOnce();
  ASSERT_FALSE(e) << e.Message();
  struct stat st;
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can be tried; the modes above hold";
  const int opened = testsupport::RunUnprivileged([&] {
    int n = 0;
    for (const std::string& p : {dataDir(), db}) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        n++;
        ::close(fd);
      }
    }
    return n;
  });
  EXPECT_EQ(opened, 0);
}

// A data folder that is not a real folder of the user's (another user's, as
// in a shared folder where someone made it first, or a link, to another
// user's folder or even to one of the user's) ends the start before anything
// is written in it: whoever owns it could read what goes in, or move it and
// put links in its place. The reason goes to standard error and to the
// system log (the log's own folder would be theirs), the exit code is 1, and
// the folder stays as it was.
TEST_F(AppTest, ADataFolderNotTheUsersOwnEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the folder";
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // a shared folder, as /tmp
  const std::string theirs = root_ + "/theirs", mine = root_ + "/mine";
  auto asOther = [](const std::function<bool()>& f) {
    ASSERT_EQ(testsupport::RunUnprivileged([&] { return f() ? 0 : 1; }), 0);
  };
  auto openFolder = [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0; };
  const std::string notOwn = "папка данных " + dataDir() + " принадлежит другому пользователю (владелец nobody)",
                    link = "папка данных " + dataDir() + " — символическая ссылка";
  struct {
    const char* name;
    std::function<void()> plant;
    const base::Error* why;
    std::string folder;  // where the data folder's entries would go
    std::string cause;
  } cases[] = {
      {"another user's folder", [&] { asOther([&] { return openFolder(dataDir()); }); }, &base::ErrNotOwn, dataDir(),
       notOwn},
      {"another user's read-only folder",
       [&] { asOther([&] { return ::mkdir(dataDir().c_str(), 0755) == 0 && ::chmod(dataDir().c_str(), 0755) == 0; }); },
       &base::ErrNotOwn, dataDir(), notOwn},
      // Judged before it is opened, as a folder would be.
      {"another user's file",
       [&] {
         asOther([&] {
           const int fd = ::open(dataDir().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
           return fd >= 0 && ::close(fd) == 0;
         });
       },
       &base::ErrNotOwn, dataDir(), notOwn},
      {"another user's named pipe", [&] { asOther([&] { return ::mkfifo(dataDir().c_str(), 0600) == 0; }); },
       &base::ErrNotOwn, dataDir(), notOwn},
      {"a link to another user's folder",
       [&] { asOther([&] { return openFolder(theirs) && ::symlink(theirs.c_str(), dataDir().c_str()) == 0; }); },
       &base::ErrLinkRefused, theirs, link},
      {"a link to a folder of the user's",
       [&] {
         fs::create_directory(mine);
         fs::create_directory_symlink(mine, dataDir());
       },
       &base::ErrLinkRefused, mine, link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    struct stat before;
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    std::vector<std::string> systemLog;
    platform::shell::FakeNotice shown;
    base::Error e = startOnce(&systemLog, &shown);
    EXPECT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
    EXPECT_TRUE(base::Is(e, *c.why)) << (e ? e.Message() : "started");
    EXPECT_EQ(e.Message(), refusal(c.cause));
    EXPECT_EQ(systemLog, std::vector<std::string>{e.Message()});
    EXPECT_EQ(shown.Shown(), notice(c.cause));

    expectProgramRefuses(headless(), e.Message());

    if (fs::is_directory(c.folder) || fs::is_regular_file(c.folder)) {
      EXPECT_TRUE(fs::is_empty(c.folder)) << "written into " << c.folder;
    }
    struct stat after;
    ASSERT_EQ(::stat(c.folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    for (const std::string& p : {dataDir(), theirs, mine}) fs::remove_all(p);
  }
}

// Another user's data folder closed to the user (no one but its owner may
// read it) cannot be opened by the user, who is told whose it is all the
// same, judged from its look before the open: the program runs as a user
// of its own (daemon), the folder is nobody's.
TEST_F(AppTest, ADataFolderOfAnotherUsersClosedToTheUserEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the program cannot run as another user";
  const passwd* pw = ::getpwnam("daemon");
  if (!pw) GTEST_SKIP() << "no user daemon";
  const uid_t user = pw->pw_uid;
  const gid_t group = pw->pw_gid;
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // a shared folder, as /tmp
  const std::string cause = "папка данных " + dataDir() + " принадлежит другому пользователю (владелец " +
                            userName(testsupport::UnprivilegedUser().uid) + ")";
  for (const mode_t mode : {0700, 0711}) {
    SCOPED_TRACE(base::OctalMode(mode));
    ASSERT_EQ(testsupport::RunUnprivileged([&] {
                return ::mkdir(dataDir().c_str(), mode) == 0 && ::chmod(dataDir().c_str(), mode) == 0 ? 0 : 1;
              }),
              0);
    Result r = runProgramAs(user, group, headless());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin: " + refusal(cause) + "\n");
    EXPECT_TRUE(fs::is_empty(dataDir())) << "written into " << dataDir();
    fs::remove_all(dataDir());
  }
}

// The data folder is reached by its path for the whole run (the web view is
// given paths), so another user who may rename entries in a folder on the
// way to it could swap it for a folder of theirs at any time and have the
// database, the log or the page's storage written there. Such a data folder
// ends the start as another user's does, with nothing written: a folder on
// the way that is theirs (sticky or not), that others may write in without
// the sticky bit, or that a group other than the user's own may write in;
// a link on the way is judged at what it leads through, and a link of
// theirs is refused. A shared folder with the sticky bit (as /tmp), one the
// user's own group may write in and a link of root's are fine. In each case
// a child run as the other user shows whether the swap was open to them.
TEST_F(AppTest, ADataFolderAnotherUserMaySwapEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can own a folder or swap one";
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // a shared folder, as /tmp
  const testsupport::Unprivileged other = testsupport::UnprivilegedUser();
  const std::string shared = root_ + "/shared", via = root_ + "/via";
  auto give = [&](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), other.uid, other.gid), 0) << p; };
  auto mode = [](const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
  auto link = [&] { fs::create_directory_symlink(shared, via); };
  const std::string user = userName(other.uid), group = groupName(other.gid);
  auto acl = [&](const std::string& text) {
    acl_t a = ::acl_from_text(text.c_str());
    ASSERT_NE(a, nullptr) << text;
    EXPECT_EQ(::acl_set_file(shared.c_str(), ACL_TYPE_ACCESS, a), 0) << text;
    ::acl_free(a);
  };
  const std::string close = "или закройте папку " + shared + " для записи другим (chmod go-w " + shared + ")",
                    closeAcl = "или закройте папку " + shared + " для записи другим (chmod go-w " + shared +
                               "; записи ACL убирает setfacl -b " + shared + ")";
  struct {
    const char* name;
    std::function<void()> plant;  // after `shared` (0755, root's) and the data folder in it are made
    std::string base;             // LOCALAPPDATA
    std::string swapAt;           // what the other user would rename
    std::string why;              // what the refusal says; empty: the start goes on
    std::string fix;              // what it says to do beyond naming another folder
  } cases[] = {
      {"a folder others may write in", [&] { mode(shared, 0777); }, shared, shared + "/Tavrin",
       "папка " + shared + " открыта для записи другим пользователям без бита sticky (права 0777)", close},
      {"another user's folder", [&] { give(shared); }, shared, shared + "/Tavrin",
       "папка " + shared + " принадлежит другому пользователю (владелец " + user + ")", ""},
      {"another user's folder with the sticky bit", [&] { give(shared); mode(shared, 01777); }, shared,
       shared + "/Tavrin", "папка " + shared + " принадлежит другому пользователю (владелец " + user + ")", ""},
      {"a folder another group may write in",
       [&] {
         ASSERT_EQ(::lchown(shared.c_str(), 0, other.gid), 0);
         mode(shared, 0775);
       },
       shared, shared + "/Tavrin",
       "папка " + shared + " открыта для записи группе " + group +
           ", не личной группе пользователя, без бита sticky (права 0775)",
       close},
      {"an ACL entry that lets another user write",
       [&] { acl("u::rwx,u:" + std::to_string(other.uid) + ":rwx,g::r-x,m::rwx,o::r-x"); }, shared,
       shared + "/Tavrin",
       "папка " + shared + " открыта для записи пользователю " + user +
           " по списку доступа (ACL) без бита sticky (права 0775)",
       closeAcl},
      {"an ACL entry that lets another group write",
       [&] { acl("u::rwx,g::r-x,g:" + std::to_string(other.gid) + ":rwx,m::rwx,o::r-x"); }, shared,
       shared + "/Tavrin",
       "папка " + shared + " открыта для записи группе " + group +
           " по списку доступа (ACL), не личной группе пользователя, без бита sticky (права 0775)",
       closeAcl},
      {"a link on the way to a folder others may write in", [&] { mode(shared, 0777); link(); }, via,
       shared + "/Tavrin", "папка " + shared + " открыта для записи другим пользователям без бита sticky (права 0777)",
       close},
      {"another user's link on the way", [&] { link(); give(via); }, via, via,
       "ссылка " + via + " принадлежит другому пользователю (владелец " + user + ")", ""},
      {"a shared folder with the sticky bit", [&] { mode(shared, 01777); }, shared, shared + "/Tavrin", "", ""},
      {"a folder the user's own private group may write in", [&] { mode(shared, 0775); }, shared, shared + "/Tavrin",
       "", ""},
      {"an ACL entry of another user's that the mask keeps from writing",
       [&] { acl("u::rwx,u:" + std::to_string(other.uid) + ":rwx,g::r-x,m::r-x,o::r-x"); }, shared,
       shared + "/Tavrin", "", ""},
      {"a link of root's on the way", link, via, via, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {shared, via}) fs::remove_all(p);
    ASSERT_TRUE(fs::create_directory(shared));
    mode(shared, 0755);
    const std::string data = shared + "/Tavrin", shown = c.base + "/Tavrin";
    ASSERT_TRUE(fs::create_directory(data));  // the user's own, from an earlier start
    mode(data, 0700);
    c.plant();
    EXPECT_EQ(testsupport::RunUnprivileged([&] {
                const std::string aside = c.swapAt + ".victim";
                if (::rename(c.swapAt.c_str(), aside.c_str()) != 0) return 1;
                return ::rename(aside.c_str(), c.swapAt.c_str()) == 0 ? 0 : 2;
              }),
              c.why.empty() ? 1 : 0)
        << "whether the other user could swap it";
    ASSERT_TRUE(fs::is_directory(data));
    ::setenv("LOCALAPPDATA", c.base.c_str(), 1);
    std::vector<std::string> systemLog;
    base::Error e = startOnce(&systemLog);
    if (c.why.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_TRUE(fs::exists(data + "/logs/app.log"));
      continue;
    }
    EXPECT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
    EXPECT_TRUE(base::Is(e, app::ErrDataDirParent)) << (e ? e.Message() : "started");
    const std::string cause = "папку данных " + shown + " может подменить другой пользователь: " + c.why;
    const std::string text = refusal(cause, c.fix);
    EXPECT_EQ(e ? e.Message() : "started", text);
    EXPECT_EQ(systemLog, std::vector<std::string>{text});

    std::vector<std::string> env = headless();
    env[0] = "LOCALAPPDATA=" + c.base;
    expectProgramRefuses(env, text);

    EXPECT_TRUE(fs::is_empty(data)) << "written into " << data;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Tavrin"});
  }
  for (const std::string& p : {shared, via}) fs::remove_all(p);
}

// Group write in a folder on the way is safe only when no one but the user
// is in the group: a user-private group (named as the user, with no other
// member). Being the user's primary group is not enough: where users share
// one ("users"), every member could swap the data folder. The program runs
// here as a user of its own (daemon) with the shared group as its primary
// one, and as the control with its private group; a child of nobody's with
// the shared group shows whether the swap was open.
TEST_F(AppTest, AGroupOthersAreInMayNotWriteOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the program cannot run as another user";
  const passwd* pw = ::getpwnam("daemon");
  const group* shared = ::getgrnam("users");
  if (!pw || !shared || pw->pw_gid == shared->gr_gid) GTEST_SKIP() << "no user daemon or group users";
  const uid_t user = pw->pw_uid;
  const gid_t own = pw->pw_gid, users = shared->gr_gid;
  const testsupport::Unprivileged other = testsupport::UnprivilegedUser();
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string parent = root_ + "/parent", data = parent + "/Tavrin";
  struct {
    const char* name;
    gid_t primary;  // the program's group, and the parent's
    std::string why;
  } cases[] = {
      {"the user's primary group, shared with others", users,
       "папка " + parent +
           " открыта для записи группе users, не личной группе пользователя, без бита sticky (права 0775)"},
      {"the user's private group", own, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    ASSERT_TRUE(fs::create_directory(parent));
    ASSERT_TRUE(fs::create_directory(data));
    ASSERT_EQ(::chown(parent.c_str(), user, c.primary), 0);
    ASSERT_EQ(::chown(data.c_str(), user, c.primary), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    EXPECT_EQ(testsupport::RunAs(other.uid, other.gid, {users}, [&] {
                const std::string aside = data + ".victim";
                if (::rename(data.c_str(), aside.c_str()) != 0) return 1;
                return ::rename(aside.c_str(), data.c_str()) == 0 ? 0 : 2;
              }),
              c.primary == users ? 0 : 1)
        << "whether a member of the group could swap it";

    std::vector<std::string> env = headless();
    env[0] = "LOCALAPPDATA=" + parent;
    expectSwapJudged(runProgramAs(user, c.primary, env), data, c.why,
                     "или закройте папку " + parent + " для записи другим (chmod go-w " + parent + ")");
  }
  fs::remove_all(parent);
}

// A group named as the user is the user's alone only when no one else is in
// it by any record: another account may have it as its primary group (kept
// in the accounts, not in the group's list), and a second group entry with
// its number gives it to that entry's members at login. The accounts and
// groups here are the test's own, in files bound over /etc/passwd and
// /etc/group in a private mount namespace; the program runs as the user,
// and a child of the other member's shows whether the swap was open. Group
// write through the folder's mode and through an ACL entry of the group is
// refused, naming who else is in it; with no one else the start goes on,
// unless the accounts cannot be read to their end: then who else is in the
// group is not known, and the refusal says so.
TEST_F(AppTest, AGroupNamedAsTheUserIsTheUsersOnlyWithNoOneElseInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the program cannot run as another user";
  if (fs::exists("/var/run/nscd/socket") || fs::exists("/run/nscd/socket"))
    GTEST_SKIP() << "nscd answers for the accounts: the files bound over /etc/passwd and /etc/group would not be read";
  // Ids no account or group has here.
  uid_t first = 42000;
  while (::getpwuid(first) || ::getpwuid(first + 1) || ::getgrgid(first) || ::getgrgid(first + 1)) first += 2;
  const uid_t user = first, other = first + 1;
  const gid_t own = first;
  const std::string passwdFile = root_ + "/passwd", groupFile = root_ + "/group";
  const std::string accounts = readAll("/etc/passwd"), groups = readAll("/etc/group");
  auto line = [](const std::string& name, id_t uid, id_t gid) {
    return name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/nonexistent:/usr/sbin/nologin\n";
  };
  const std::string theUser = line("tavrinu", user, own), ownGroup = "tavrinu:x:" + std::to_string(own) + ":\n",
                    nobody = userName(testsupport::UnprivilegedUser().uid);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string parent = root_ + "/parent", data = parent + "/Tavrin";
  const std::string close = "или закройте папку " + parent + " для записи другим (chmod go-w " + parent + ")",
                    closeAcl = "или закройте папку " + parent + " для записи другим (chmod go-w " + parent +
                               "; записи ACL убирает setfacl -b " + parent + ")";
  const std::string acl = "u::rwx,g::r-x,g:" + std::to_string(own) + ":rwx,m::rwx,o::r-x";
  struct {
    const char* name;
    std::string moreAccounts, moreGroups;
    bool byAcl;        // the group may write by an ACL entry (else by the mode, the folder the user's)
    uid_t swapper;     // the one in the group besides the user (else one who is not)
    bool inGroup;      // whether there is one
    std::string why;   // empty: the start goes on
    std::string fix;
  } cases[] = {
      {"the user's private group", "", "", false, testsupport::UnprivilegedUser().uid, false, "", ""},
      {"another account with the user's group as its primary one", line("tavrino", other, own), "", false, other, true,
       "папка " + parent + " открыта для записи группе tavrinu, не личной группе пользователя (в ней также tavrino), "
       "без бита sticky (права 0775)",
       close},
      {"a second group with the user's group's number", "",
       "tavrint:x:" + std::to_string(own) + ":" + nobody + "\n", false, testsupport::UnprivilegedUser().uid, true,
       "папка " + parent + " открыта для записи группе tavrinu, не личной группе пользователя (в ней также группа "
       "tavrint, " + nobody + "), без бита sticky (права 0775)",
       close},
      {"an ACL entry of the user's group, another account's primary one", line("tavrino", other, own), "", true, other,
       true,
       "папка " + parent + " открыта для записи группе tavrinu по списку доступа (ACL), не личной группе пользователя "
       "(в ней также tavrino), без бита sticky (права 0775)",
       closeAcl},
      {"an ACL entry of the user's private group", "", "", true, testsupport::UnprivilegedUser().uid, false, "", ""},
      // Past the longest entry read (16 MiB), the accounts are not read to their end.
      {"accounts that cannot be read to their end",
       "tavrinl:x:" + std::to_string(other) + ":" + std::to_string(other) + ":" + std::string(17 << 20, 'l') +
           ":/:/usr/sbin/nologin\n",
       "", false, testsupport::UnprivilegedUser().uid, false,
       "папка " + parent + " открыта для записи группе tavrinu, не личной группе пользователя (кто ещё в ней, не "
       "узнать: getpwent: " + base::Errno(ERANGE).Message() + "), без бита sticky (права 0775)",
       close},
  };
  testsupport::WriteFile(passwdFile, accounts);
  testsupport::WriteFile(groupFile, groups);
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver("/etc/passwd", passwdFile), 0);
    ASSERT_EQ(testsupport::MountOver("/etc/group", groupFile), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Written in place: the bound files are these.
      testsupport::WriteFile(passwdFile, accounts + theUser + c.moreAccounts);
      testsupport::WriteFile(groupFile, groups + ownGroup + c.moreGroups);
      const passwd* pw = ::getpwuid(user);
      ASSERT_TRUE(pw != nullptr && pw->pw_name == std::string("tavrinu")) << "the bound files are not read";
      fs::remove_all(parent);
      ASSERT_TRUE(fs::create_directory(parent));
      ASSERT_TRUE(fs::create_directory(data));
      ASSERT_EQ(::chown(data.c_str(), user, own), 0);
      ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
      if (c.byAcl) {
        ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);  // root's
        acl_t a = ::acl_from_text(acl.c_str());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(::acl_set_file(parent.c_str(), ACL_TYPE_ACCESS, a), 0);
        ::acl_free(a);
      } else {
        ASSERT_EQ(::chown(parent.c_str(), user, own), 0);
        ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
      }
      // One in the group has it at login, as the group of their account or of the second entry.
      EXPECT_EQ(testsupport::RunAs(c.swapper, c.inGroup ? own : testsupport::UnprivilegedUser().gid, {}, [&] {
                  const std::string aside = data + ".victim";
                  if (::rename(data.c_str(), aside.c_str()) != 0) return 1;
                  return ::rename(aside.c_str(), data.c_str()) == 0 ? 0 : 2;
                }),
                c.inGroup ? 0 : 1)
          << "whether one in the group could swap it";

      std::vector<std::string> env = headless();
      env[0] = "LOCALAPPDATA=" + parent;
      expectSwapJudged(runProgramAs(user, own, env), data, c.why, c.fix);
    }
    fs::remove_all(parent);
  });
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
}

// Lists of accounts or groups that leave out the user's own (a source that
// answers lookups but lists nothing, as a directory service may be set to)
// leave out whoever else it holds with the user's group: a group named as
// the user is not taken for private from them. The group is the one this
// runs in, where it is named as the user (root's is).
TEST_F(AppTest, AGroupIsNotTakenForPrivateFromListsThatLeaveOutTheUser) {
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = pw ? ::getgrgid(pw->pw_gid) : nullptr;
  if (!gr || std::string(gr->gr_name) != pw->pw_name)
    GTEST_SKIP() << "the group of the user running the tests is not named as the user";
  const std::string user = pw->pw_name, d = dataDir();
  {  // unset, the lists are the system's, the user's own account in them
    passwd entry, *got = nullptr;
    std::vector<char> buf(1 << 16);
    bool listed = false;
    ::setpwent();
    while (::getpwent_r(&entry, buf.data(), buf.size(), &got) == 0 && got) listed = listed || got->pw_uid == ::geteuid();
    ::endpwent();
    ASSERT_TRUE(listed);
  }
  ASSERT_EQ(::chown(root_.c_str(), ::geteuid(), pw->pw_gid), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0775), 0);
  struct {
    Unlisted which;
    std::string ru, en;
  } cases[] = {
      {Unlisted::Accounts, "в перечне учётных записей нет " + user, "the list of accounts lacks " + user},
      {Unlisted::Groups, "в перечне групп нет группы " + user, "the list of groups lacks the group " + user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    unlisted = c.which;
    base::Error e = startOnce();
    unlisted = Unlisted::None;
    EXPECT_EQ(e.Message(),
              refusal("папку данных " + d + " может подменить другой пользователь: папка " + root_ +
                          " открыта для записи группе " + user + ", не личной группе пользователя (кто ещё в ней, не "
                          "узнать: " + c.ru + "), без бита sticky (права 0775)",
                      "или закройте папку " + root_ + " для записи другим (chmod go-w " + root_ + ")"));
    const app::DataDirRefusal* r = base::As<app::DataDirRefusal>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->cause().en.find("(who else is in it cannot be learned: " + c.en + "), without the sticky bit"),
              std::string::npos)
        << r->cause().en;
    EXPECT_FALSE(fs::exists(d));
  }
}

// The test build another user runs from the temporary folder is theirs to
// run, never to write in, however loose the mode it was built with: else
// they could change what the tests then run, root's own runs among them.
TEST_F(AppTest, TheProgramForOthersCannotBeWrittenByThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the test's child is the program's owner";
  const std::string program = root_ + "/program";
  testsupport::WriteFile(program, "#!/bin/sh\n");
  for (mode_t mode : {0755, 0775, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(program.c_str(), mode), 0);
    testsupport::ProgramForOthers p(program);
    ASSERT_EQ(p.error(), "");
    EXPECT_EQ(testsupport::RunUnprivileged([&] {
                if (::access(p.path().c_str(), R_OK | X_OK) != 0) return 1;
                const int fd = ::open(p.path().c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                return fd >= 0 ? 2 : 0;
              }),
              0)
        << "1: it cannot run it, 2: it can write in it";
  }
}

// A relative HOME is as good as none, as a relative LOCALAPPDATA or
// XDG_DATA_HOME: the data folder would be made below whatever the working
// folder is (here one others may write in), where another user could swap
// it. The start ends before anything is made; a relative data folder given
// to the walk is refused as such.
TEST_F(AppTest, ARelativeHomeIsNone) {
  const std::string work = root_ + "/work";
  ASSERT_TRUE(fs::create_directory(work));
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  const fs::path was = fs::current_path();
  fs::current_path(work);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "home", 1);
  base::Error e = startOnce();
  int fd = -1;
  struct stat st;
  base::Error relative = app::openDataDir("home/.local/share/Tavrin", &fd, &st);
  fs::current_path(was);
  EXPECT_TRUE(base::Is(e, settings::ErrNoLocalData)) << (e ? e.Message() : "started");
  EXPECT_EQ(e.Message(), "каталог локальных данных: не задан полным путём ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME");
  EXPECT_TRUE(base::Is(relative, app::ErrDataDirRelative)) << relative.Message();
  EXPECT_TRUE(base::Is(relative, app::ErrDataDirRefused)) << relative.Message();
  EXPECT_EQ(relative.Message(),
            "запуск отменён: папка данных home/.local/share/Tavrin задана не полным путём; задайте в XDG_DATA_HOME "
            "полным путём папку, писать в которую может только этот пользователь");
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(fs::is_empty(work)) << "made below the working folder";
}

// More than 40 links on the way, or links in a loop, end the start as such
// (the system's own ELOOP), not as a folder that cannot be made.
TEST_F(AppTest, ALoopOfLinksOnTheWayEndsTheStart) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  fs::create_directory_symlink(b, a);
  fs::create_directory_symlink(a, b);
  ::setenv("LOCALAPPDATA", a.c_str(), 1);
  platform::shell::FakeNotice shown;
  base::Error e = startOnce(nullptr, &shown);
  EXPECT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
  EXPECT_EQ(base::ErrnoOf(e), ELOOP) << (e ? e.Message() : "started");
  const std::string cause =
      "путь к папке данных " + a + "/Tavrin не пройти: на нём больше 40 ссылок или ссылки по кругу (" + a + ")";
  EXPECT_EQ(e.Message(), refusal(cause, "или уберите лишние ссылки на пути"));
  EXPECT_EQ(shown.Shown(), notice(cause, "или уберите лишние ссылки на пути"));
}

// A refused start tells its reason on standard error and in the system log
// before its window is shown (the window waits for the user, and the process
// may end meanwhile). The window is in the desktop's language as the
// environment gives it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), by the page's
// rule; standard error and the system log keep the log's language.
TEST_F(AppTest, ARefusalIsToldBeforeItsWindowInTheDesktopsLanguage) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  fs::create_directory_symlink(b, a);
  fs::create_directory_symlink(a, b);
  ::setenv("LOCALAPPDATA", a.c_str(), 1);
  const std::string cause =
      "путь к папке данных " + a + "/Tavrin не пройти: на нём больше 40 ссылок или ссылки по кругу (" + a + ")";
  const std::string text = refusal(cause, "или уберите лишние ссылки на пути");
  const auto ru = notice(cause, "или уберите лишние ссылки на пути");
  const std::vector<std::pair<std::string, std::string>> en{
      {"Tavrin start cancelled",
       "Reason: the way to the data folder " + a + "/Tavrin cannot be followed: it has more than 40 links or links in "
       "a loop (" + a + ").\n\nWhat to do: set LOCALAPPDATA to the full path of a folder only this user can write "
       "in, or remove the extra links on the way."}};

  // Keeps, besides what it shows, what standard error and the system log
  // held at that moment.
  struct Watching : platform::shell::FakeNotice {
    std::string errPath, errThen;
    const std::vector<std::string>* systemLog = nullptr;
    std::vector<std::string> systemLogThen;
    bool Show(const std::string& headline, const std::string& body, const std::string& button) override {
      errThen = readAll(errPath);
      systemLogThen = *systemLog;
      return FakeNotice::Show(headline, body, button);
    }
  };
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    bool english;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "ru_RU.UTF-8"}}, false},
      {{{"LANG", "be_BY.UTF-8"}}, false},
      {{}, true},  // none: the C locale
      {{{"LANG", "C.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":uk_UA:en"}}, false},  // its first entry
      {{{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "de:ru"}}, true},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, true},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "kk_KZ.UTF-8"}}, false},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, true},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [n, v] : c.env) env += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(env);
    desktopLanguage(c.env);
    std::vector<std::string> systemLog;
    Watching shown;
    shown.errPath = root_ + "/stderr";
    shown.systemLog = &systemLog;
    // Standard error into a file while the start runs.
    const int err = ::open(shown.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(err, 2), 2);
    base::Error e = startOnce(&systemLog, &shown);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(err);
    EXPECT_EQ(e ? e.Message() : "started", text);
    EXPECT_EQ(shown.errThen, "tavrin: " + text + "\n");
    EXPECT_EQ(shown.systemLogThen, std::vector<std::string>{text});
    EXPECT_EQ(readAll(shown.errPath), "tavrin: " + text + "\n");  // once
    EXPECT_EQ(shown.Shown(), c.english ? en : ru);
  }
}

// The window's language follows gettext's rule for LANGUAGE: it counts not
// under the C locale (none of LC_ALL, LC_MESSAGES and LANG set, or the first
// one set "C" or "POSIX"), so such a desktop gets what the C locale gives;
// C.UTF-8 is no C locale there. The window's one button says its word in
// the window's language, whatever the toolkit's own would say.
TEST_F(AppTest, TheRefusalsWindowIsInOneLanguageButtonAndAll) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  fs::create_directory_symlink(b, a);
  fs::create_directory_symlink(a, b);
  ::setenv("LOCALAPPDATA", a.c_str(), 1);
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    bool english;
  } cases[] = {
      {{{"LANGUAGE", "ru"}, {"LANG", "C"}}, true},
      {{{"LANGUAGE", "ru"}}, true},  // none: the C locale
      {{{"LANGUAGE", "ru_RU"}, {"LC_ALL", "POSIX"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "uk"}, {"LC_MESSAGES", "C"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "ru"}, {"LANG", "C.UTF-8"}}, false},
      {{{"LANGUAGE", "en_US:ru"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "ru_RU.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}}, true},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [n, v] : c.env) env += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(env);
    desktopLanguage(c.env);
    platform::shell::FakeNotice shown;
    base::Error e = startOnce(nullptr, &shown);
    ASSERT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
    ASSERT_EQ(shown.Shown().size(), 1u);
    EXPECT_EQ(shown.Shown()[0].first, c.english ? "Tavrin start cancelled" : "Запуск Tavrin отменён");
    EXPECT_TRUE(shown.Shown()[0].second.starts_with(c.english ? "Reason: the way" : "Причина: путь"))
        << shown.Shown()[0].second;
    EXPECT_EQ(shown.Buttons(), std::vector<std::string>{c.english ? "Close" : "Закрыть"});
  }
}

// Until the log is open nothing the start writes is read where it runs from
// the desktop's menu: every error that ends it there is told as a refused
// start is, in the system log, on standard error (once) and in a window in
// the desktop's language that says what failed and gives the error: no
// data folder given, a data folder that cannot be made, the single-instance
// lock that cannot be had, a log that cannot be opened.
TEST_F(AppTest, EveryErrorBeforeTheLogIsToldAsARefusalIs) {
  const std::string d = dataDir(), plain = root_ + "/plain";
  struct {
    const char* name;
    std::function<void(std::vector<std::string>*)> plant;  // and the program's environment
    std::string ru, en;  // what failed
    std::string err;     // how the error begins
  } cases[] = {
      {"no data folder",
       [](std::vector<std::string>* env) {
         for (const char* n : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) ::unsetenv(n);
         env->erase(env->begin());
       },
       "папка данных не задана", "the data folder is not set",
       "каталог локальных данных: не задан полным путём ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME"},
      {"a file of the user's on the way",
       [&](std::vector<std::string>* env) {
         testsupport::WriteFile(plain, "x");
         ::setenv("LOCALAPPDATA", plain.c_str(), 1);
         (*env)[0] = "LOCALAPPDATA=" + plain;
       },
       "папку данных " + plain + "/Tavrin не подготовить", "the data folder " + plain + "/Tavrin could not be made ready",
       "каталог журнала: mkdir " + plain + ": not a directory"},
      {"a folder at the lock", [&](std::vector<std::string>*) { fs::create_directories(d + "/instance.lock"); },
       "Tavrin не запустить единственным экземпляром для папки данных " + d,
       "Tavrin could not be started as the one instance for the data folder " + d, app::ErrNoLock.Message() + ": "},
      {"a folder where the log goes", [&](std::vector<std::string>*) { fs::create_directories(d + "/logs/app.log"); },
       "журнал в папке данных " + d + " не открыть", "the log in the data folder " + d + " could not be opened",
       "журнал: open " + d + "/logs/app.log: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = headless();
    c.plant(&env);
    std::string message;
    for (const bool english : {false, true}) {
      desktopLanguage({{"LANG", english ? "en_US.UTF-8" : "ru_RU.UTF-8"}});
      std::vector<std::string> systemLog;
      platform::shell::FakeNotice shown;
      base::Error e = startOnce(&systemLog, &shown);
      ASSERT_TRUE(e) << "started";
      message = e.Message();
      EXPECT_TRUE(message.starts_with(c.err)) << message;
      EXPECT_EQ(systemLog, std::vector<std::string>{message});
      const std::pair<std::string, std::string> window =
          english ? std::pair<std::string, std::string>{"Tavrin start cancelled",
                                                        "Reason: " + c.en + ".\n\nDetails: " + message + "."}
                  : std::pair<std::string, std::string>{"Запуск Tavrin отменён",
                                                        "Причина: " + c.ru + ".\n\nПодробности: " + message + "."};
      EXPECT_EQ(shown.Shown(), (std::vector<std::pair<std::string, std::string>>{window}));
      EXPECT_EQ(shown.Buttons(), std::vector<std::string>{english ? "Close" : "Закрыть"});
    }
    // The program says it once.
    Result r = runProgram({}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin: " + message + "\n");
    fs::remove_all(d);
    fs::remove_all(plain);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
}

// Another user's log folder that cannot be set aside (here a mount point,
// which no rename moves) ends the start before the log is open: told as a
// refused start is, with nothing written into their folder.
TEST_F(AppTest, AnotherUsersLogFolderThatStaysIsToldAsARefusalIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the folder, nor a mount be had";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), logs = d + "/logs";
  fs::create_directory(d);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);  // as an old data folder was
  ASSERT_EQ(testsupport::RunUnprivileged(
                [&] { return ::mkdir(logs.c_str(), 0777) == 0 && ::chmod(logs.c_str(), 0777) == 0 ? 0 : 1; }),
            0);
  std::vector<std::string> systemLog;
  platform::shell::FakeNotice shown;
  base::Error e;
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(logs, logs), 0);
    e = startOnce(&systemLog, &shown);
  });
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
  ASSERT_TRUE(e) << "started";
  EXPECT_TRUE(e.Message().starts_with("каталог журнала: " + logs + ": ")) << e.Message();
  EXPECT_TRUE(base::Is(e, base::ErrNotOwn)) << e.Message();
  EXPECT_EQ(systemLog, std::vector<std::string>{e.Message()});
  EXPECT_EQ(shown.Shown(), (std::vector<std::pair<std::string, std::string>>{
                               {"Запуск Tavrin отменён", "Причина: журнал в папке данных " + d +
                                                             " не открыть.\n\nПодробности: " + e.Message() + "."}}));
  EXPECT_TRUE(fs::is_empty(logs)) << "written into their folder";
}

// Another user's file or named pipe at the name of a folder on the way to
// the data folder (in a shared folder, as /tmp) lets them swap it as a
// folder of theirs there does: they may put a folder in its place at any
// time. The start is refused naming them; a file of the user's own there is
// a folder that cannot be made, as before.
TEST_F(AppTest, AnotherUsersFileOnTheWayIsRefusedAsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the file";
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // a shared folder, as /tmp
  const std::string x = root_ + "/x", local = x + "/share", data = local + "/Tavrin";
  const std::string owner = userName(testsupport::UnprivilegedUser().uid);
  struct {
    const char* name;
    std::function<int()> plant;  // as the other user
    std::string ru, en;
  } cases[] = {
      {"another user's file",
       [&] {
         const int fd = ::open(x.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
       },
       "файл", "the file"},
      {"another user's named pipe", [&] { return ::mkfifo(x.c_str(), 0644) == 0 ? 0 : 1; }, "именованный канал",
       "the named pipe"},
  };
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  std::vector<std::string> env = headless();
  env[0] = "LOCALAPPDATA=" + local;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(testsupport::RunUnprivileged(c.plant), 0);
    std::vector<std::string> systemLog;
    platform::shell::FakeNotice shown;
    base::Error e = startOnce(&systemLog, &shown);
    const std::string cause = "папку данных " + data + " может подменить другой пользователь: " + c.ru + " " + x +
                              " принадлежит другому пользователю (владелец " + owner + ")";
    EXPECT_TRUE(base::Is(e, app::ErrDataDirParent)) << (e ? e.Message() : "started");
    EXPECT_EQ(e.Message(), refusal(cause));
    EXPECT_EQ(systemLog, std::vector<std::string>{e.Message()});
    EXPECT_EQ(shown.Shown(), notice(cause));
    const app::DataDirRefusal* r = base::As<app::DataDirRefusal>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause().en, "another user can swap the data folder " + data + ": " + c.en + " " + x +
                                 " belongs to another user (owner " + owner + ")");
    expectProgramRefuses(env, e.Message());
    struct stat st;
    ASSERT_EQ(::lstat(x.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::UnprivilegedUser().uid);
    fs::remove(x);
  }
  // The user's own file: no one else may put a folder in its place.
  testsupport::WriteFile(x, "");
  base::Error e = startOnce();
  EXPECT_FALSE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
  EXPECT_EQ(e ? e.Message() : "started", "каталог журнала: mkdir " + x + ": not a directory");
}

// Another user's entry at any of the database's names (left while the data
// folder was open to all) would keep the library unavailable at every start,
// the database refusing it, or be read into the user's records: theirs go
// aside. Beside the user's own database only theirs go, and the user's own
// database and files stay; where the database itself is theirs, the user's
// files beside it go with it (the user's write-ahead log is not replayed
// onto a new database, nor left behind without its own), the log says a new
// database is made, and the new one opens. The user's own, all of them, stay
// where they are.
TEST_F(AppTest, AnotherUsersDatabaseFilesGoAsideTogether) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can leave a file";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir();
  struct {
    const char* name;
    std::vector<std::string> theirs, own;
    bool link;  // theirs are links (to a file of theirs)
  } cases[] = {
      {"their database", {"app.db"}, {}, false},
      {"their write-ahead log beside the user's database", {"app.db-wal"}, {"app.db"}, false},
      {"their journal and shared memory beside the user's database and log",
       {"app.db-journal", "app.db-shm"}, {"app.db", "app.db-wal"}, false},
      {"their link at the database, beside the user's log", {"app.db"}, {"app.db-wal"}, true},
      {"the user's own, all of them", {}, {"app.db", "app.db-wal"}, false},
  };
  const std::string theirMsg = "папка данных: чужой файл базы отложен, будет создана новая база",
                    ownMsg = "папка данных: файл базы отложен вместе с чужими, будет создана новая база",
                    keptMsg = "папка данных: чужой файл при базе отложен, база остаётся прежней";
  // Where the log says the database's file `name` went ("" not said).
  auto wentTo = [&](const std::string& log, const std::string& msg, const std::string& name) -> std::string {
    const std::string why = " why=\"" + d + "/" + name + ": ";
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      const std::string lead = "msg=\"" + msg + "\" path=";
      const size_t path = line.find(lead), w = line.find(why);
      if (path == std::string::npos || w == std::string::npos || w < path + lead.size()) continue;
      std::string to = line.substr(path + lead.size(), w - path - lead.size());
      if (to.size() >= 2 && to.front() == '"') to = to.substr(1, to.size() - 2);
      return to;
    }
    return "";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d);
    ASSERT_TRUE(fs::create_directory(d));
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);  // as an old data folder was
    for (const std::string& name : c.own) testsupport::WriteFile(d + "/" + name, "");
    ASSERT_EQ(testsupport::RunUnprivileged([&] {
                for (const std::string& name : c.theirs) {
                  const std::string path = d + "/" + name;
                  if (c.link) {
                    if (::symlink((root_ + "/their-" + name).c_str(), path.c_str()) != 0) return 1;
                    continue;
                  }
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                  if (fd < 0 || ::fchmod(fd, 0666) != 0 || base::WriteAll(fd, "theirs") != 0) return 2;
                  ::close(fd);
                }
                return 0;
              }),
              0);
    std::map<std::string, ino_t> before;
    for (const auto* names : {&c.theirs, &c.own})
      for (const std::string& name : *names) {
        struct stat st;
        ASSERT_EQ(::lstat((d + "/" + name).c_str(), &st), 0) << name;
        before[name] = st.st_ino;
      }

    base::Error e = startOnce();
    ASSERT_FALSE(e) << e.Message();
    const std::string log = readAll(logFile());
    EXPECT_EQ(log.find("локальная база не открылась"), std::string::npos) << log;
    // Where the database is the user's own, it stays with its own files,
    // and only theirs go; where it is theirs, all of it goes.
    const bool theirDatabase = std::find(c.theirs.begin(), c.theirs.end(), "app.db") != c.theirs.end();
    for (const auto& [name, ino] : before) {
      SCOPED_TRACE(name);
      const bool theirs = std::find(c.theirs.begin(), c.theirs.end(), name) != c.theirs.end();
      const std::string to = wentTo(log, theirs ? (theirDatabase ? theirMsg : keptMsg) : ownMsg, name);
      if (!theirs && !theirDatabase) {  // the user's own beside the user's own database stays (SQLite ends its log)
        EXPECT_EQ(to, "") << log;
        continue;
      }
      ASSERT_NE(to, "") << log;
      struct stat st;
      ASSERT_EQ(::lstat(to.c_str(), &st), 0) << to;
      EXPECT_EQ(st.st_ino, ino) << to << " is not what stood at " << name;
    }
    if (c.theirs.empty()) {
      EXPECT_EQ(log.find("файл базы отложен"), std::string::npos) << log;
    }
    // What the library uses now is the user's own.
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm", "app.db-journal"}) {
      struct stat st;
      if (::lstat((d + "/" + name).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_uid, ::geteuid()) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    // The database the library opens is there (the user's own kept, under a
    // new inode of the renewal after the folder was open to all, or a new one).
    struct stat db;
    ASSERT_EQ(::lstat((d + "/app.db").c_str(), &db), 0);
    if (!theirDatabase) {
      // The user's own stays, taken back as a new inode of its own (the
      // data folder was open), not made anew.
      EXPECT_EQ(log.find("будет создана новая база"), std::string::npos) << log;
    }
  }
}

// Where the account or group lists cannot be read, who else is in a group
// cannot be learned: the refusal of a folder that group may write in says
// so, and why (the lookups answer only that nothing was found). The user
// (an account of the test's own, in passwd and group files bound over
// /etc) runs the program; the list it cannot read is closed to it.
TEST_F(AppTest, AListThatCannotBeReadIsWhyWhoElseIsInTheGroupIsNotKnown) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the program cannot run as another user";
  if (fs::exists("/var/run/nscd/socket") || fs::exists("/run/nscd/socket"))
    GTEST_SKIP() << "nscd answers for the accounts: the files bound over /etc/passwd and /etc/group would not be read";
  uid_t first = 42000;
  while (::getpwuid(first) || ::getgrgid(first)) first += 2;
  const uid_t user = first;
  const gid_t own = first;
  const std::string id = std::to_string(first);
  const std::string passwdFile = root_ + "/passwd", groupFile = root_ + "/group";
  testsupport::WriteFile(passwdFile, readAll("/etc/passwd") + "tavrinu:x:" + id + ":" + id +
                                         "::/nonexistent:/usr/sbin/nologin\n");
  testsupport::WriteFile(groupFile, readAll("/etc/group") + "tavrinu:x:" + id + ":\n");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string parent = root_ + "/parent", data = parent + "/Tavrin";
  const std::string close = "или закройте папку " + parent + " для записи другим (chmod go-w " + parent + ")";
  struct {
    const char* name;
    std::string closed;  // the list the user cannot read
    std::string why;
  } cases[] = {
      {"the accounts", passwdFile,
       "папка " + parent + " открыта для записи группе tavrinu, не личной группе пользователя (кто ещё в ней, не "
       "узнать: учётная запись " + id + " не найдена; /etc/passwd не прочитать: open /etc/passwd: permission denied), "
       "без бита sticky (права 0775)"},
      {"the groups", groupFile,
       "папка " + parent + " открыта для записи группе " + id + ", не личной группе пользователя (кто ещё в ней, не "
       "узнать: группа " + id + " не найдена; /etc/group не прочитать: open /etc/group: permission denied), без бита "
       "sticky (права 0775)"},
  };
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver("/etc/passwd", passwdFile), 0);
    ASSERT_EQ(testsupport::MountOver("/etc/group", groupFile), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const std::string& f : {passwdFile, groupFile}) ASSERT_EQ(::chmod(f.c_str(), f == c.closed ? 0600 : 0644), 0);
      fs::remove_all(parent);
      ASSERT_TRUE(fs::create_directory(parent));
      ASSERT_TRUE(fs::create_directory(data));
      for (const std::string& f : {parent, data}) ASSERT_EQ(::chown(f.c_str(), user, own), 0);
      ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
      ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
      EXPECT_EQ(testsupport::RunAs(user, own, {}, [&] { return ::access(c.closed.c_str(), R_OK) == 0 ? 1 : 0; }), 0)
          << "the user can read the list";
      std::vector<std::string> env = headless();
      env[0] = "LOCALAPPDATA=" + parent;
      expectSwapJudged(runProgramAs(user, own, env), data, c.why, close);
    }
    fs::remove_all(parent);
  });
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
}

// A data folder that is gone again at every look, however often the walk
// makes it anew, ends the start naming it once the walk runs out of looks,
// not as a folder that cannot be made; nothing stays behind.
TEST_F(AppTest, ADataFolderThatKeepsChangingEndsTheStart) {
  const std::string data = dataDir();
  int looks = 0;
  int fd = -1;
  struct stat st;
  base::Error e = app::openDataDir(data, &fd, &st, [&] {
    ++looks;
    EXPECT_EQ(::rmdir(data.c_str()), 0);  // between the look and the open
  });
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "opened");
  EXPECT_EQ(e ? e.Message() : "opened",
            refusal("путь к папке данных " + data + " не пройти: " + data + " всё время меняется (попыток: " +
                    std::to_string(app::kMissingTries) + ")"));
  EXPECT_GE(looks, app::kMissingTries / 2);  // each look but the first removed it
  EXPECT_FALSE(fs::exists(data));
}

// A missing folder on the way is made where it was looked for, by
// descriptor, and judged as it then stands: in a shared folder with the
// sticky bit (as /tmp) another user who keeps making that folder (open to
// all) and removing it again never gets the data folder made inside theirs,
// over many starts; a start that meets their folder is refused for it.
TEST_F(AppTest, AMissingFolderOnTheWayIsNotTakenFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the folder";
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
  const std::string missing = root_ + "/missing", data = missing + "/Tavrin";
  const testsupport::Unprivileged other = testsupport::UnprivilegedUser();
  const pid_t racer = testsupport::StartAs(other.uid, other.gid, {}, [&] {
    for (;;) {
      if (::mkdir(missing.c_str(), 0777) == 0) ::chmod(missing.c_str(), 0777);
      ::rmdir(missing.c_str());
    }
    return 0;
  });
  ASSERT_GT(racer, 0);
  const std::string theirs = "папку данных " + data + " может подменить другой пользователь: папка " + missing +
                             " принадлежит другому пользователю (владелец " + userName(other.uid) + ")";
  // A walk that met their folder coming and going at every look ends naming it.
  const std::string changing = "путь к папке данных " + data + " не пройти: " + missing +
                               " всё время меняется (попыток: " + std::to_string(app::kMissingTries) + ")";
  int started = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    int fd = -1;
    struct stat st;
    base::Error e = app::openDataDir(data, &fd, &st);
    if (e && e.Message() == refusal(changing)) {
      ++refused;
      continue;
    }
    if (e) {
      ++refused;
      EXPECT_TRUE(base::Is(e, app::ErrDataDirParent)) << e.Message();
      EXPECT_EQ(e.Message(), refusal(theirs));
      continue;
    }
    ++started;
    struct stat up;
    EXPECT_EQ(::fstatat(fd, "..", &up, 0), 0);
    EXPECT_EQ(up.st_uid, ::geteuid()) << "the data folder was made in another user's folder";
    ::close(fd);
    EXPECT_EQ(::rmdir(data.c_str()), 0);
    EXPECT_EQ(::rmdir(missing.c_str()), 0);
  }
  ::kill(racer, SIGKILL);
  EXPECT_EQ(testsupport::WaitRun(racer), -1);
  EXPECT_GT(started, 0);
  std::printf("%d starts went on, %d were refused\n", started, refused);
}

// Folders of the user's own in the data folder from a looser time: the web
// view's profile, which others could write in and where another user left a
// link to a folder of theirs, is narrowed and kept with the page's data, and
// only their link is set aside (said in the log); the log folder, which
// others could only read, is narrowed and kept.
TEST_F(AppTest, TheUsersOwnLooseFoldersAreSetAsideOrNarrowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), theirs = root_ + "/theirs", planted = d + "/webview/Local Storage";
  const std::string storage = d + "/webview/data/localstorage/tavrin_app_0.localstorage";
  for (const auto& [folder, mode] : {std::pair{d, 0755}, std::pair{d + "/webview", 0777}, std::pair{d + "/logs", 0755}}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  }
  ASSERT_TRUE(fs::create_directories(d + "/webview/data/localstorage"));
  ASSERT_FALSE(base::WriteFileAtomic(storage, "storage"));
  ASSERT_FALSE(base::WriteFileAtomic(logFile(), "earlier\n"));
  fs::create_directory(theirs);
  ASSERT_TRUE(testsupport::GiveToUnprivileged(theirs));
  ASSERT_EQ(testsupport::RunUnprivileged([&] { return ::symlink(theirs.c_str(), planted.c_str()) == 0 ? 0 : 1; }), 0);

  base::Error e = startOnce();
  ASSERT_FALSE(e) << e.Message();

  const std::string log = readAll(logFile());
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;
  EXPECT_NE(log.find("level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=\"" + d +
                     "/webview.bad/Local Storage\" why=\"" + planted + ": " + base::ErrNotOwn.Message() +
                     " (владелец " + std::to_string(testsupport::UnprivilegedUser().uid) + ")\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"папка данных: папки профиля веб-вида закрыты для записи другим\" count=1 path=" + d +
                     "/webview\n"),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(::lstat((d + "/webview.bad/Local Storage").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::lstat(planted.c_str(), &st), -1);
  EXPECT_EQ(readAll(storage), "storage");
  for (const std::string& own : {d + "/webview", d + "/logs"}) {
    ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_uid, ::geteuid()) << own;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << own;
  }
  EXPECT_TRUE(fs::is_empty(theirs));
}

// Below the web view's profile, which the web view follows wherever it
// leads, what another user could have written there from a looser time is
// set aside narrowly (said in the log, to the same place below
// "webview.bad", an earlier one of which gives way, said too), and the
// page's data stay: an entry of theirs deep in the page's storage, their
// link where the network cache goes in a cache folder others may write in,
// a link of the user's own (the web view makes none; not called theirs),
// and a folder deeper than the look goes. Anything wrong in the network
// cache, and more entries there than the look goes through, set the
// network cache aside whole, never more. The web view's folders as any
// umask leaves them (000, 002, 022, 077) are narrowed in place where others
// may write in them; a profile as the web view keeps it (hard-linked cache
// blobs) stays.
TEST_F(AppTest, WhatAnotherUserCouldHaveWrittenBelowTheWebViewsProfileSetsItAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), w = d + "/webview", theirs = root_ + "/theirs";
  const std::string cache = w + "/cache", netCache = w + "/" + app::kNetworkCache,
                    records = netCache + "/Version 17/Records/p/Resource";
  // The page's data as the web view keeps them (local storage, IndexedDB, per-origin storage).
  const std::string origin = w + "/data/storage/ZH/ZH",
                    localStorage = w + "/data/localstorage/tavrin_app_0.localstorage",
                    indexedDB = w + "/data/databases/indexeddb/v1/tavrin_app_0/BA9C/IndexedDB.sqlite3";
  const std::string open = "папка данных: открытая другим папка отложена, вместо неё будет новая",
                    foreign = "папка данных: чужое отложено, вместо него будет новое",
                    ownLink = "папка данных: ссылка отложена, веб-вид их не делает",
                    unseen = "папка данных: не просмотренная до конца папка отложена, вместо неё будет новая";
  const std::string uid = std::to_string(testsupport::UnprivilegedUser().uid);
  // As the other user, in a folder that is open to them only meanwhile.
  auto asOther = [&](const std::string& folder, const std::function<bool()>& f) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(testsupport::RunUnprivileged([&] { return f() ? 0 : 1; }), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  };
  std::string deep = "data";
  for (int level = 2; level <= app::kMaxProfileDepth; level++) deep += "/d";
  // The profile's folders as the web view makes them under a umask.
  auto folders = [&](mode_t mode) {
    for (const auto& entry : fs::recursive_directory_iterator(w)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), mode), 0);
      }
    }
  };
  // Names of files below the profile another user made while they could
  // write in them, in a folder of theirs.
  const std::string links = root_ + "/links";
  struct {
    const char* name;
    std::function<void()> plant;
    std::string msg, moved, why;  // empty msg: nothing is set aside; moved: below the profile
  } cases[] = {
      {"their file deep in the page's storage",
       [&] { asOther(origin, [&] { return !base::WriteFileAtomic(origin + "/theirs", "x"); }); }, foreign,
       "data/storage/ZH/ZH/theirs", origin + "/theirs: " + base::ErrNotOwn.Message() + " (владелец " + uid + ")"},
      {"their link where the network cache goes, in a cache folder others may write in",
       [&] {
         fs::remove_all(netCache);
         ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
         EXPECT_EQ(testsupport::RunUnprivileged([&] { return ::symlink(theirs.c_str(), netCache.c_str()) == 0 ? 0 : 1; }),
                   0);
       },
       foreign, app::kNetworkCache, netCache + ": " + base::ErrNotOwn.Message() + " (владелец " + uid + ")"},
      {"their link deep in the network cache",
       [&] { asOther(records, [&] { return ::symlink(theirs.c_str(), (records + "/salt").c_str()) == 0; }); }, foreign,
       app::kNetworkCache, records + "/salt: " + base::ErrNotOwn.Message() + " (владелец " + uid + ")"},
      {"a link of the user's own", [&] { fs::create_directory_symlink(theirs, w + "/data/storage/link"); }, ownLink,
       "data/storage/link", w + "/data/storage/link: " + base::ErrLinkRefused.Message()},
      {"folders deeper than the look goes", [&] { ASSERT_TRUE(fs::create_directories(w + "/" + deep + "/e")); },
       unseen, deep,
       w + "/" + deep + ": " + app::ErrNotLookedThrough.Message() + " (глубже " +
           std::to_string(app::kMaxProfileDepth) + " уровней)"},
      {"more entries in the network cache than the look goes through",
       [&] {
         for (int n = 0; n <= app::kMaxProfileEntries; n++)
           ASSERT_TRUE(std::ofstream(records + "/" + std::to_string(n)).good());
       },
       unseen, app::kNetworkCache,
       netCache + ": " + app::ErrNotLookedThrough.Message() + " (больше " + std::to_string(app::kMaxProfileEntries) +
           " записей)"},
      {"the web view's folders under umask 000", [&] { folders(0777); }, "", "", ""},
      {"the web view's folders and files under umask 000 (the cache's blobs with their second names)",
       [&] {
         folders(0777);
         for (const auto& entry : fs::recursive_directory_iterator(w)) {
           if (entry.is_regular_file()) {
             ASSERT_EQ(::chmod(entry.path().c_str(), 0666), 0);
           }
         }
       },
       "", "", ""},
      {"a second name of the page's storage another user made while it was open to them",
       [&] {
         ASSERT_EQ(::chmod(localStorage.c_str(), 0666), 0);
         EXPECT_EQ(testsupport::RunUnprivileged(
                       [&] { return ::link(localStorage.c_str(), (links + "/storage").c_str()) == 0 ? 0 : 1; }),
                   0);
       },
       "", "", ""},
      {"the web view's folders under umask 002", [&] { folders(0775); }, "", "", ""},
      {"the web view's folders under umask 077", [&] { folders(0700); }, "", "", ""},
      {"the web view's own", [] {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {d, theirs, links}) fs::remove_all(p);
    // The data folder of an earlier run, with a profile as the web view keeps
    // it and what an earlier start set aside.
    for (const std::string& f : {records, netCache + "/Version 17/Blobs", origin, base::DirName(localStorage),
                                 base::DirName(indexedDB), d + "/" + app::kProfileSetAside})
      ASSERT_TRUE(fs::create_directories(f)) << f;
    ASSERT_FALSE(base::WriteFileAtomic(netCache + "/Version 17/Blobs/b", "blob"));
    ASSERT_EQ(::link((netCache + "/Version 17/Blobs/b").c_str(), (records + "/r-blob").c_str()), 0);
    ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
    ASSERT_FALSE(base::WriteFileAtomic(indexedDB, "indexeddb"));
    ASSERT_FALSE(base::WriteFileAtomic(origin + "/origin", "origin"));
    ASSERT_FALSE(base::WriteFileAtomic(d + "/" + app::kProfileSetAside + "/earlier", "x"));
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
      if (entry.is_directory()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0755), 0);
      }
    }
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    for (const std::string& f : {theirs, links}) {
      fs::create_directory(f);
      ASSERT_TRUE(testsupport::GiveToUnprivileged(f));
    }
    c.plant();

    base::Error e = startOnce();
    ASSERT_FALSE(e) << e.Message();
    const std::string log = readAll(logFile());
    // The page's data stay where they were, whatever was wrong around them.
    EXPECT_EQ(readAll(localStorage), "storage");
    EXPECT_EQ(readAll(indexedDB), "indexeddb");
    EXPECT_EQ(readAll(origin + "/origin"), "origin");
    // No folder or file of the profile is open to others, and a second
    // name of one reaches nothing.
    for (const auto& entry : fs::recursive_directory_iterator(w)) {
      struct stat st;
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
      }
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
      }
    }
    for (const auto& entry : fs::directory_iterator(links)) {
      EXPECT_EQ(testsupport::RunUnprivileged([&] {
                  const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
                  return fd < 0 && errno == EACCES ? 0 : 1;
                }),
                0)
          << entry.path();
    }
    EXPECT_TRUE(fs::is_empty(theirs));
    if (c.msg.empty()) {
      EXPECT_EQ(log.find("отложен"), std::string::npos) << log;
      EXPECT_EQ(readAll(records + "/r-blob"), "blob");
      EXPECT_EQ(readAll(d + "/" + app::kProfileSetAside + "/earlier"), "x");
      continue;
    }
    const std::string to = d + "/" + app::kProfileSetAside + "/" + c.moved;
    const std::string quoted = to.find(' ') == std::string::npos ? to : "\"" + to + "\"";  // as the log writes it
    const std::string want = "level=WARN msg=\"" + c.msg + "\" path=" + quoted + " why=\"" + c.why + "\"";
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_NE(log.find("level=WARN msg=\"папка данных: прежнее отложенное удалено, чтобы отложить новое\" path=" + d +
                       "/" + app::kProfileSetAside + "\n"),
              std::string::npos)
        << log;
    struct stat st;
    EXPECT_EQ(::lstat(to.c_str(), &st), 0) << to;
    EXPECT_EQ(::lstat((w + "/" + c.moved).c_str(), &st), -1) << c.moved;
    EXPECT_EQ(base::QueryFile(d + "/" + app::kProfileSetAside + "/earlier"), base::FileState::Missing);
    if (c.moved != app::kNetworkCache) {
      EXPECT_EQ(readAll(records + "/r-blob"), "blob");
    }
  }
}

// Where only the user's own rights apply, another user's folder (here
// root's, to the user the program runs as) cannot be moved out of the
// folder that holds it: it is renamed within it, to a name the web view
// never uses, and the user's folder stays with the page's data.
TEST_F(AppTest, AnotherUsersFolderThatCannotLeaveItsFolderIsRenamedWithinIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), w = d + "/webview", origin = w + "/data/storage/ZH/ZH";
  const std::string localStorage = w + "/data/localstorage/tavrin_app_0.localstorage";
  ASSERT_TRUE(fs::create_directories(origin));
  ASSERT_TRUE(fs::create_directories(base::DirName(localStorage)));
  ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
  ASSERT_FALSE(base::WriteFileAtomic(origin + "/origin", "origin"));
  for (const auto& entry : fs::recursive_directory_iterator(d)) {
    ASSERT_TRUE(testsupport::GiveToUnprivileged(entry.path()));
  }
  ASSERT_TRUE(testsupport::GiveToUnprivileged(d));
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  ASSERT_TRUE(fs::create_directory(origin + "/theirs"));  // root's
  const std::vector<std::string> env = headless();
  const testsupport::ProgramForOthers& program = forOthers();
  ASSERT_EQ(program.error(), "");
  EXPECT_EQ(testsupport::RunUnprivileged([&] {
              const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
              ::dup2(null, 1);
              ::dup2(null, 2);
              return program.Exec({}, env);
            }),
            0);

  const std::string log = readAll(logFile());
  std::smatch m;
  EXPECT_TRUE(std::regex_search(log, m,
                                std::regex(literally("level=WARN msg=\"папка данных: чужое отложено, вместо него будет "
                                                     "новое\" path=" + origin + "/") +
                                           "(" + kAsideWithinPattern + ")" +
                                           literally(" why=\"" + origin + "/theirs: " + base::ErrNotOwn.Message() +
                                                     " (владелец 0)\""))))
      << log;
  EXPECT_EQ(readAll(origin + "/origin"), "origin");
  EXPECT_EQ(base::QueryFile(origin + "/theirs"), base::FileState::Missing);
  EXPECT_TRUE(fs::is_directory(origin + "/" + (m.size() > 1 ? m[1].str() : std::string("?"))));
  EXPECT_EQ(base::QueryFile(d + "/" + app::kProfileSetAside), base::FileState::Missing);
  EXPECT_EQ(readAll(localStorage), "storage");
}

// What the user the program runs as (under root, nobody) cannot set aside
// as it would (another user's is root's): an earlier set-aside of theirs that
// cannot be removed is moved out of the way within the data folder, and the
// log says so, not that it was removed; the user's own folder that denies
// them everything gets their rights back and is looked through; another
// user's folder in "data/localstorage", in "data" or at the profile's top is
// renamed within its folder; what can be moved neither way keeps the web
// view from using the profile this start, said in the log. Never is "data"
// or the profile set aside for one entry inside it: local storage and
// IndexedDB stay, and what the web view uses is all the user's own. Each
// test below runs the rows of one need.
void AppTest::expectKeptOutOfTheWebViewsWay(Needs needs) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), w = d + "/webview", theirs = root_ + "/theirs", bad = d + "/webview.bad";
  const std::string storage = w + "/data/localstorage", origin = w + "/data/storage/ZH";
  const std::string localStorage = storage + "/tavrin_app_0.localstorage",
                    indexedDB = w + "/data/databases/indexeddb/v1/tavrin_app_0/BA9C/IndexedDB.sqlite3";
  const std::string foreign = "level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=",
                    removed = "msg=\"папка данных: прежнее отложенное удалено";
  auto notOwn = [](const std::string& path) { return path + ": " + base::ErrNotOwn.Message() + " (владелец 0)"; };
  // A folder of root's with a file in it, which nobody cannot empty.
  auto rootsFolder = [](const std::string& path) {
    ASSERT_TRUE(fs::create_directory(path)) << path;
    ASSERT_FALSE(base::WriteFileAtomic(path + "/f", "theirs"));
  };
  bool immutable = false;
  struct {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> logged;  // patterns of lines (or their starts) the log has
    bool localStorageKept = true, profileUsed = true;
    Needs needs = Needs::kRoot;  // root plants something
  } cases[] = {
      {"an earlier set-aside of theirs that cannot be removed, and their link where local storage goes",
       [&] {
         rootsFolder(bad);
         fs::remove_all(storage);
         fs::create_directory_symlink(theirs, storage);
         ASSERT_EQ(::lchown(storage.c_str(), 0, 0), 0);
       },
       {literally("level=WARN msg=\"папка данных: прежнее отложенное не удалено, оно перенесено\" path=" + bad +
                  " to=" + d + "/" + app::kLeftover + " err="),
        literally(foreign + bad + "/data/localstorage why=\"" + notOwn(storage) + "\"")},
       false},
      {"the user's own folder that denies them everything",
       [&] { ASSERT_EQ(::chmod(origin.c_str(), 0), 0); },
       {literally("level=WARN msg=\"папка данных: папкам профиля веб-вида возвращены права владельца, чтобы их "
                  "просмотреть\" count=1 path=" + origin + "\n")},
       true, true, Needs::kNothing},
      {"their folder in data/localstorage", [&] { rootsFolder(storage + "/theirs"); },
       {literally(foreign + storage + "/") + kAsideWithinPattern +
        literally(" why=\"" + notOwn(storage + "/theirs") + "\"")}},
      {"their folder in data", [&] { rootsFolder(w + "/data/theirs"); },
       {literally(foreign + w + "/data/") + kAsideWithinPattern +
        literally(" why=\"" + notOwn(w + "/data/theirs") + "\"")}},
      {"their folder at the profile's top", [&] { rootsFolder(w + "/theirs"); },
       {literally(foreign + w + "/") + kAsideWithinPattern + literally(" why=\"" + notOwn(w + "/theirs") + "\"")}},
      {"their link in a folder whose entries cannot be renamed",
       [&] {
         fs::create_directory_symlink(theirs, origin + "/link");
         ASSERT_EQ(::lchown((origin + "/link").c_str(), 0, 0), 0);
         immutable = testsupport::SetImmutable(origin, true);
         ASSERT_TRUE(immutable) << origin;
       },
       {literally("level=ERROR msg=\"папка данных: чужое не убрано с дороги\" path=" + origin + "/link why=\"" +
                  notOwn(origin + "/link") + "\" err=\"rename " + origin + "/link: operation not permitted\""),
        literally("level=ERROR msg=\"папка данных: профиль веб-вида в этот запуск не используется, данные страницы "
                  "не сохранятся\" err=\"" + origin + "/link: rename " + origin + "/link: operation not permitted\"")},
       true, false, Needs::kImmutable},
  };
  for (const auto& c : cases) {
    if (c.needs != needs) continue;
    SCOPED_TRACE(c.name);
    for (const std::string& p : {d, theirs}) fs::remove_all(p);
    for (const std::string& f : {storage, origin, base::DirName(indexedDB)}) ASSERT_TRUE(fs::create_directories(f));
    ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
    ASSERT_FALSE(base::WriteFileAtomic(indexedDB, "indexeddb"));
    ASSERT_FALSE(base::WriteFileAtomic(origin + "/origin", "origin"));
    ASSERT_TRUE(testsupport::GiveToUnprivileged(d));
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
      ASSERT_TRUE(testsupport::GiveToUnprivileged(entry.path()));
    }
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    ASSERT_TRUE(fs::create_directory(theirs));
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    immutable = false;
    c.plant();

    // The start's preparation of the data folder as the program does it, as nobody.
    EXPECT_EQ(testsupport::RunUnprivileged([&] { return prepareDataDir(d); }), 0);
    if (immutable) {
      EXPECT_TRUE(testsupport::SetImmutable(origin, false));
    }
    const std::string log = readAll(logFile());
    for (const std::string& line : c.logged) EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
    EXPECT_EQ(log.find(removed), std::string::npos) << log;
    EXPECT_EQ(log.find("профиль веб-вида в этот запуск не используется") == std::string::npos, c.profileUsed) << log;
    if (c.localStorageKept) {
      EXPECT_EQ(readAll(localStorage), "storage");
    }
    EXPECT_EQ(readAll(indexedDB), "indexeddb");
    EXPECT_EQ(readAll(origin + "/origin"), "origin");
    EXPECT_TRUE(fs::is_empty(theirs));
    if (!c.profileUsed) continue;
    ASSERT_TRUE(fs::is_directory(w)) << "the profile was set aside";
    // All the web view would use is nobody's: nothing of root's, no link
    // (what was renamed within its folder is passed by).
    for (auto entry = fs::recursive_directory_iterator(w); entry != fs::recursive_directory_iterator(); ++entry) {
      const std::string name = entry->path().filename();
      if (std::regex_match(name, std::regex(kAsideWithinPattern))) {
        entry.disable_recursion_pending();
        continue;
      }
      struct stat st;
      ASSERT_EQ(::lstat(entry->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, testsupport::UnprivilegedUser().uid) << entry->path();
      EXPECT_FALSE(S_ISLNK(st.st_mode)) << entry->path();
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 0700, 0700u) << entry->path();
      }
    }
  }
}

TEST_F(AppTest, WhatCannotBeSetAsideAsUsualStaysOutOfTheWebViewsWay) {
  expectKeptOutOfTheWebViewsWay(Needs::kNothing);
}

TEST_F(AppTest, WhatAnotherUserPlantedStaysOutOfTheWebViewsWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  expectKeptOutOfTheWebViewsWay(Needs::kRoot);
}

TEST_F(AppTest, TheirLinkInAFolderThatCannotChangeKeepsTheWebViewOffTheProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  if (!testsupport::CanMakeImmutable(root_)) GTEST_SKIP() << "the file system keeps no immutable folders";
  expectKeptOutOfTheWebViewsWay(Needs::kImmutable);
}

// An earlier set-aside that can be neither removed nor moved (immutable:
// here root's, to the user the program runs as, nobody) has each start's new
// one go beside it, at a name of the start's own: that one gives way at the
// next start, so one start after another keeps only the latest beside it.
// Names beside it that hold what cannot be removed (root's, at the names
// earlier versions gave, ".1" to ".99") take none of the start's, and once
// the earlier one can be moved, it goes to the leftover's name and the
// latest beside it goes too.
TEST_F(AppTest, AnEarlierSetAsideThatStaysKeepsOnlyTheLatestBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no folder can be made immutable, nor another user's planted";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), w = d + "/webview", storage = w + "/data/storage", bad = d + "/" +
                                                                                        app::kProfileSetAside;
  const std::string link = storage + "/link", linkWhy = link + ": " + base::ErrLinkRefused.Message();
  ASSERT_TRUE(fs::create_directories(storage));
  for (const std::string& p : {d, w, w + "/data", storage}) ASSERT_TRUE(testsupport::GiveToUnprivileged(p));
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  ASSERT_TRUE(fs::create_directory(bad));
  ASSERT_FALSE(base::WriteFileAtomic(bad + "/f", "earlier"));
  if (!testsupport::SetImmutable(bad, true)) GTEST_SKIP() << "the file system keeps no immutable folders";
  // A start as the program makes it, with a link of the user's own (which
  // the web view never makes) to be set aside.
  auto start = [&] {
    EXPECT_EQ(testsupport::RunUnprivileged([&] {
                if (::symlink("/nowhere", link.c_str()) != 0) return 2;
                return prepareDataDir(d);
              }),
              0);
  };
  auto asides = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().starts_with(app::kProfileSetAside)) names.insert(e.path().filename());
    return names;
  };
  const std::string stays = "level=WARN msg=\"папка данных: прежнее отложенное не удалено";
  const std::regex beside(literally(app::kProfileSetAside) + "-[0-9a-z]{12}");
  for (int n = 0; n < 3; n++) start();
  std::string log = readAll(logFile());
  std::set<std::string> names = asides();
  ASSERT_EQ(names.size(), 2u) << log;
  EXPECT_EQ(*names.begin(), app::kProfileSetAside);
  const std::string latest = *names.rbegin();
  EXPECT_TRUE(std::regex_match(latest, beside)) << latest;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(literally("level=WARN msg=\"папка данных: прежнее отложенное удалено, чтобы отложить новое\" "
                                "path=" + bad + "-") + "[0-9a-z]{12}\n")))
      << log;
  EXPECT_NE(log.find(stays + ", новое отложено рядом\" path=" + bad + " to=" + d + "/" + latest + " err="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("path=" + d + "/" + latest + "/data/storage/link why=\"" + linkWhy + "\""), std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_symlink(d + "/" + latest + "/data/storage/link"));

  EXPECT_TRUE(testsupport::SetImmutable(bad, false));
  for (int n = 1; n < 100; n++) {
    const std::string earlier = bad + "." + std::to_string(n);
    ASSERT_TRUE(fs::create_directory(earlier));
    ASSERT_FALSE(base::WriteFileAtomic(earlier + "/f", "earlier"));
  }
  fs::remove(logFile());
  start();
  log = readAll(logFile());
  EXPECT_EQ(log.find("новое отложено рядом"), std::string::npos) << log;
  EXPECT_NE(log.find(stays + ", оно перенесено\" path=" + bad + " to=" + d + "/" + app::kLeftover + " err="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"папка данных: прежнее отложенное удалено, чтобы отложить новое\" path=" + d +
                     "/" + latest + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("path=" + bad + "/data/storage/link why=\"" + linkWhy + "\""), std::string::npos) << log;
  EXPECT_EQ(readAll(d + "/" + app::kLeftover + "/f"), "earlier");
  names = asides();
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(names.count(latest), 0u);
}

// What cannot go below "webview.bad" (here the network cache, on a file
// system of its own mounted in the profile) is renamed within its folder;
// the next start removes it, as it removes an earlier "webview.bad", so one
// start after another keeps only the latest and the names never run out.
TEST_F(AppTest, WhatWasSetAsideWithinItsFolderGoesAtTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root nothing can be mounted in the profile";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), w = d + "/webview", cache = w + "/cache", net = w + "/" + app::kNetworkCache;
  const std::string localStorage = w + "/data/localstorage/tavrin_app_0.localstorage";
  ASSERT_TRUE(fs::create_directories(cache));
  ASSERT_TRUE(fs::create_directories(base::DirName(localStorage)));
  ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
  ASSERT_TRUE(testsupport::GiveToUnprivileged(d));
  for (const auto& entry : fs::recursive_directory_iterator(d)) {
    ASSERT_TRUE(testsupport::GiveToUnprivileged(entry.path()));
  }
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  std::string log;
  std::set<std::string> left;
  const std::string skip = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(cache, ""), 0);
    ASSERT_TRUE(testsupport::GiveToUnprivileged(cache));
    ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
    for (int start = 0; start < 3; start++) {
      // The start as the program makes it, as nobody, with a link of the
      // user's own in the network cache, which sets it aside whole.
      EXPECT_EQ(testsupport::RunUnprivileged([&] {
                  if ((::mkdir(net.c_str(), 0700) != 0 && errno != EEXIST) ||
                      ::symlink("/nowhere", (net + "/link").c_str()) != 0)
                    return 2;
                  return prepareDataDir(d);
                }),
                0);
    }
    log = readAll(logFile());
    for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(left.size(), 1u) << log;
  const std::string latest = *left.begin();
  EXPECT_TRUE(std::regex_match(latest, std::regex(kAsideWithinPattern))) << latest;
  EXPECT_NE(log.find("level=WARN msg=\"папка данных: ссылка отложена, веб-вид их не делает\" path=" + cache + "/" +
                     latest + " why=\"" + net + "/link: " + base::ErrLinkRefused.Message() + "\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(literally("level=WARN msg=\"папка данных: прежнее отложенное удалено, чтобы отложить новое\" "
                                "path=" + cache + "/") +
                      kAsideWithinPattern + "\n")))
      << log;
  EXPECT_EQ(log.find("профиль веб-вида в этот запуск не используется"), std::string::npos) << log;
  EXPECT_EQ(readAll(localStorage), "storage");
}

// A data folder open to others that cannot be closed (on a read-only
// mount; append-only, where files can still be made in it) ends the start
// with a refusal that says so; nothing is written. One closed to others but
// not 0700 is refused too, and not as open to others. Each test below runs
// the row of one need.
void AppTest::expectUnclosableDataFolderEndsTheStart(Needs needs) {
  const std::string d = dataDir();
  using Start = std::function<base::Error()>;
  struct {
    const char* name;
    std::function<std::string(const Start&, base::Error*)> run;  // starts in the folder made so; why it cannot be
    const char* err;
    Needs needs;
  } cases[] = {
      {"on a read-only mount",
       [&](const Start& start, base::Error* e) {
         return testsupport::InPrivateMounts([&] {
           ASSERT_EQ(testsupport::MountOver(d, d), 0);
           ASSERT_EQ(::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
               << std::strerror(errno);
           *e = start();
         });
       },
       "read-only file system", Needs::kMountNamespace},
      {"append-only",
       [&](const Start& start, base::Error* e) -> std::string {
         if (!testsupport::SetImmutable(d, true, FS_APPEND_FL)) return "no append-only attribute here";
         *e = start();
         EXPECT_TRUE(testsupport::SetImmutable(d, false, FS_APPEND_FL));
         return "";
       },
       "operation not permitted", Needs::kAppendOnly},
  };
  for (const auto& c : cases)
    for (const mode_t mode : {0755, 0500}) {
      if (c.needs != needs) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + base::OctalMode(mode));
      fs::remove_all(d);
      ASSERT_TRUE(fs::create_directory(d));
      ASSERT_EQ(::chmod(d.c_str(), mode), 0);
      platform::shell::FakeNotice shown;
      std::vector<std::string> systemLog;
      base::Error e;
      ASSERT_EQ(c.run([&] { return startOnce(&systemLog, &shown); }, &e), "");
      const std::string chmod = "chmod " + d + ": " + c.err;
      const std::string cause =
          mode == 0755 ? "папка данных " + d + " открыта другим (права 0755), и закрыть её не удалось: " + chmod
                       : "права папки данных " + d + " (0500) не сделать 0700: " + chmod;
      EXPECT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
      EXPECT_EQ(e.Message(), refusal(cause));
      EXPECT_EQ(systemLog, std::vector<std::string>{refusal(cause)});
      EXPECT_EQ(shown.Shown(), notice(cause));
      EXPECT_TRUE(fs::is_empty(d));
    }
}

TEST_F(AppTest, ADataFolderThatCannotBeClosedEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no mount can be had";
  if (const std::string why = testsupport::WhyNoPrivateMounts(); !why.empty())
    GTEST_SKIP() << "no mount namespace of its own: " << why;
  expectUnclosableDataFolderEndsTheStart(Needs::kMountNamespace);
}

TEST_F(AppTest, AnAppendOnlyDataFolderEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no folder can be made append-only";
  if (!testsupport::CanMakeImmutable(root_, FS_APPEND_FL))
    GTEST_SKIP() << "the file system keeps no append-only folders";
  expectUnclosableDataFolderEndsTheStart(Needs::kAppendOnly);
}

// The web view's cache removes folders while it runs (a start that takes
// over from an ending instance meets its web processes still at work): one
// gone between the look's listing and its open is no fault, and nothing is
// set aside for it.
TEST_F(AppTest, AFolderRemovedWhileTheLookRunsIsNoFault) {
  const std::string d = dataDir(), w = d + "/webview", records = w + "/cache/WebKitCache/Version 17/Records";
  const std::string localStorage = w + "/data/localstorage/tavrin_app_0.localstorage";
  ASSERT_TRUE(fs::create_directories(records));
  ASSERT_TRUE(fs::create_directories(base::DirName(localStorage)));
  ASSERT_FALSE(base::WriteFileAtomic(localStorage, "storage"));
  // Each start's look meets the cache's folders coming and going.
  std::atomic<bool> stop{false};
  std::vector<std::thread> cache;
  for (int t = 0; t < 2; t++)
    cache.emplace_back([&, t] {
      while (!stop) {
        for (int n = 0; n < 50; n++) {
          const std::string p = records + "/p" + std::to_string(t) + "-" + std::to_string(n);
          ::mkdir(p.c_str(), 0700);
          ::rmdir(p.c_str());
        }
      }
    });
  std::vector<app::SetAside> out;
  app::Tidied tidied;
  int looks = 0;
  for (; looks < 1000; looks++) {
    ASSERT_FALSE(app::closeDataDir(d, &out));
    ASSERT_FALSE(app::tidyDataDir(d, &out, &tidied));
    if (!out.empty()) break;
  }
  stop = true;
  for (auto& t : cache) t.join();
  ASSERT_TRUE(out.empty()) << "look " << looks << ": " << out.front().path << ": " << out.front().why.Message();
  EXPECT_EQ(readAll(localStorage), "storage");
}

// What another user left in the data folder while it was open to all stays
// theirs no longer once the folder is closed: their log folder and log,
// their settings file with a name of theirs beside it, links to their
// folders where the web view's profile and the hub images go are set aside
// (each said in the log) and the program makes its own; their database is
// refused rather than used. Nothing of the run reaches what they can read.
TEST_F(AppTest, WhatAnotherUserLeftInTheDataFolderIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), theirs = root_ + "/theirs";
  for (const std::string& f : {d, theirs}) {
    fs::create_directory(f);
    ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
  }
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              auto file = [](const std::string& path, std::string_view text) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) return false;
                const bool ok = ::fchmod(fd, 0666) == 0 && base::WriteAll(fd, text) == 0;
                return ::close(fd) == 0 && ok;
              };
              if (::mkdir((d + "/logs").c_str(), 0777) != 0 || ::chmod((d + "/logs").c_str(), 0777) != 0) return 1;
              if (!file(d + "/logs/app.log", "")) return 2;
              if (!file(d + "/settings.json", R"({"libraryDir":"/their/library"})")) return 3;
              if (!file(d + "/app.db", "")) return 4;
              for (const char* name : {"settings.json", "app.db"})
                if (::link((d + "/" + name).c_str(), (theirs + "/" + name).c_str()) != 0) return 5;
              for (const char* name : {"webview", "media"}) {
                if (::mkdir((theirs + "/" + name).c_str(), 0777) != 0) return 6;
                if (::symlink((theirs + "/" + name).c_str(), (d + "/" + name).c_str()) != 0) return 7;
              }
              return 0;
            }),
            0);

  base::Error e = startOnce();
  ASSERT_FALSE(e) << e.Message();

  const std::string log = readAll(logFile());
  EXPECT_NE(log.find("msg=запуск"), std::string::npos);
  for (const char* name : {"logs", "webview", "media", "settings.json"}) {
    EXPECT_NE(log.find("level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=" + d + "/" +
                       name + ".bad why="),
              std::string::npos)
        << name << "\n"
        << log;
    struct stat st;
    EXPECT_EQ(::lstat((d + "/" + name + ".bad").c_str(), &st), 0) << name;
  }
  // Their database goes aside, and a new one is made.
  EXPECT_NE(log.find("level=WARN msg=\"папка данных: чужой файл базы отложен, будет создана новая база\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("локальная база не открылась"), std::string::npos) << log;
  // The log, its folder and the web view's profile are the user's own now.
  for (const std::string& own : {d + "/logs", logFile(), d + "/webview"}) {
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_uid, ::geteuid()) << own;
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << own;
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  // What they kept got nothing: their log and database stay empty, their
  // folders stay empty, and their settings are not the user's.
  EXPECT_EQ(readAll(d + "/logs.bad/app.log"), "");
  EXPECT_EQ(readAll(theirs + "/app.db"), "");
  for (const char* name : {"webview", "media"}) EXPECT_TRUE(fs::is_empty(theirs + "/" + name)) << name;
  std::shared_ptr<settings::Store> store;
  ASSERT_FALSE(settings::Open(d, &store));
  EXPECT_EQ(store->Load().LibraryDir, "");
}

// The single-instance lock is in the data folder, which no one else may
// write in: without XDG_RUNTIME_DIR and in a shared folder, where anyone may
// make the data folder's neighbours, another user who makes the lock's file
// first stops no start. A lock file they left in the data folder from a time
// it was open to all is set aside.
TEST_F(AppTest, NoOtherUserCanMakeTheLockFirst) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string lock = app::Instance::LockPath(dataDir());
  EXPECT_EQ(base::DirName(lock), dataDir());
  EXPECT_NE(lock, app::Instance::LockPath(root_ + "/Other"));
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the lock";
  ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // a shared folder, as /tmp
  fs::create_directory(dataDir());
  ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);  // as an old data folder was
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  app::TestSwitches t;
  t.headless = "quit";
  t.hub = hub_.URL();
  for (int start = 0; start < 2; start++) {
    base::Error e = app::run({}, t);
    ASSERT_FALSE(e) << e.Message();
  }
  const std::string log = readAll(logFile());
  EXPECT_NE(log.find("level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=" + lock +
                     ".bad why=\"" + lock + ": " + base::ErrNotOwn.Message()),
            std::string::npos)
      << log;
  struct stat st;
  for (const std::string& own : {dataDir(), lock}) {
    ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
    EXPECT_EQ(st.st_uid, ::geteuid()) << own;
  }
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A data folder deeper than a socket address holds still has one running
// instance: a second start in it reaches the first and is shown.
TEST_F(AppTest, ADeepDataFolderStillFindsTheRunningInstance) {
  std::string deep = root_;
  while (deep.size() < 200) deep += "/a-folder-of-some-length";
  ASSERT_TRUE(fs::create_directories(deep));
  ASSERT_GT(app::Instance::SocketPath(deep).size(), 108u);
  app::Instance::Launch first, second;
  ASSERT_FALSE(app::Instance::Start(deep, {}, &first));
  ASSERT_TRUE(first.primary);
  std::atomic<int> shown = 0;
  first.primary->Ready([&] { shown++; });
  base::Error e = app::Instance::Start(deep, {}, &second);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(second.shown);
  EXPECT_FALSE(second.primary);
  EXPECT_EQ(shown, 1);
}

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

// The profile's modes without /proc, in the data folder `d` as nobody: each
// row with `withheld` (base::SystemWay) withheld besides, and in a process
// with no /proc at all where `bare`. The web view's folders and files under
// umask 000 are narrowed (local storage among them); the user's own folder
// of local storage that denies them everything is given their rights back;
// where no way to change its mode is left (no fchmodat2 either), it stays
// where it is, as it is, told, and so does a file its owner may not read.
// Nothing is set aside and the profile is used.
void expectModesChangeWithoutProc(const std::string& d, unsigned withheld, bool bare) {
  const EarlierProfile p(d);
  constexpr mode_t kNarrowed = 010000;  // no mode: any without group or other write
  const std::string unchanged = "level=WARN msg=\"папка данных: права своих папок и файлов профиля веб-вида не "
                                "изменить, они оставлены как есть (папка данных закрыта для других)\" count=1 path=";
  struct {
    const char* name;
    unsigned withheld;
    std::function<void()> plant;
    std::string logged;
    std::string path;  // what stays with `mode` (kNarrowed: with no group or other write)
    mode_t mode;
  } rows[] = {
      {"the web view's folders and files under umask 000", 0,
       [&] {
         for (const auto& entry : fs::recursive_directory_iterator(p.w)) {
           ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666), 0);
         }
         ASSERT_EQ(::chmod(p.w.c_str(), 0777), 0);
       },
       "msg=\"папка данных: файлы профиля веб-вида закрыты для записи другим\" count=3 path=", p.localStorage,
       kNarrowed},
      {"the user's own local storage folder that denies them everything", 0,
       [&] { ASSERT_EQ(::chmod(p.storage.c_str(), 0), 0); },
       "level=WARN msg=\"папка данных: папкам профиля веб-вида возвращены права владельца, чтобы их просмотреть\" "
       "count=1 path=" + p.storage + "\n",
       p.storage, 0700},
      {"the same, without fchmodat2 either", base::kWayFchmodat2,
       [&] { ASSERT_EQ(::chmod(p.storage.c_str(), 0), 0); },
       unchanged + p.storage + " err=\"" + p.storage + " (права 0000): chmod " + p.storage +
           ": operation not supported\"\n",
       p.storage, 0},
      {"a file its owner may not read that others may write in, without fchmodat2 either", base::kWayFchmodat2,
       [&] { ASSERT_EQ(::chmod(p.localStorage.c_str(), 0222), 0); },
       unchanged + p.localStorage + " err=\"" + p.localStorage + " (права 0222): chmod " + p.localStorage +
           ": operation not supported\"\n",
       p.localStorage, 0222},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    p.make();
    r.plant();
    int rc = -1;
    auto prepare = [&] {
      testsupport::WithheldWays w(withheld | r.withheld);
      rc = testsupport::RunUnprivileged([&] { return prepareDataDir(d); });
    };
    if (bare) {
      const std::string why = testsupport::InPrivateMounts([&] {
        ASSERT_EQ(testsupport::MountOver("/proc", ""), 0);
        ASSERT_FALSE(fs::exists("/proc/self/fd"));
        prepare();
      });
      ASSERT_EQ(why, "");  // the caller has seen a namespace can be had
    } else {
      prepare();
    }
    ASSERT_EQ(rc, 0);
    const std::string log = readAll(d + "/logs/app.log");
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.logged << "\n" << log;
    EXPECT_EQ(log.find("отложен"), std::string::npos) << log;
    EXPECT_EQ(log.find("не используется"), std::string::npos) << log;
    struct stat st {};
    EXPECT_EQ(::lstat(r.path.c_str(), &st), 0) << r.path;
    EXPECT_EQ(st.st_mode & (r.mode == kNarrowed ? 022 : 07777), r.mode == kNarrowed ? 0 : r.mode) << r.path;
    if (::geteuid() != 0) {  // for the test to read what is in it
      ASSERT_EQ(::chmod(r.path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600), 0);
    }
    p.expectKept();
    for (const auto& entry : fs::recursive_directory_iterator(p.w)) {
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (entry.path() != r.path) {
        EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
      }
    }
  }
}

// Where /proc is withheld (a sandbox may mount none), standing for a system
// without it on every machine.
TEST_F(AppTest, WithoutProcTheProfilesModesStillChange) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  expectModesChangeWithoutProc(dataDir(), base::kWayProcFd, false);
}

// The same in a process with no /proc at all: covered in a private mount
// namespace.
TEST_F(AppTest, WithNoProcMountedTheProfilesModesStillChange) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string why = testsupport::InPrivateMounts([] {});
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  expectModesChangeWithoutProc(dataDir(), 0, true);
}

// A file of the user's own in the profile whose mode cannot be changed
// (immutable: here local storage, made so by root, open to others as under
// umask 000) stays where it is, as it is, told: the data folder is closed
// to others. The profile is used; the preparation runs as nobody.
TEST_F(AppTest, AFileOfTheUsersOwnWhoseModeCannotChangeStaysWhereItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no file can be made immutable";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const EarlierProfile p(dataDir());
  p.make();
  ASSERT_EQ(::chmod(p.localStorage.c_str(), 0666), 0);
  if (!testsupport::SetImmutable(p.localStorage, true)) GTEST_SKIP() << "the file system keeps no immutable files";
  const int rc = testsupport::RunUnprivileged([&] { return prepareDataDir(p.d); });
  EXPECT_TRUE(testsupport::SetImmutable(p.localStorage, false));
  ASSERT_EQ(rc, 0);
  const std::string log = readAll(logFile());
  const std::string line = "level=WARN msg=\"папка данных: права своих папок и файлов профиля веб-вида не изменить, они "
                           "оставлены как есть (папка данных закрыта для других)\" count=1 path=" +
                           p.localStorage + " err=\"" + p.localStorage + " (права 0666): chmod " + p.localStorage +
                           ": operation not permitted\"\n";
  EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("отложен"), std::string::npos) << log;
  EXPECT_EQ(log.find("не используется"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::lstat(p.localStorage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  p.expectKept();
}

// A folder of the user's own in the profile that they may pass through but
// not read, open to others (0333), whose mode no way is left to change (no
// /proc, no fchmodat2): what is in it cannot be looked at, yet the web view
// would open it by name, so it goes aside as a folder not looked through.
// Here another user's file is in it; the preparation runs as nobody.
TEST_F(AppTest, AnUnreadableFolderOfTheUsersOwnWhoseModeCannotChangeIsNotUsedUnjudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no file of another user's can be put in the profile";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir();
  const EarlierProfile p(d);
  p.make();
  const std::string theirs = p.storage + "/theirs.localstorage";  // root's: another user's to nobody
  ASSERT_FALSE(base::WriteFileAtomic(theirs, "theirs", 0666));
  ASSERT_EQ(::chmod(p.storage.c_str(), 0333), 0);
  int rc = -1;
  {
    testsupport::WithheldWays w(base::kWayProcFd | base::kWayFchmodat2);
    rc = testsupport::RunUnprivileged([&] { return prepareDataDir(d); });
  }
  ASSERT_EQ(rc, 0);
  const std::string log = readAll(d + "/logs/app.log");
  EXPECT_FALSE(fs::exists(theirs)) << log;
  EXPECT_NE(log.find("не просмотрена до конца"), std::string::npos) << log;
}

// A folder on the way to the data folder that the user may pass through
// but not read (root's, 0711) has its access list read without /proc too:
// with an entry that lets another user write in it the start is refused for
// that, and without one it goes on; in a process with no /proc at all
// (covered in a private mount namespace) and with /proc withheld. The walk
// runs as nobody.
TEST_F(AppTest, AFolderOnTheWayTheUserCannotReadIsJudgedWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no folder can be closed to the user";
  const std::string why = testsupport::InPrivateMounts([] {});
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string closed = root_ + "/closed", d = closed + "/Tavrin";
  const passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  struct {
    const char* name;
    std::string acl;  // "" none
    int rc;           // 0: it goes on; 1: refused for the ACL entry
  } rows[] = {
      {"no access list", "", 0},
      {"an access list entry that lets another user write",
       "u::rwx,u:" + std::to_string(daemon->pw_uid) + ":rwx,g::--x,m::rwx,o::--x", 1},
  };
  const std::string refused = "папку данных " + d + " может подменить другой пользователь: папка " + closed +
                              " открыта для записи пользователю daemon по списку доступа (ACL) без бита sticky";
  for (const auto& r : rows) {
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.name << (bare ? ", no /proc mounted" : ", /proc withheld"));
      fs::remove_all(closed);
      ASSERT_TRUE(fs::create_directory(closed));
      ASSERT_EQ(::chmod(closed.c_str(), 0711), 0);
      if (!r.acl.empty()) {
        acl_t a = ::acl_from_text(r.acl.c_str());
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(::acl_set_file(closed.c_str(), ACL_TYPE_ACCESS, a), 0);
        ::acl_free(a);
      }
      ASSERT_TRUE(fs::create_directory(d));
      ASSERT_TRUE(testsupport::GiveToUnprivileged(d));
      ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
      int rc = -1;
      std::string told;  // the refusal, when there is one
      auto walk = [&] {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        rc = testsupport::RunUnprivileged([&] {
          if (::opendir(closed.c_str()) != nullptr || errno != EACCES) return 9;  // it must be closed to them
          int fd;
          struct stat st;
          base::Error e = app::openDataDir(d, &fd, &st);
          if (!e) return 0;
          if (base::WriteAll(fds[1], e.Message()) != 0) return 8;  // the refusal cannot be told back
          return e.Message().find(refused) != std::string::npos ? 1 : 2;
        });
        ::close(fds[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
      };
      if (bare) {
        ASSERT_EQ(testsupport::InPrivateMounts([&] {
                    ASSERT_EQ(testsupport::MountOver("/proc", ""), 0);
                    walk();
                  }),
                  "");
      } else {
        testsupport::WithheldWays w(base::kWayProcFd);
        walk();
      }
      EXPECT_EQ(rc, r.rc) << told;
    }
  }
}

// A data folder deeper than a socket address holds still has one running
// instance in a process with no /proc (covered in a private mount
// namespace): a second start in it reaches the first and is shown.
TEST_F(AppTest, ADeepDataFolderFindsTheRunningInstanceWithNoProcMounted) {
  std::string deep = root_;
  while (deep.size() < 200) deep += "/a-folder-of-some-length";
  ASSERT_TRUE(fs::create_directories(deep));
  ASSERT_GT(app::Instance::SocketPath(deep).size(), 108u);
  bool covered = false;
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver("/proc", ""), 0);
    ASSERT_FALSE(fs::exists("/proc/self/fd"));
    covered = true;
    app::Instance::Launch first, second;
    base::Error e = app::Instance::Start(deep, {}, &first);
    ASSERT_FALSE(e) << e.Message();
    ASSERT_TRUE(first.primary);
    std::atomic<int> shown = 0;
    first.primary->Ready([&] { shown++; });
    e = app::Instance::Start(deep, {}, &second);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_TRUE(second.shown);
    EXPECT_FALSE(second.primary);
    EXPECT_EQ(shown, 1);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  EXPECT_TRUE(covered);
}

// Names another user could make beforehand, while they could write in the
// data folder, take none of the start's: what is set aside within its
// folder gets a short name of the start's own whatever the length of its
// own (their folder with a 252-byte name, in "data" and in
// "data/localstorage"), where nothing stands; their entries at such names
// (".theirs.bad" to ".theirs.bad.99") stay out of the web view's way, told,
// and cost no removals; their "logs" with their "logs.bad" to
// "logs.bad.99" is set aside all the same, the one in its way moved to the
// leftover's name; and where they took that name too, the new set-aside
// goes beside. Each time the profile is used, local storage and IndexedDB
// stay, no earlier set-aside is told of where none stood, and all the web
// view would use is the user's own. The preparation runs as nobody;
// another user's is root's.
TEST_F(AppTest, NamesAnotherUserMadeBeforehandTakeNoneOfTheStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const EarlierProfile p(dataDir());
  const std::string d = p.d, w = p.w, storage = p.storage;
  const std::string foreign = "level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=";
  auto notOwn = [](const std::string& path) { return path + ": " + base::ErrNotOwn.Message() + " (владелец 0)"; };
  // A folder of root's with a file in it, which nobody cannot empty.
  auto rootsFolder = [](const std::string& path) {
    ASSERT_TRUE(fs::create_directory(path)) << path;
    ASSERT_FALSE(base::WriteFileAtomic(path + "/f", "theirs"));
  };
  const std::string longName(252, 'x');
  struct {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> logged;  // patterns the log matches
    bool earlier = false;             // an earlier set-aside stood in the way
  } rows[] = {
      {"their folder with a 252-byte name in data", [&] { rootsFolder(w + "/data/" + longName); },
       {literally(foreign + w + "/data/") + kAsideWithinPattern +
        literally(" why=\"" + notOwn(w + "/data/" + longName) + "\"")}},
      {"their folder with a 252-byte name in data/localstorage", [&] { rootsFolder(storage + "/" + longName); },
       {literally(foreign + storage + "/") + kAsideWithinPattern +
        literally(" why=\"" + notOwn(storage + "/" + longName) + "\"")}},
      {"their folder in data/localstorage beside theirs at .theirs.bad to .theirs.bad.99",
       [&] {
         rootsFolder(storage + "/theirs");
         rootsFolder(storage + "/.theirs.bad");
         for (int n = 1; n < 100; n++) rootsFolder(storage + "/.theirs.bad." + std::to_string(n));
       },
       {literally(foreign + storage + "/") + kAsideWithinPattern +
            literally(" why=\"" + notOwn(storage + "/theirs") + "\""),
        literally("level=WARN msg=\"папка данных: чужое под именем отложенного оставлено на месте, веб-вид таких имён "
                  "не использует\" count=100 path=" + storage + "/.theirs.bad")}},
      {"their logs beside theirs at logs.bad to logs.bad.99",
       [&] {
         for (const char* f : {"/logs", "/logs.bad"}) rootsFolder(d + f);
         for (int n = 1; n < 100; n++) rootsFolder(d + "/logs.bad." + std::to_string(n));
       },
       {literally("level=WARN msg=\"папка данных: прежнее отложенное не удалено, оно перенесено\" path=" + d +
                  "/logs.bad to=" + d + "/" + app::kLeftover + " err=\"" + d + "/logs.bad: " +
                  base::ErrNotOwn.Message() + " (владелец 0): в чужую папку удаление не входит\""),
        literally(foreign + d + "/logs.bad why=\"" + notOwn(d + "/logs") + "\"")},
       true},
      {"theirs at webview.bad and at the leftover's name, with a link of the user's own to set aside",
       [&] {
         for (const std::string& f : {d + "/" + app::kProfileSetAside, d + "/" + app::kLeftover}) rootsFolder(f);
         fs::create_directory_symlink("/nowhere", p.origin + "/link");
         ASSERT_TRUE(testsupport::GiveToUnprivileged(p.origin + "/link"));
       },
       {literally("level=WARN msg=\"папка данных: прежнее отложенное не удалено и не перенесено\" path=" + d + "/" +
                  app::kLeftover + " err="),
        literally("level=WARN msg=\"папка данных: прежнее отложенное не удалено, новое отложено рядом\" path=" + d +
                  "/" + app::kProfileSetAside + " to=" + d + "/" + app::kProfileSetAside + "-") +
            "[0-9a-z]{12}" + literally(" err="),
        literally("level=WARN msg=\"папка данных: ссылка отложена, веб-вид их не делает\" path=" + d + "/" +
                  app::kProfileSetAside + "-") +
            "[0-9a-z]{12}" + literally("/data/storage/ZH/link why=")},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    p.make();
    r.plant();
    EXPECT_EQ(testsupport::RunUnprivileged([&] { return prepareDataDir(d); }), 0);
    const std::string log = readAll(logFile());
    for (const std::string& line : r.logged) EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
    EXPECT_EQ(log.find("прежнее отложенное") != std::string::npos, r.earlier) << log;
    EXPECT_EQ(log.find("не используется"), std::string::npos) << log;
    p.expectKept();
    // All the web view would use is nobody's: nothing of root's, no link
    // (what is at the start's set-aside names is passed by).
    for (auto entry = fs::recursive_directory_iterator(w); entry != fs::recursive_directory_iterator(); ++entry) {
      const std::string name = entry->path().filename();
      if (std::regex_match(name, std::regex(kAsideWithinPattern)) ||
          (name.starts_with(".") && name.find(".bad") != std::string::npos)) {
        entry.disable_recursion_pending();
        continue;
      }
      struct stat st;
      ASSERT_EQ(::lstat(entry->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, testsupport::UnprivilegedUser().uid) << entry->path();
      EXPECT_FALSE(S_ISLNK(st.st_mode)) << entry->path();
    }
    struct stat st;
    ASSERT_EQ(::lstat((d + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::UnprivilegedUser().uid);
  }
}

// The start's removals of earlier set-asides are bounded, all told, and
// enter no folder of another user's. Below an earlier "webview.bad": a chain
// of 100,000 folders of theirs open to all (as one of theirs kept open could
// grow), one of the user's own deeper than the bound, and more entries of the
// user's own than the bound. None holds the start up: the earlier set-aside is moved to
// the leftover's name, told, with what the removal went through as far as
// the bound let it, and the start goes on with a new one. The entries the
// start looked at are counted by the removal itself; the preparation runs
// as nobody, another user's is root's.
TEST_F(AppTest, TheRemovalOfAnEarlierSetAsideIsBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const EarlierProfile p(dataDir());
  const std::string d = p.d, bad = d + "/" + app::kProfileSetAside, leftover = d + "/" + app::kLeftover;
  constexpr int kLevels = 100000, kOwnLevels = 4 * static_cast<int>(app::kMaxRemovalDepth);
  // A chain of `kLevels` folders "d" below `top` as MakeChain makes it, each
  // open to all, with its file.
  auto chain = [](const std::string& top) {
    const mode_t umask = ::umask(0);
    ASSERT_EQ(::mkdir(top.c_str(), 0777), 0);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < kLevels; i++) {
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      const bool ok = f >= 0 && ::write(f, "f", 1) == 1 && ::mkdirat(fd, "d", 0777) == 0;
      if (f >= 0) ::close(f);
      const int next = ok ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    ::umask(umask);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  // How many folders "d" deep the chain below `top` still goes.
  auto depth = [](const std::string& top) {
    int n = 0;
    for (int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0; n++) {
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      if (fd < 0) return n;
    }
    return n;
  };
  const std::string their = "/data/storage/theirs", own = "/data/deep", many = "/data/many";
  struct {
    const char* name;
    std::function<void()> plant;  // into the earlier "webview.bad"
    std::string err;              // why it stayed, as the log gives it
    int64_t looked;               // at most
    std::function<void()> check;  // what stays, below the leftover's name
  } rows[] = {
      {"a chain of theirs open to all", [&] { chain(bad + their); },
       bad + their + ": " + base::ErrNotOwn.Message() + " (владелец 0): в чужую папку удаление не входит", 8,
       [&] { EXPECT_TRUE(testsupport::ChainWhole(leftover + their, kLevels)); }},
      {"a chain of the user's own",
       [&] {
         ASSERT_EQ(testsupport::RunUnprivileged([&] {
                     return ::mkdir((bad + own).c_str(), 0700) == 0 && testsupport::MakeChain(bad + own, kOwnLevels) ? 0
                                                                                                                   : 1;
                   }),
                   0);
       },
       "", 4 * static_cast<int64_t>(app::kMaxRemovalDepth),
       [&] { EXPECT_EQ(depth(leftover + own), kOwnLevels); }},
      {"more entries of the user's own than the bound",
       [&] {
         ASSERT_EQ(testsupport::RunUnprivileged([&] {
                     if (::mkdir((bad + many).c_str(), 0700) != 0) return 1;
                     for (int64_t n = 0; n <= app::kMaxRemovalEntries; n++)
                       if (::close(::open((bad + many + "/" + std::to_string(n)).c_str(),
                                          O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) != 0)
                         return 2;
                     return 0;
                   }),
                   0);
       },
       "", app::kMaxRemovalEntries, [&] { EXPECT_TRUE(fs::is_directory(leftover + many)); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(base::RemoveTree(AT_FDCWD, d, d));  // chains too deep for fs::remove_all
    p.make();
    ASSERT_TRUE(fs::create_directories(bad + "/data/storage"));
    for (const std::string& f : {bad, bad + "/data", bad + "/data/storage"}) ASSERT_TRUE(testsupport::GiveToUnprivileged(f));
    r.plant();
    // A link of the user's own (the web view makes none) for the start to set aside.
    fs::create_directory_symlink("/nowhere", p.origin + "/link");
    ASSERT_TRUE(testsupport::GiveToUnprivileged(p.origin + "/link"));
    // The preparation as prepareDataDir does it, telling what its removals looked at.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int rc = testsupport::RunUnprivileged([&] {
      app::Tidied t;
      if (prepareDataDir(d, &t) != 0) return 1;
      return ::write(fds[1], &t.removalLooked, sizeof t.removalLooked) == sizeof t.removalLooked ? 0 : 2;
    });
    ::close(fds[1]);
    int64_t looked = -1;
    EXPECT_EQ(::read(fds[0], &looked, sizeof looked), static_cast<ssize_t>(sizeof looked));
    ::close(fds[0]);
    ASSERT_EQ(rc, 0);
    EXPECT_GT(looked, 0);
    EXPECT_LE(looked, r.looked);
    const std::string log = readAll(logFile());
    const std::string moved = "level=WARN msg=\"папка данных: прежнее отложенное не удалено, оно перенесено\" path=" +
                              bad + " to=" + leftover + " err=\"" + r.err;
    EXPECT_NE(log.find(moved), std::string::npos) << moved << "\n" << log.substr(0, 3000);
    EXPECT_NE(log.find("msg=\"папка данных: ссылка отложена, веб-вид их не делает\" path=" + bad +
                       "/data/storage/ZH/link"),
              std::string::npos)
        << log.substr(0, 3000);
    EXPECT_TRUE(fs::is_symlink(bad + "/data/storage/ZH/link"));
    p.expectKept();
    r.check();
  }
  EXPECT_FALSE(base::RemoveTree(AT_FDCWD, d, d));
}

}  // namespace
