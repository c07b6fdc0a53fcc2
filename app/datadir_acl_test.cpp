// The folders on the way another user may swap: their modes and access ACLs.
#include "app/app_fixture.h"

namespace apptest {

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

}  // namespace apptest
