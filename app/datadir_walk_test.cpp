// The walk to the data folder: what stands on the way, links, names that change.
#include "app/app_fixture.h"

namespace apptest {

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

}  // namespace apptest
