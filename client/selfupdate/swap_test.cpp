/*
 * Exercises the self-update's file handling on temporary folders: flag parsing, neighbour names,
 * swap, rollback, clean-up, supervision and the update lock. The fixtures build on each other:
 * Files gives a folder with its Paths, Scripts adds shell programs that record their starts in
 * `out`, and Tidying adds a fake clock, a log kept in memory and a completion signal. Tests put
 * file contents in place, call one operation, then check the contents, modes, step names or exact
 * log texts. The kill tests start this same program again as a child and look at what is left on
 * disk after SIGKILL.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/testutil.h"
#include "pkg/base/files.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace selfupdate {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Asks about the name itself, not its target: symlink_status does not follow links, so a dangling
// link still counts as existing.
bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// Malformed values must leave the defaults, not half-parsed flags. A version of 20 characters is
// kept and one of 21 is dropped, as is one with a "-beta" suffix. Flag names must match whole, so
// "--update-supervisorx" sets nothing.
TEST(Launch, Parse) {
  struct {
    std::vector<std::string> args;
    LaunchFlags want;
  } cases[] = {
      {{"--update-supervisor", "--pid=42", "--from=1.2.3", "--to=1.3.0"}, {true, 42, "1.2.3", "1.3.0", "", ""}},
      {{"--from=1.2.3-beta", "--to=" + std::string(21, '1')}, {}},
      {{"--to=" + std::string(20, '1')}, {false, 0, "", std::string(20, '1'), "", ""}},
      {{"--pid=abc", "--update-supervisor=1", "--update-supervisorx"}, {}},
      {{"--pid=7", "--pid=x"}, {}},
      {{"--updated-from=1.0.0", "--update-failed=2.0.0", "--updated-from=1.1.0", "other", "--version"},
       {false, 0, "", "", "1.1.0", "2.0.0"}},
  };
  // A repeated flag is settled by its last occurrence: "--updated-from=1.1.0" beats 1.0.0, and
  // "--pid=x" after "--pid=7" leaves PID at 0 instead of keeping 7.
  for (const auto& c : cases) {
    LaunchFlags f = ParseLaunch(c.args);
    EXPECT_EQ(f.Supervisor, c.want.Supervisor);
    EXPECT_EQ(f.PID, c.want.PID);
    EXPECT_EQ(f.From, c.want.From);
    EXPECT_EQ(f.To, c.want.To);
    EXPECT_EQ(f.UpdatedFrom, c.want.UpdatedFrom);
    EXPECT_EQ(f.UpdateFailed, c.want.UpdateFailed);
  }
}

TEST(Paths, Neighbours) {
  Paths p = PathsFor("C:\\x\\app.exe");
  EXPECT_EQ(p.New, "C:\\x\\app.new.exe");
  EXPECT_EQ(p.Old, "C:\\x\\app.old.exe");
  EXPECT_EQ(p.Bad, "C:\\x\\app.bad.exe");
  // The dot in "my.dir" belongs to the folder, so the suffix goes at the end of the file name and
  // does not split the path there.
  p = PathsFor("C:\\my.dir\\app");
  EXPECT_EQ(p.New, "C:\\my.dir\\app.new");
  p = PathsFor("/opt/tavrin/tavrin");
  EXPECT_EQ(p.Old, "/opt/tavrin/tavrin.old");
  EXPECT_EQ(p.Lock, "/opt/tavrin/tavrin.lock");
  EXPECT_EQ(PathsFor("").New, ".new");

  std::string exe;
  ASSERT_TRUE(ExeFromOld("C:\\x\\app.old.exe", &exe));
  EXPECT_EQ(exe, "C:\\x\\app.exe");
  ASSERT_TRUE(ExeFromOld("/opt/t/tavrin.old", &exe));
  EXPECT_EQ(exe, "/opt/t/tavrin");
  EXPECT_FALSE(ExeFromOld("C:\\x\\app.exe", &exe));
  // Only the file name counts: ".old" in a folder's name does not make a kept version. The next
  // case is refused because nothing would remain as the executable's name.
  EXPECT_FALSE(ExeFromOld("/opt/t.old/tavrin", &exe));
  EXPECT_FALSE(ExeFromOld("/opt/t/.old", &exe));
  // Both ways round for names with and without an extension.
  for (const char* e : {"/opt/t/tavrin", "/opt/t/tavrin.bin", "/opt/t/x.old", "C:\\x\\app.exe"}) {
    ASSERT_TRUE(ExeFromOld(PathsFor(e).Old, &exe)) << e;
    EXPECT_EQ(exe, e);
  }
}

// EBUSY is retried and ENOENT is not. The waits grow by 150 ms each, from 150 ms to 1200 ms, so
// their sum is 150 * (1 + 2 + ... + 8) = 5400 ms.
TEST(Retry, EightTriesWithGrowingWaits) {
  int tries = 0;
  std::vector<base::Duration> waits;
  // The wait function is passed in and only records the durations, so the test does not really
  // sleep for 5.4 seconds.
  base::Error e = Retry([&] { return ++tries, base::Errno(EBUSY); }, [&](base::Duration d) { waits.push_back(d); });
  EXPECT_EQ(base::ErrnoOf(e), EBUSY);
  EXPECT_EQ(tries, 8);
  // Eight waits for eight tries: the last failure is followed by a wait as well.
  ASSERT_EQ(waits.size(), 8u);
  base::Duration total{};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(waits[i], 150ms * (i + 1));
    total += waits[i];
  }
  EXPECT_EQ(total, 5400ms);

  tries = 0;
  waits.clear();
  e = Retry([&] { return ++tries, base::Errno(ENOENT); }, [&](base::Duration d) { waits.push_back(d); });
  EXPECT_TRUE(base::Is(e, base::ErrNotExist));
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(waits.empty());

  tries = 0;
  // Fails on tries 1 and 2 and succeeds on try 3; success must end the loop at once and clear the
  // earlier error.
  e = Retry([&]() -> base::Error { return ++tries < 3 ? base::Errno(EBUSY) : base::Error(); }, [](base::Duration) {});
  EXPECT_FALSE(e);
  EXPECT_EQ(tries, 3);
}

struct Files {
  TempDir dir;
  // Built from dir, so dir has to stay declared before it: members are initialised in order of
  // declaration.
  Paths p = PathsFor(dir / "app");
  // Sets the mode after writing, so the file is executable whatever the umask is.
  void put(const std::string& path, const std::string& content) {
    WriteFile(path, content);
    ::chmod(path.c_str(), 0755);
  }
};

TEST(Swap, PutsTheNewVersionInPlace) {
  Files f;
  f.put(f.p.Exe, "old");
  // A kept version from an earlier update must not block the swap; it is overwritten by the
  // version being replaced now.
  f.put(f.p.Old, "older leftover");
  // The new file gets mode 0600, without an execute bit, so the 0755 checked at the end can only
  // come from the swap.
  WriteFile(f.p.New, "new");
  ::chmod(f.p.New.c_str(), 0600);
  std::vector<std::string> steps;
  ASSERT_FALSE(Swap(f.p, [&](const char* s) { steps.push_back(s); }));
  EXPECT_EQ(ReadFile(f.p.Exe), "new");
  EXPECT_EQ(ReadFile(f.p.Old), "old");
  EXPECT_FALSE(exists(f.p.New));
  // The order matters: the running version is kept before the new one takes its name, so there is
  // a copy to go back to.
  EXPECT_EQ(steps, (std::vector<std::string>{"old-kept", "new-placed"}));
  // The new file runs like the one it replaced.
  struct stat st;
  ASSERT_EQ(::stat(f.p.Exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Swap, Refusals) {
  Files f;
  f.put(f.p.Exe, "old");
  base::Error e = Swap(f.p);
  EXPECT_TRUE(base::Is(e, base::ErrNotExist));
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(e.Message().rfind("новая версия не скачана: ", 0), 0u) << e.Message();
  EXPECT_EQ(ReadFile(f.p.Exe), "old");

  // The new file cannot take the executable's name (it vanished after the
  // running version was kept): the running version keeps its name.
  Files g;
  g.put(g.p.Exe, "old");
  WriteFile(g.p.New, "new");
  // The hook runs inside Swap right after the named step, which lets the test make the following
  // rename fail.
  e = Swap(g.p, [&](const char* s) {
    if (std::string_view(s) == "old-kept") std::filesystem::remove(g.p.New);
  });
  EXPECT_EQ(e.Message().rfind("новая версия не встала на место: rename ", 0), 0u) << e.Message();
  EXPECT_EQ(ReadFile(g.p.Exe), "old");
  // The failed swap also takes back its kept copy, so the folder does not look as if an update had
  // happened.
  EXPECT_FALSE(exists(g.p.Old));
}

// A link in the new file's place is neither followed nor moved in.
TEST(Swap, NeverFollowsALink) {
  Files f;
  f.put(f.p.Exe, "old");
  const std::string victim = f.dir / "victim";
  WriteFile(victim, "someone's file");
  ::chmod(victim.c_str(), 0600);
  ASSERT_EQ(::symlink(victim.c_str(), f.p.New.c_str()), 0);
  base::Error e = Swap(f.p);
  EXPECT_EQ(e.Message().rfind("новая версия не скачана: ", 0), 0u) << e.Message();
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  // An unchanged 0600 shows that the swap did not set the executable's mode through the link.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(victim), "someone's file");
  EXPECT_EQ(ReadFile(f.p.Exe), "old");
  // lstat looks at the name itself; stat would report a regular file even if the link had been
  // moved into place.
  ASSERT_EQ(::lstat(f.p.Exe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(exists(f.p.Old));
}

TEST(Rollback, PutsThePreviousVersionBack) {
  Files f;
  f.put(f.p.Exe, "new");
  f.put(f.p.Old, "old");
  // A leftover bad version is replaced by the version that is being rolled back.
  f.put(f.p.Bad, "bad leftover");
  std::vector<std::string> steps;
  ASSERT_FALSE(Rollback(f.p, [&](const char* s) { steps.push_back(s); }));
  EXPECT_EQ(ReadFile(f.p.Exe), "old");
  EXPECT_EQ(ReadFile(f.p.Bad), "new");
  EXPECT_FALSE(exists(f.p.Old));
  EXPECT_EQ(steps, (std::vector<std::string>{"bad-kept", "old-placed"}));

  // A missing executable is accepted.
  Files g;
  g.put(g.p.Old, "old");
  ASSERT_FALSE(Rollback(g.p));
  EXPECT_EQ(ReadFile(g.p.Exe), "old");

  Files h;
  h.put(h.p.Exe, "new");
  base::Error e = Rollback(h.p);
  EXPECT_TRUE(base::Is(e, base::ErrNotExist));
  EXPECT_EQ(e.Message().rfind("прежней версии нет: ", 0), 0u);
  // With no previous version to return to, the rollback must fail before it moves the executable
  // away.
  EXPECT_EQ(ReadFile(h.p.Exe), "new");
}

TEST(Cleanup, RemovesTheNeighboursOnly) {
  Files f;
  EXPECT_TRUE(Cleanup(f.p).empty());
  for (const std::string& p : {f.p.Exe, f.p.Old, f.p.Bad, f.p.New, f.p.New + ".tvnpart"}) WriteFile(p, "x");
  // Cleanup reports bare file names of what it removed, in this fixed order; with nothing to
  // remove the list is empty.
  EXPECT_EQ(Cleanup(f.p), (std::vector<std::string>{"app.old", "app.bad", "app.new", "app.new.tvnpart"}));
  EXPECT_TRUE(exists(f.p.Exe));
  EXPECT_FALSE(exists(f.p.Old));
}

// ---- the supervisor with small shell programs ----

struct Scripts : Files {
  std::string out = dir / "out";
  // A program that appends its name and arguments to `out` and then does `then`.
  void program(const std::string& path, const std::string& name, const std::string& then) {
    // Appending keeps the starts in order, one line each, so the content of `out` shows which
    // version ran first and with which arguments.
    put(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + out + "'\n" + then + "\n");
  }
  std::vector<std::string> lines;
  // The log function captures this, so the fixture must outlive the Supervision. pid stays at its
  // default; only the tests about the previous process set it.
  Supervision sup(base::Duration watch) {
    Supervision s;
    s.paths = p;
    s.from = "1.0.0";
    s.to = "1.1.0";
    s.watch = watch;
    s.logf = [this](const std::string& l) { lines.push_back(l); };
    return s;
  }
  // Waits (at most the hang guard) until `out` holds n lines.
  std::string waitOut(size_t n) {
    // A started program may write its line after Supervise has returned, hence the polling.
    // Counting newlines leaves out a line that is not finished. On timeout the text read so far is
    // returned and the caller's comparison fails.
    testsupport::WaitUntil(
        [&] {
          std::string t = ReadFile(out);
          return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= n;
        },
        testsupport::kHangGuard, 10ms);
    return ReadFile(out);
  }
};

TEST(Supervise, NewVersionThatEndsWellStays) {
  Scripts s;
  s.program(s.p.Exe, "new", "exit 0");
  s.program(s.p.Old, "old", "exit 0");
  base::Error err;
  // The program exits with 0 long before the 30 s are over; a clean exit within the watch counts
  // as success and must not cause a rollback.
  EXPECT_TRUE(Supervise(s.sup(30s), &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(s.waitOut(1), "new --updated-from=1.0.0\n");
  EXPECT_EQ(s.lines, (std::vector<std::string>{"версия 1.1.0 запущена, наблюдение 30s",
                                               "версия 1.1.0 закрыта без ошибки"}));
}

TEST(Supervise, NewVersionThatRunsStays) {
  Scripts s;
  s.program(s.p.Exe, "new", "sleep 2");
  s.program(s.p.Old, "old", "exit 0");
  base::Error err;
  // The program sleeps for 2 s and the watch lasts 200 ms, so Supervise returns while the new
  // version is still running.
  EXPECT_TRUE(Supervise(s.sup(200ms), &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(s.lines.back(), "версия 1.1.0 работает");
  // The supervisor leaves the previous version on disk; removing it is the job of Tidy in a later
  // start.
  EXPECT_TRUE(exists(s.p.Old));
}

TEST(Supervise, FailingVersionIsRolledBack) {
  Scripts s;
  s.program(s.p.Exe, "new", "exit 1");
  s.program(s.p.Old, "old", "exit 0");
  base::Error err;
  // False means that the new version did not stay. The empty err tells that the rollback itself
  // worked.
  EXPECT_FALSE(Supervise(s.sup(30s), &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(s.waitOut(2), "new --updated-from=1.0.0\nold --update-failed=1.1.0\n");
  EXPECT_EQ(s.lines, (std::vector<std::string>{"версия 1.1.0 запущена, наблюдение 30s",
                                               "версия 1.1.0 не запустилась: exit status 1",
                                               "возвращена версия 1.0.0"}));
  EXPECT_TRUE(exists(s.p.Bad));
  EXPECT_FALSE(exists(s.p.Old));
}

// A start that fails outright takes the same way back as an early exit with an error. Without any
// execute bit the start fails even for root.
TEST(Supervise, NewVersionThatCannotStartIsRolledBack) {
  Scripts s;
  WriteFile(s.p.Exe, "not a program");  // no execute bit
  ::chmod(s.p.Exe.c_str(), 0644);
  s.program(s.p.Old, "old", "exit 0");
  base::Error err;
  EXPECT_FALSE(Supervise(s.sup(30s), &err));
  EXPECT_EQ(s.waitOut(1), "old --update-failed=1.1.0\n");
  EXPECT_EQ(ReadFile(s.p.Bad), "not a program");
}

TEST(Supervise, RollbackWithoutThePreviousVersion) {
  Scripts s;
  s.program(s.p.Exe, "new", "exit 3");
  base::Error err;
  // False together with an error: the new version failed and there was nothing to go back to.
  EXPECT_FALSE(Supervise(s.sup(30s), &err));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_EQ(s.lines.back().rfind("прежняя версия не возвращена: прежней версии нет: ", 0), 0u) << s.lines.back();
}

TEST(Supervise, WaitsForThePreviousProcess) {
  Scripts s;
  const std::string ended = s.dir / "ended";
  // The new version reports whether the previous process had ended when it started.
  s.put(s.p.Exe, "#!/bin/sh\nif [ -e '" + ended + "' ]; then echo after >> '" + s.out + "'; else echo before >> '" +
                     s.out + "'; fi\n");
  // The child creates the file as its last act before exiting, so a new version started too early
  // would find it missing and write "before". _exit keeps the forked copy from running the test
  // program's exit handlers.
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(300 * 1000);
    ::close(::open(ended.c_str(), O_WRONLY | O_CREAT, 0600));
    ::_exit(0);
  }
  // Reap it from a thread so that its end is seen (a zombie has ended too).
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  Supervision sup = s.sup(30s);
  sup.pid = child;
  base::Error err;
  EXPECT_TRUE(Supervise(sup, &err));
  reaper.join();
  EXPECT_EQ(s.waitOut(1), "after\n");

  // A previous process that does not end: nothing is started.
  Scripts t;
  t.program(t.p.Exe, "new", "exit 0");
  Supervision stuck = t.sup(30s);
  // This test's own process is certain to be alive during the call, so the 100 ms limit has to run
  // out.
  stuck.pid = ::getpid();
  stuck.oldExitLimit = 100ms;
  // True here does not mean that the new version runs, only that nothing was rolled back; err
  // carries the reason.
  EXPECT_TRUE(Supervise(stuck, &err));
  EXPECT_EQ(err.Message(), "прежнее приложение не закрылось");
  EXPECT_EQ(t.lines, (std::vector<std::string>{
                         "прежнее приложение не закрылось за 100ms: новая версия запустится при следующем запуске"}));
  EXPECT_FALSE(exists(t.out));
}

TEST(UpdateLogFile, LineFormat) {
  TempDir d;
  {
    // The inner block destroys the log before its file is read.
    UpdateLog log(d / "logs");
    ASSERT_TRUE(log.ok());
    log.Line("сторож обновления: 1.0.0 → 1.1.0");
  }
  struct stat st;
  ASSERT_EQ(::stat((d / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d / "logs/update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string t = ReadFile(d / "logs/update.log");
  // The line starts with a 19-character date and time, 10 + 1 + 8, and a blank, which makes 20.
  // size() counts bytes, so the Cyrillic text and the arrow are measured the same way on both
  // sides.
  ASSERT_EQ(t.size(), 20u + std::string("сторож обновления: 1.0.0 → 1.1.0\n").size());
  for (size_t i : {4u, 7u}) EXPECT_EQ(t[i], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t.substr(19), " сторож обновления: 1.0.0 → 1.1.0\n");
  UpdateLog none("");
  EXPECT_FALSE(none.ok());
  // A log that is not open must still accept lines, so callers need not check ok() first.
  none.Line("dropped");
}

// ---- clean-up after an update ----

struct Is : Instance {
  bool primary;
  explicit Is(bool p) : primary(p) {}
  bool Primary() const override { return primary; }
};

struct Tidying : Files {
  base::FakeClock clock;
  Gate gate;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  // Uses sink and clock, which therefore have to be declared above it.
  base::Logger log{sink, &clock};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void leftovers() {
    for (const std::string& p : {p.Exe, p.Old, p.Bad, p.New, p.New + ".tvnpart"}) WriteFile(p, "x");
  }
  // The options hold pointers into this fixture, so a test with a delayed clean-up must call
  // waitDone before the fixture goes away.
  TidyOptions opts() {
    TidyOptions o;
    o.exe = p.Exe;
    o.version = "1.1.0";
    o.clock = &clock;
    o.gate = &gate;
    o.done = [this] {
      std::lock_guard<std::mutex> l(mu);
      done = true;
      // Notifying under the lock keeps waitDone from returning, and the test from destroying cv,
      // before notify_all has finished.
      cv.notify_all();
    };
    return o;
  }
  void waitDone() {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, testsupport::kHangGuard, [&] { return done; }));
  }
};

TEST(Tidy, OrdinaryStartCleansAtOnce) {
  Tidying t;
  t.leftovers();
  // Without update flags the files are removed before Tidy returns, so the checks need no wait.
  Tidy({}, t.log, Is(true), t.opts());
  EXPECT_FALSE(exists(t.p.Old));
  EXPECT_FALSE(exists(t.p.New + ".tvnpart"));
  EXPECT_TRUE(exists(t.p.Exe));
  EXPECT_NE(t.sink->Text().find(
                R"(msg="обновление: убраны файлы прошлого обновления" files="[app.old app.bad app.new app.new.tvnpart]")"),
            std::string::npos)
      << t.sink->Text();
  // Nothing to remove: nothing logged.
  Tidying u;
  Tidy({}, u.log, Is(true), u.opts());
  EXPECT_EQ(u.sink->Text(), "");
}

TEST(Tidy, SecondLaunchDoesNothing) {
  Tidying t;
  t.leftovers();
  Tidy({}, t.log, Is(false), t.opts());
  // The primary check comes before the flags: even a start marked as updated leaves files and log
  // alone when another instance is the primary one.
  Tidy(ParseLaunch({"--updated-from=1.0.0"}), t.log, Is(false), t.opts());
  EXPECT_TRUE(exists(t.p.Old));
  EXPECT_TRUE(exists(t.p.New));
  EXPECT_EQ(t.sink->Text(), "");
}

TEST(Tidy, FailedUpdateKeepsTheBadVersion) {
  Tidying t;
  t.leftovers();
  Tidy(ParseLaunch({"--update-failed=1.2.0"}), t.log, Is(true), t.opts());
  // The bad version survives this start although it is otherwise one of the files to be cleaned
  // up.
  EXPECT_TRUE(exists(t.p.Bad));
  EXPECT_NE(t.sink->Text().find("level=WARN msg=\"обновление не удалось: новая версия не запустилась, возвращена "
                                "прежняя\" failed=1.2.0"),
            std::string::npos)
      << t.sink->Text();
}

TEST(Tidy, UpdatedStartCleansNinetySecondsLater) {
  Tidying t;
  t.leftovers();
  Tidy(ParseLaunch({"--updated-from=1.0.0"}), t.log, Is(true), t.opts());
  EXPECT_NE(t.sink->Text().find("msg=\"приложение обновлено\" from=1.0.0 to=1.1.0"), std::string::npos);
  // The clean-up must be asleep on the fake clock before time moves; otherwise its 90 s would be
  // counted from the advanced time and the steps of 89 s and 1 s would not wake it.
  ASSERT_TRUE(t.clock.WaitForSleepers(1));
  t.clock.Advance(89s);
  EXPECT_TRUE(exists(t.p.Old));
  t.clock.Advance(1s);
  t.waitDone();
  EXPECT_FALSE(exists(t.p.Old));
  EXPECT_FALSE(exists(t.p.New));
}

TEST(Tidy, UpdatedStartLeavesAnUpdateStartedMeanwhile) {
  Tidying t;
  t.leftovers();
  Tidy(ParseLaunch({"--updated-from=1.0.0"}), t.log, Is(true), t.opts());
  ASSERT_TRUE(t.clock.WaitForSleepers(1));
  t.gate.BeginUpdate();  // the updater has begun to download the next version
  t.clock.Advance(90s);
  // done is called even when the clean-up decides to leave the files, so this wait ends in both
  // cases.
  t.waitDone();
  EXPECT_TRUE(exists(t.p.New));
  EXPECT_TRUE(exists(t.p.New + ".tvnpart"));
  EXPECT_TRUE(exists(t.p.Old));
}

// While an update is handed over (another process holds the update lock:
// the updated application or its supervisor), an ordinary start leaves the
// files; once the lock is gone the next one removes them.
TEST(Tidy, LeavesTheFilesWhileAnUpdateIsHandedOver) {
  Tidying t;
  t.leftovers();
  // A second Gate plays the other process, so the lock has to keep out another holder within one
  // process too.
  Gate updating;
  ASSERT_FALSE(updating.HoldUpdateLock(t.p.Lock));
  EXPECT_GE(updating.UpdateLockFd(), 0);
  Tidy({}, t.log, Is(true), t.opts());
  for (const std::string& p : {t.p.Old, t.p.Bad, t.p.New, t.p.New + ".tvnpart"}) EXPECT_TRUE(exists(p)) << p;
  EXPECT_NE(t.sink->Text().find("msg=\"обновление: файлы прошлого обновления оставлены, обновление ещё идёт\""),
            std::string::npos)
      << t.sink->Text();
  updating.ReleaseUpdateLock();
  EXPECT_EQ(updating.UpdateLockFd(), -1);
  Tidy({}, t.log, Is(true), t.opts());
  EXPECT_FALSE(exists(t.p.Old));
  EXPECT_TRUE(exists(t.p.Exe));
}

// A lock file another user left beside the executable (from a time the
// folder was open to all) is no update that runs: no update of this user's
// can hold it. An ordinary start removes the leftovers and says why updates
// will not go.
TEST(Tidy, AnotherUsersLockIsNoUpdateThatRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can leave the lock";
  Tidying t;
  t.leftovers();
  ASSERT_EQ(::chmod(t.dir.path().c_str(), 0777), 0);
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              // O_EXCL makes sure that the other user creates the file and therefore owns it.
              const int fd = ::open(t.p.Lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
            }),
            0);
  // The folder is closed again before Tidy runs, so the lock's owner is the only thing left that
  // is out of order.
  ASSERT_EQ(::chmod(t.dir.path().c_str(), 0755), 0);
  Tidy({}, t.log, Is(true), t.opts());
  for (const std::string& p : {t.p.Old, t.p.Bad, t.p.New, t.p.New + ".tvnpart"}) EXPECT_FALSE(exists(p)) << p;
  EXPECT_TRUE(exists(t.p.Exe));
  const std::string log = t.sink->Text();
  EXPECT_EQ(log.find("обновление ещё идёт"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"обновление: файл блокировки обновления не годится, обновления не пойдут\" err=\"" +
                     t.p.Lock + ": " + base::ErrNotOwn.Message()),
            std::string::npos)
      << log;
}

// A lock file that others could once open (made 0666 by an earlier run or
// by hand) is replaced by a fresh one, not narrowed: another user who opened
// it while it was loose and holds a lock through that descriptor stops
// neither an update nor the clean-up.
TEST(UpdateLock, ALooseLockFileIsMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can hold the lock";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may reach the lock
  const std::string lock = dir / "tavrin.lock";
  WriteFile(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  struct stat before;
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);

  // Another user opens it and holds an exclusive lock until told to let go.
  int ready[2], release[2];
  // One pipe tells the test that the lock is taken, the other tells the holder to let go.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::atomic<int> held{-1};
  // RunUnprivileged returns the callback's result and so blocks until the lock is let go; the
  // thread leaves the test free meanwhile.
  std::thread holder([&] {
    held = testsupport::RunUnprivileged([&] {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) return 2;
      return ::read(release[0], &c, 1) >= 0 ? 0 : 3;
    });
  });
  pollfd p{ready[0], POLLIN, 0};
  // The time limit keeps a holder that failed to open or lock the file from hanging the test.
  const bool locked = ::poll(&p, 1, int(std::chrono::milliseconds(testsupport::kHangGuard).count())) == 1;
  EXPECT_TRUE(locked) << "the other user's lock was not taken";

  // A plain if instead of ASSERT: returning early would destroy the joinable thread and end the
  // whole program.
  if (locked) {
    Gate updating;
    base::Error e = updating.HoldUpdateLock(lock, base::Context::Background(), nullptr, 1s);
    EXPECT_FALSE(e) << e.Message();
    // Released first, because WhileNoUpdate would otherwise find this test's own lock held.
    updating.ReleaseUpdateLock();
    bool cleaned = false;
    EXPECT_TRUE(WhileNoUpdate(lock, [&] { cleaned = true; }));
    EXPECT_TRUE(cleaned);
    struct stat after;
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, ::geteuid());
    // The inode number is reliable here: the holder still has the old file open, so its number
    // cannot have been given to the new one.
    EXPECT_NE(after.st_ino, before.st_ino);
  }
  char c = 'x';
  // Sent only after the checks, so the other user's lock was held throughout them.
  EXPECT_EQ(::write(release[1], &c, 1), 1);
  holder.join();
  EXPECT_EQ(held, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // Nothing of the replacement is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "tavrin.lock") << e.path();
}

// ---- a kill between the swap's steps ----

// The swap or rollback, run by a copy of this test program that is killed
// with SIGKILL at a step; the executable must then be one of the two
// complete versions.
void killAt(const char* step, bool rollback) {
  Files f;
  // Different letters and lengths make a mixed or cut-off file differ from both versions.
  const std::string oldBytes(300000, 'o'), newBytes(400000, 'n');
  if (rollback) {
    f.put(f.p.Exe, newBytes);
    f.put(f.p.Old, oldBytes);
  } else {
    f.put(f.p.Exe, oldBytes);
    f.put(f.p.New, newBytes);
  }
  // A fatal failure inside KillAt only returns from KillAt; the wrapper stops this function as
  // well.
  ASSERT_NO_FATAL_FAILURE(testutil::KillAt(f.p, step, rollback, f.dir / "stopped"));
  const std::string now = ReadFile(f.p.Exe);
  EXPECT_TRUE(now == oldBytes || now == newBytes) << step << ": " << now.size() << " bytes";
  // The version that gave up the name must be complete too: after a swap the old one lies under
  // Old, after a rollback the new one lies under Bad.
  const std::string other = rollback ? ReadFile(f.p.Bad) : ReadFile(f.p.Old);
  EXPECT_EQ(other, rollback ? newBytes : oldBytes);
}

TEST(Kill, BetweenTheSwapsSteps) {
  // Each step name has to fit its direction. A step that is not reached lets the child exit on its
  // own, and KillAt reports that as a failure.
  killAt("old-kept", false);
  killAt("new-placed", false);
  killAt("bad-kept", true);
  killAt("old-placed", true);
}

// KillAt starts the child with a filter for exactly this test name, so the two must change
// together. In the child the call does not come back: it pauses at the step or exits. It returns
// false only in an ordinary run.
TEST(KillChild, Run) {
  if (!testutil::RunStoppedSwap()) GTEST_SKIP() << "only as the child of a kill test";
}

}  // namespace
}  // namespace selfupdate
