#include "platform/fs/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"

namespace platform::fs {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;



// Waits (at most the hang guard) until the file exists and is not empty.
bool waitForFile(const std::string& path) {
  return testsupport::WaitUntil(
      [&] {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
      },
      testsupport::kHangGuard, std::chrono::milliseconds(10));
}

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"-a -b", {"-a", "-b"}},
      {"  -lang=ru\t-fullscreen  ", {"-lang=ru", "-fullscreen"}},
      {R"("C:\Program Files\x" -y)", {R"(C:\Program Files\x)", "-y"}},
      {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("")", {""}},
      {"имя=\"Мир игры\" -x", {"имя=Мир игры", "-x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.want) << c.text;
}

TEST(StartProgram, RunsInFolderWithArgumentsAndNoInheritedFiles) {
  TempDir dir;
  // A descriptor without close-on-exec that the program must not see.
  int opened = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leak = 57;
  ASSERT_EQ(::dup2(opened, leak), leak);
  ::close(opened);
  std::string script =
      "pwd > out.txt; printf '%s|' \"$@\" >> out.txt; ls /proc/self/fd > fds.txt; echo > done.txt";
  base::Error err = StartProgram("/bin/sh", {"-c", script, "sh", "a b", "Игра"}, dir.path());
  ::close(leak);
  ASSERT_FALSE(err) << err.Message();
  // The last file is written once the others are whole.
  ASSERT_TRUE(waitForFile(dir / "done.txt"));
  ASSERT_TRUE(waitForFile(dir / "fds.txt"));
  ASSERT_TRUE(waitForFile(dir / "out.txt"));
  EXPECT_EQ(ReadFile(dir / "out.txt"), dir.path() + "\na b|Игра|");
  // ls itself holds 0, 1, 2 and the folder it lists (3).
  std::istringstream fds(ReadFile(dir / "fds.txt"));
  std::string fd;
  int count = 0;
  while (fds >> fd) {
    ++count;
    EXPECT_NE(fd, std::to_string(leak));
  }
  EXPECT_LE(count, 4);
}

TEST(StartProgram, MissingProgramFails) {
  TempDir dir;
  base::Error err = StartProgram(dir / "nothing.exe", {}, dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
}

TEST(ErrorKinds, FoundThroughWrapping) {
  base::Error busy = base::Errorf("удаление: %w", base::PathErr("remove", "/x", EBUSY));
  base::Error txt = base::PathErr("open", "/game.exe", ETXTBSY);
  base::Error full = base::Errorf("a: %w", base::Errorf("b: %w", base::PathErr("write", "/x", ENOSPC)));
  base::Error xdev = base::Wrap(base::Errno(EXDEV), "rename a b: invalid cross-device link");
  base::Error quota = base::Errorf("a: %w", base::PathErr("write", "/x", EDQUOT));
  base::Error plain = base::NewError("device or resource busy");
  EXPECT_TRUE(IsDiskFull(quota));
  EXPECT_TRUE(IsBusy(busy));
  EXPECT_TRUE(IsBusy(txt));
  EXPECT_FALSE(IsBusy(plain));
  EXPECT_TRUE(IsDiskFull(full));
  EXPECT_FALSE(IsDiskFull(busy));
  EXPECT_TRUE(IsCrossDevice(xdev));
  EXPECT_FALSE(IsCrossDevice(base::Error()));
}

TEST(Files, LinksReadOnlyAndRemoval) {
  TempDir dir;
  WriteFile(dir / "a", "data");
  ASSERT_FALSE(HardLink(dir / "a", dir / "b"));
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "s").c_str()), 0);

  struct stat st;
  ASSERT_FALSE(Lstat(dir / "s", &st));
  EXPECT_TRUE(IsLink(st));
  ASSERT_FALSE(Lstat(dir / "a", &st));
  EXPECT_FALSE(IsLink(st));
  EXPECT_EQ(st.st_nlink, 2u);

  // The read-only attribute belongs to the file both names share.
  ASSERT_FALSE(SetMode(dir / "a", kReadOnlyMode));
  ASSERT_FALSE(Lstat(dir / "b", &st));
  EXPECT_TRUE(IsReadOnly(st));

  ASSERT_FALSE(base::MkdirAll(dir / "d/e", 0755));
  base::Error notEmpty = Remove(dir / "d");
  EXPECT_TRUE(base::Is(notEmpty, base::ErrExist)) << notEmpty.Message();
  EXPECT_FALSE(Remove(dir / "d/e"));
  EXPECT_FALSE(Remove(dir / "d"));
  EXPECT_FALSE(Remove(dir / "b"));
  base::Error gone = Remove(dir / "b");
  EXPECT_TRUE(base::Is(gone, base::ErrNotExist));
  EXPECT_EQ(gone.Message(), "remove " + (dir / "b") + ": no such file or directory");
}

TEST(Volumes, NearestExistingFolder) {
  TempDir dir;
  uint64_t here = 0, below = 0;
  ASSERT_FALSE(VolumeOf(dir.path(), &here));
  ASSERT_FALSE(VolumeOf(dir / "not/yet/there", &below));
  EXPECT_EQ(here, below);
}

}  // namespace
}  // namespace platform::fs

namespace platform::fs {
namespace {

// A copy of sleep started from a temporary folder is found there, and only there.
TEST(ProgramsIn, FindsProgramsRunFromTheFolder) {
  testsupport::TempDir dir;
  const std::string bin = dir / "bin";
  ASSERT_TRUE(!base::MkdirAll(bin, 0755));
  const std::string exe = bin + "/sleeper";
  ASSERT_EQ(::system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(exe.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<Process> found;
  base::Error listed;
  testsupport::WaitUntil(
      [&] {
        listed = ProgramsIn(dir.path(), &found);
        return listed || !found.empty();
      },
      testsupport::kHangGuard, std::chrono::milliseconds(10));
  ASSERT_FALSE(listed);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Pid, pid);
  EXPECT_EQ(found[0].Exe, exe);
  std::vector<Process> elsewhere;
  ASSERT_FALSE(ProgramsIn(dir.path() + "-other", &elsewhere));
  EXPECT_TRUE(elsewhere.empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(ProgramsIn(dir.path(), &found));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(ProgramsIn("relative", &found));
}

// Starts `program` with `args` (argv, from argv[0]) working in `cwd`, in a
// process group of its own, so that ending it also ends what a shell started
// (an orphaned sleep would hold the test's output open). Answers once the
// child runs the program (before that it is a copy of this process): its
// pid, or -1.
pid_t startIn(const std::string& cwd, const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        char buf[4096];
        ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
        return n > 0 && std::string(buf, static_cast<size_t>(n)) != self;
      },
      testsupport::kHangGuard, std::chrono::milliseconds(10)));
  return pid;
}

// What ProgramsIn(folder) finds the process `pid` by ("" when it is not
// found); the process and its group are ended after.
std::string foundThenEnd(const std::string& folder, pid_t pid) {
  std::vector<Process> found;
  EXPECT_FALSE(ProgramsIn(folder, &found));
  std::string got;
  for (const Process& p : found)
    if (p.Pid == pid) got = p.Path;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// A script run by an interpreter is found by its command line, a program
// working in the folder by its working folder; a folder whose name merely
// starts with the folder's name is another folder.
TEST(ProgramsIn, FindsScriptsAndProgramsWorkingInTheFolder) {
  testsupport::TempDir dir;
  const std::string bin = dir / "bin", other = dir.path() + "-other";
  ASSERT_TRUE(!base::MkdirAll(bin, 0755));
  ASSERT_TRUE(!base::MkdirAll(other, 0755));
  const std::string script = bin + "/run.sh";
  ASSERT_TRUE(!base::WriteFileAtomic(script, "sleep 30\n", 0644));
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::string found;  // "" when the process is not tied to the folder
  } cases[] = {
      {"/", {"/bin/sh", dir / "bin/../bin/run.sh"}, script},
      {bin, {"/bin/sleep", "30"}, bin},
      {other, {"/bin/sleep", "30"}, ""},
      {"/", {"/bin/sh", "-c", "sleep 30; :", other + "/x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.args.back());
    pid_t pid = startIn(c.cwd, c.args[0], c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(foundThenEnd(dir.path(), pid), c.found);
  }
}

// A folder reached through a link is the folder it leads to: a program
// whose executable, working folder or script lies there is found by the
// link's path too, and so is one whose own name (argv[0]) names a file
// there while its executable lies elsewhere.
TEST(ProgramsIn, SeesThroughLinksAndLooksAtTheProgramsOwnName) {
  testsupport::TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  const std::string real = top + "/real", bin = real + "/bin", link = top + "/link";
  ASSERT_TRUE(!base::MkdirAll(bin, 0755));
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string exe = bin + "/sleeper", script = bin + "/run.sh";
  ASSERT_EQ(::system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
  ASSERT_TRUE(!base::WriteFileAtomic(script, "sleep 30\n", 0644));
  struct Case {
    const char* name;
    std::string program, cwd;
    std::vector<std::string> args;  // argv, from argv[0]
    std::string folder;             // asked about
    std::string found;
  } cases[] = {
      {"executable through the link", link + "/bin/sleeper", "/", {"sleeper", "30"}, link, exe},
      {"executable, asked by the link", exe, "/", {"sleeper", "30"}, link, exe},
      {"working folder", "/bin/sleep", link + "/bin", {"sleep", "30"}, link, bin},
      {"script named through the link", "/bin/sh", "/", {"sh", link + "/bin/run.sh"}, real, script},
      {"own name", "/bin/sleep", "/", {real + "/bin/game.exe", "30"}, link, real + "/bin/game.exe"},
      {"own name elsewhere", "/bin/sleep", "/", {top + "/other/game.exe", "30"}, link, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = startIn(c.cwd, c.program, c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(foundThenEnd(c.folder, pid), c.found);
  }
}

}  // namespace
}  // namespace platform::fs
