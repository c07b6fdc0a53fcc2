// The account and group lists: a group named as the user, and who else is in it.
#include "app/app_fixture.h"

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

namespace apptest {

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

}  // namespace apptest
