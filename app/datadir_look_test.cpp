// The look below the web view's profile: narrowed in place, or set aside.
#include "app/app_fixture.h"

namespace apptest {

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
      rc = testsupport::RunUnprivileged([&] {
        std::vector<app::SetAside> out;
        app::Tidied t;
        base::Logger log;
        std::shared_ptr<base::FdSink> sink;
        if (app::closeDataDir(d, &out) || app::tidyDataDir(d, &out, &t) || app::openLog(d + "/logs", &log, &sink))
          return 1;
        app::logDataDir(log, out, t);
        sink->Close();
        return 0;
      });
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
    rc = testsupport::RunUnprivileged([&] {
      std::vector<app::SetAside> out;
      app::Tidied t;
      base::Logger log;
      std::shared_ptr<base::FdSink> sink;
      if (app::closeDataDir(d, &out) || app::tidyDataDir(d, &out, &t) || app::openLog(d + "/logs", &log, &sink))
        return 1;
      app::logDataDir(log, out, t);
      sink->Close();
      return 0;
    });
  }
  ASSERT_EQ(rc, 0);
  const std::string log = readAll(d + "/logs/app.log");
  EXPECT_FALSE(fs::exists(theirs)) << log;
  EXPECT_NE(log.find("не просмотрена до конца"), std::string::npos) << log;
}

}  // namespace apptest
