#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/appdata.h"
#include "app/run.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  std::string s;
  EXPECT_FALSE(base::ReadFile(path, &s)) << path;
  return s;
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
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
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dataDir() const { return root_ + "/Tavrin"; }
  std::string logFile() const { return dataDir() + "/logs/app.log"; }

  struct Result {
    int code = -1;
    std::string out, err;
  };
  // Runs the program with `args` and an environment of only `env`.
  Result runProgram(std::vector<std::string> args, std::vector<std::string> env) {
    const std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), TAVRIN_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The sanitizers' settings go along so that the child is checked alike.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    Result r;
    int rc = posix_spawn(&pid, TAVRIN_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    return r;
  }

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

TEST_F(AppTest, StartUpLogsStartAndEnd) {
  ASSERT_FALSE(app::run());
  ASSERT_FALSE(app::run());  // a second start appends to the same log
  const std::string log = readAll(logFile());
  const std::string oneRun =
      "time=\\S+ level=INFO msg=запуск version=0\\.13\\.1 debug=false\n"
      "time=\\S+ level=INFO msg=\"приложение закрыто\"\n";
  EXPECT_TRUE(std::regex_match(log, std::regex("(" + oneRun + "){2}")))
      << log;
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
  base::Error e = app::run();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("каталог журнала: ", 0), 0u) << e.Message();

  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  ASSERT_FALSE(base::MkdirAll(logFile()));  // a folder where the log file belongs
  e = app::run();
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
    r = runProgram(args, {local});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(readAll(logFile()).find("msg=\"приложение закрыто\""), std::string::npos);

  // No data folder: only standard error tells.
  r = runProgram({}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrin: каталог локальных данных: не задан ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME\n");

  fs::remove_all(dataDir());
  ASSERT_FALSE(base::MkdirAll(logFile()));
  r = runProgram({}, {local});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tavrin: журнал: open " + logFile() + ": is a directory\n");
}

}  // namespace
