// What the start sets aside in the data folder, and the earlier set-asides
// that give way.
#include "app/app_fixture.h"

namespace apptest {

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
      std::vector<app::SetAside> out;
      app::Tidied t;
      base::Logger log;
      std::shared_ptr<base::FdSink> sink;
      if (app::closeDataDir(d, &out) || app::tidyDataDir(d, &out, &t) || app::openLog(d + "/logs", &log, &sink))
        return 1;
      app::logDataDir(log, out, t);
      sink->Close();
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

}  // namespace apptest
