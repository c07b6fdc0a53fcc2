// The start: its log, its launches, its single instance and its data folder
// closed to others.
#include "app/app_fixture.h"

namespace apptest {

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

}  // namespace apptest
