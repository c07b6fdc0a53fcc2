// The game operations through the page's methods: the rules of update and
// launch, review installs, the game's folder, the cache and the page codes.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app/gamesfront_test.h"
#include "platform/fs/fs.h"
#include "tests/support/mountns.h"

namespace gamesfront {
namespace {

const std::map<std::string, std::string> kFiles = {
    {"readme.txt", "версия 1\n"},
    {"system/l2.exe", std::string(5000, 'x')},
    {"data/world.dat", std::string(20000, 'w')},
};

std::map<std::string, std::string> second() {
  auto f = kFiles;
  f["readme.txt"] = "версия 2\n";
  return f;
}

std::string id(int64_t n) { return "[" + std::to_string(n) + "]"; }

class GameOps : public Front {
 protected:
  // Version 1 of package 7 (made from kFiles, into *v1 when asked) listed
  // with `launch` and installed: the game.
  games::Game installFirst(const std::string& launch = "", Version* v1 = nullptr) {
    Version v = addVersion(1, kFiles);
    listPackage(1, v, launch);
    if (v1) *v1 = v;
    return installed();
  }
  // Version 2 (made from second()) listed in its place.
  Version listSecond(const std::string& launch = "") {
    Version v2 = addVersion(2, second());
    listPackage(2, v2, launch);
    return v2;
  }
  // The managed project 3 holds one package at version 40 (number 4), as
  // made from v; that version.
  apitypes::Version manage(int64_t packageID, const Version& v) {
    apitypes::ProjectDetails d;
    d.Project.ID = 3;
    d.Project.Name = "Мой проект";
    apitypes::Package k;
    k.ID = packageID;
    k.Kind = "client";
    k.Title = "Проверка";
    k.LaunchPath = "system/l2.exe";
    k.CurrentVersionID = 40;
    apitypes::Version ver;
    ver.ID = 40;
    ver.Number = 4;
    ver.ManifestID = v.id;
    ver.State = "ready";
    k.Versions = {ver};
    d.Packages = {k};
    std::lock_guard l(mu);
    managed[3] = d;
    return ver;
  }
};

TEST_F(GameOps, TheNamesOfThePage) {
  const char* names[] = {"Catalog",        "CatalogPage",   "PickClientFolder", "PlanInstall",   "Install",
                         "InstallForReview", "UpdateGame",  "VerifyGame",       "UninstallGame", "PlayGame",
                         "OpenGameFolder", "OpenLibraryFolder", "PauseDownload", "ResumeDownload", "CancelDownload",
                         "CacheInfo",      "ClearCache"};
  std::multiset<std::string> all;
  for (const auto& m : app::Methods()) all.insert(m.name);
  for (const char* n : names) EXPECT_EQ(all.count(n), 1u) << n;
  EXPECT_EQ(method("UpdateGame", "[\"x\"]"), "error: bad_arguments");
  EXPECT_EQ(method("InstallForReview", "[1]"), "error: bad_arguments");
}

// Without an open library every operation answers the library's problem.
TEST_F(GameOps, NoLibrary) {
  const std::pair<const char*, const char*> calls[] = {
      {"Install", "[7,\"\"]"}, {"InstallForReview", "[3,7]"}, {"UpdateGame", "[1]"}, {"VerifyGame", "[1]"},
      {"UninstallGame", "[1]"}, {"PlayGame", "[1]"},         {"OpenGameFolder", "[1]"}, {"OpenLibraryFolder", "[]"},
      {"PauseDownload", "[1]"}, {"ResumeDownload", "[1]"},   {"CancelDownload", "[1]"}, {"CacheInfo", "[]"},
      {"ClearCache", "[]"},
  };
  for (const char* problem : {"library_not_set", "library_moving", "library_unavailable"}) {
    {
      std::lock_guard l(probe(svc).library().mu);
      probe(svc).library().problem = problem;
    }
    for (const auto& [name, args] : calls) EXPECT_EQ(method(name, args), std::string("error: ") + problem) << name;
  }
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 0u);
}

// The engine's refusals as page codes.
TEST_F(GameOps, EngineCodes) {
  openLibrary();
  Version v;
  games::Game g = installFirst("system/l2.exe", &v);
  const std::pair<std::string, std::string> cases[] = {
      {method("VerifyGame", id(99)), "error: not_found"},
      {method("UninstallGame", id(99)), "error: not_found"},
      {method("UpdateGame", id(99)), "error: not_found"},
      {method("PlayGame", id(99)), "error: not_found"},
      {method("OpenGameFolder", id(99)), "error: not_found"},
      {method("PauseDownload", id(99)), "error: not_found"},
      {method("ResumeDownload", id(99)), "error: not_found"},
      {method("CancelDownload", id(99)), "error: not_found"},
      {method("UpdateGame", id(g.ID)), "error: up_to_date"},
      {method("Install", "[7,\"\"]"), "error: already_installed"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // A job of the game stands in the way of another one and of a launch.
  listSecond("system/l2.exe");
  node->SetBlob({.act = devhub::node::Act::Hold});
  ASSERT_EQ(method("UpdateGame", id(g.ID)), "null");
  EXPECT_EQ(method("VerifyGame", id(g.ID)), "error: busy");
  listPackage(1, v, "system/l2.exe");
  method("Catalog", "[true]");
  EXPECT_EQ(method("PlayGame", id(g.ID)), "error: busy");
  node->SetBlob({});
  node->Release();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(method("UninstallGame", id(g.ID)), "null");
  EXPECT_EQ(method("VerifyGame", id(g.ID)), "error: not_found");
}

TEST_F(GameOps, Update) {
  openLibrary();
  Version v1;
  games::Game g = installFirst("", &v1);
  listSecond();
  ASSERT_EQ(method("UpdateGame", id(g.ID)), "null");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 2);
  // Back to an older version when the catalog names it.
  listPackage(1, v1);
  ASSERT_EQ(method("UpdateGame", id(g.ID)), "null");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 1);
  // A package that left the catalog.
  unlist();
  EXPECT_EQ(method("UpdateGame", id(g.ID)), "error: gone");
}

// With automatic updates on, the forced catalog fetch of UpdateGame queues the
// update itself; the call answers success for it, and "busy" only for a job
// that was there before.
TEST_F(GameOps, UpdateThatTheCatalogFetchQueued) {
  openLibrary();
  games::Game g = installFirst();
  setAutoUpdate(true);
  listSecond();
  node->SetBlob({.act = devhub::node::Act::Hold});
  EXPECT_EQ(method("UpdateGame", id(g.ID)), "null");
  ASSERT_EQ(engine->Jobs().size(), 1u);
  EXPECT_EQ(engine->Jobs()[0].kind, games::JobKind::Update);
  EXPECT_EQ(method("UpdateGame", id(g.ID)), "error: busy");
  EXPECT_EQ(engine->Jobs().size(), 1u);
  node->SetBlob({});
  node->Release();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 2);
}

TEST_F(GameOps, ReviewInstall) {
  openLibrary();
  Version v = addVersion(40, kFiles);
  apitypes::Version ver = manage(7, v);
  EXPECT_EQ(method("InstallForReview", "[4,7]"), "error: forbidden");
  EXPECT_EQ(method("InstallForReview", "[3,8]"), "error: gone");
  // A package kind this program does not know installs nothing.
  {
    std::lock_guard l(mu);
    managed[3].Packages[0].Kind = "mod";
  }
  EXPECT_EQ(method("InstallForReview", "[3,7]"), "error: invalid");
  {
    std::lock_guard l(mu);
    managed[3].Packages[0].Kind = "client";
  }
  ASSERT_EQ(method("InstallForReview", "[3,7]"), "null");
  ASSERT_TRUE(waitIdle());
  std::vector<games::Game> all;
  ASSERT_FALSE(engine->Games(bg, &all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Review);
  EXPECT_EQ(all[0].ProjectName, "Мой проект");
  EXPECT_EQ(all[0].VersionNumber, 4);

  // Not in the catalog: the update follows the managed project.
  Version v2 = addVersion(41, second());
  ver.ID = 41;
  ver.Number = 5;
  ver.ManifestID = v2.id;
  {
    std::lock_guard l(mu);
    managed[3].Packages[0].CurrentVersionID = 41;
    managed[3].Packages[0].Versions.push_back(ver);
  }
  ASSERT_EQ(method("UpdateGame", id(all[0].ID)), "null");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(all[0].ID).VersionID, 41);
  EXPECT_EQ(hubCalls("/api/v1/manage/versions/41/manifest"), 1u);
  // Its current version gone from the project.
  {
    std::lock_guard l(mu);
    managed[3].Packages[0].CurrentVersionID = 42;
  }
  EXPECT_EQ(method("UpdateGame", id(all[0].ID)), "error: gone");
}

// Finished installs and updates and the launches are reported to the hub,
// except for games installed for review.
TEST_F(GameOps, StatisticsOfJobsAndLaunches) {
  std::mutex sentMu;
  std::vector<std::string> sent;
  probe(svc).statSend() = [&](const base::Context&, int64_t packageID, apitypes::StatKind kind) {
    std::lock_guard l(sentMu);
    sent.push_back(std::to_string(packageID) + " " + jsonx::TextOf(kind));
    return base::Error();
  };
  auto sentNow = [&] {
    std::lock_guard l(sentMu);
    return sent;
  };
  onEvent = [this](const games::Event& ev) { probe(svc).onLibraryEvent(ev); };
  setAutoUpdate(false);  // the update below is the page's
  openLibrary();

  // A review install of package 8, its launch.
  Version r = addVersion(40, kFiles);
  manage(8, r);
  ASSERT_EQ(method("InstallForReview", "[3,8]"), "null");
  ASSERT_TRUE(waitIdle());
  std::vector<games::Game> all;
  ASSERT_FALSE(engine->Games(bg, &all));
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].Review);
  ASSERT_EQ(method("PlayGame", id(all[0].ID)), "null");

  // An ordinary install of package 7, its update and its launch.
  games::Game g = installFirst("system/l2.exe");
  listSecond("system/l2.exe");
  method("Catalog", "[true]");
  ASSERT_EQ(method("UpdateGame", id(g.ID)), "null");
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(method("PlayGame", id(g.ID)), "null");
  ASSERT_TRUE(games::testenv::waitUntil([&] { return sentNow().size() >= 3; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(started.size(), 2u);
  }
  close();  // every report sent or dropped
  std::vector<std::string> got = sentNow();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"7 install", "7 launch", "7 update"}));
}

TEST_F(GameOps, LaunchRules) {
  openLibrary();
  games::Game g = installFirst("system/l2.exe");
  auto starts = [&] {
    std::lock_guard l(mu);
    return started.size();
  };
  ASSERT_EQ(method("PlayGame", id(g.ID)), "null");
  EXPECT_EQ(starts(), 1u);

  // The catalog offers another version: no start until the game is updated.
  listSecond("system/l2.exe");
  method("Catalog", "[true]");
  EXPECT_EQ(method("PlayGame", id(g.ID)), "error: update_available");
  EXPECT_EQ(starts(), 1u);
  // The fresh cache is used as it is: no hub request for the check.
  const size_t fetched = hubCalls("/api/v1/catalog");
  EXPECT_EQ(method("PlayGame", id(g.ID)), "error: update_available");
  EXPECT_EQ(hubCalls("/api/v1/catalog"), fetched);

  // The hub out of reach and the cache stale: the launch goes ahead.
  {
    std::lock_guard l(mu);
    catalogFails = Reply::Error(503, "maintenance", "работы");
  }
  {
    std::lock_guard l(probe(svc).library().mu);
    probe(svc).library().catalogAt -= 61s;
  }
  EXPECT_EQ(method("PlayGame", id(g.ID)), "null");
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(hubCalls("/api/v1/catalog"), fetched + 1);
  EXPECT_NE(game(g.ID).PlayedAt, base::Time{});

  // A launch file changed on the disk.
  ASSERT_FALSE(platform::fs::SetMode(g.Dir + "/system/l2.exe", 0644));
  testsupport::WriteFile(g.Dir + "/system/l2.exe", "changed");
  EXPECT_EQ(method("PlayGame", id(g.ID)), "error: launch_changed");
  EXPECT_EQ(starts(), 2u);
}

// A first installation under way (version 0) skips the catalog test; the
// engine refuses the start.
TEST_F(GameOps, LaunchDuringTheFirstInstall) {
  openLibrary();
  Version v1 = addVersion(1, kFiles);
  listPackage(1, v1, "system/l2.exe");
  node->SetBlob({.act = devhub::node::Act::Hold});
  ASSERT_EQ(method("Install", "[7,\"\"]"), "null");
  std::vector<games::Game> all;
  ASSERT_FALSE(engine->Games(bg, &all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].VersionID, 0);
  EXPECT_EQ(method("PlayGame", id(all[0].ID)), "error: not_installed");
  ASSERT_EQ(method("CancelDownload", id(engine->Jobs()[0].id)), "null");
  node->SetBlob({});
  node->Release();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(method("PlayGame", id(all[0].ID)), "error: not_found");
}

TEST_F(GameOps, GameFolder) {
  openLibrary();
  games::Game g = installFirst();
  auto setDir = [&](const std::string& dir) {
    ASSERT_FALSE(probe(svc).library().db->run(bg, [&](games::Conn& c) {
      return c.Exec("UPDATE games SET dir = ? WHERE id = ?", {dir, g.ID});
    }));
  };
  const std::string real = g.Dir;
  for (const std::string& outside :
       {tmp / "elsewhere", engine->Root() + "/games", engine->Root() + "/games/../cache", std::string("games/x")}) {
    setDir(outside);
    EXPECT_TRUE(method("OpenGameFolder", id(g.ID)).starts_with("error: unsafe_path: outside_library: ")) << outside;
  }
  setDir(engine->Root() + "/games/missing");
  EXPECT_EQ(method("OpenGameFolder", id(g.ID)), "error: not_found");
  setDir(real);
}

// A game whose folder is not in the library is refused with its own reason
// and both folders named, not as a link inside the game: its files stay.
TEST_F(GameOps, AGameFolderOutsideTheLibraryIsToldSo) {
  openLibrary();
  games::Game g = installFirst();
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_FALSE(base::MkdirAll(elsewhere, 0755));
  testsupport::WriteFile(elsewhere + "/saves.dat", "сохранения");
  ASSERT_FALSE(probe(svc).library().db->run(bg, [&](games::Conn& c) {
    return c.Exec("UPDATE games SET dir = ? WHERE id = ?", {elsewhere, g.ID});
  }));
  const std::string want = "error: unsafe_path: outside_library: путь выходит за пределы папки игры: " + elsewhere +
                           " — папка игры вне библиотеки " + engine->Root() + "/games";
  EXPECT_EQ(method("UninstallGame", id(g.ID)), want);
  EXPECT_EQ(method("OpenGameFolder", id(g.ID)), want);
  EXPECT_EQ(games::testenv::readAll(elsewhere + "/saves.dat"), "сохранения");
}

// A game folder that is a link (the game moved to another disk, a link left
// in its place): the page is told the engine's refusal whole, the folder and
// where it leads named, not a bare code; nothing is removed on either side.
TEST_F(GameOps, TheUninstallOfAGameFolderThatIsALinkNamesIt) {
  openLibrary();
  games::Game g = installFirst();
  const std::string elsewhere = tmp / "disk2/game";
  ASSERT_FALSE(base::MkdirAll(tmp / "disk2", 0755));
  ASSERT_EQ(::rename(g.Dir.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), g.Dir.c_str()), 0);
  EXPECT_EQ(method("UninstallGame", id(g.ID)),
            "error: unsafe_path: путь выходит за пределы папки игры: " + g.Dir + " — папка игры здесь только ссылка (на " +
                elsewhere + "), а удаление по ссылкам не идёт: файлы игры остались бы там. Верните папку игры в "
                            "библиотеку или уберите ссылку (файлы по ней останутся) и повторите");
  struct stat st {};
  ASSERT_EQ(::lstat(g.Dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(games::testenv::readAll(elsewhere + "/readme.txt"), "версия 1\n");
  std::vector<games::Game> gs;
  ASSERT_FALSE(probe(svc).library().db->Games(bg, &gs));
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Dir, g.Dir);
}

TEST_F(GameOps, Cache) {
  openLibrary();
  Version v1;
  games::Game g = installFirst("", &v1);
  app::CacheInfo c;
  ASSERT_FALSE(jsonx::Decode(method("CacheInfo"), c));
  EXPECT_EQ(c.stats.files, 3);
  EXPECT_EQ(c.stats.bytes, v1.blobBytes());
  EXPECT_GT(c.freeBytes, 0);
  EXPECT_LE(c.freeBytes, int64_t{1} << 62);
  std::string flat = method("CacheInfo");
  EXPECT_NE(flat.find(R"("files":3,)"), std::string::npos) << flat;
  EXPECT_EQ(method("ClearCache"), "0");
  ASSERT_EQ(method("UninstallGame", id(g.ID)), "null");
  EXPECT_EQ(method("ClearCache"), std::to_string(v1.blobBytes()));
  ASSERT_FALSE(jsonx::Decode(method("CacheInfo"), c));
  EXPECT_EQ(c.stats.files, 0);
}


// An uninstall refused before it removes anything answers its code, and the
// game goes to the page as it was, with nothing said of an uninstall.
TEST_F(GameOps, AnUninstallRefusedBeforeItBeganSendsTheGameAsItWas) {
  openLibrary();
  games::Game g = installFirst("system/l2.exe");
  const auto sql = [&](const std::string& q) {
    base::Error e = probe(svc).library().db->run(bg, [&](games::Conn& c) { return c.ExecScript(q); });
    EXPECT_FALSE(e) << q << ": " << e.Message();
  };
  const std::string n = std::to_string(g.ID);
  const std::string record = tmp / (std::string("data/") + games::kUninstallsFile);
  struct Case {
    const char* name;
    std::function<void()> set, undo;
    const char* answer;
  } cases[] = {
      {"a game folder outside the library", [&] { sql("UPDATE games SET dir = '/elsewhere/G'"); },
       [&] { sql("UPDATE games SET dir = '" + g.Dir + "'"); }, "error: unsafe_path"},
      {"the game's files cannot be read", [&] { sql("ALTER TABLE game_files RENAME TO away"); },
       [&] { sql("ALTER TABLE away RENAME TO game_files"); }, "error: network"},
      {"its job cannot be taken off the queue",
       [&] {
         sql("INSERT INTO jobs (game_id, kind, state, version_id, version_number, manifest_id, manifest, created_at) "
             "VALUES (" + n + ", 'verify', 'paused', 1, 1, 'm', x'00', 1); "
             "CREATE TRIGGER held BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'очередь заперта'); END;");
       },
       [&] { sql("DROP TRIGGER held; DELETE FROM jobs;"); }, "error: network"},
      {"the mark cannot be written", [&] { ASSERT_FALSE(base::MkdirAll(record + "/in", 0700)); },
       [&] { ASSERT_FALSE(games::removeTree(record)); }, "error: internal: запись отметки о начатом удалении"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    const std::string answer = method("UninstallGame", id(g.ID));
    EXPECT_TRUE(answer == c.answer || answer.starts_with(std::string(c.answer) + ": ")) << answer;
    c.undo();
    const std::string sent = method("InstalledGames");
    EXPECT_NE(sent.find(R"("id":)" + n + ","), std::string::npos) << sent;
    EXPECT_EQ(sent.find("uninstall"), std::string::npos) << sent;
  }
  EXPECT_EQ(method("UninstallGame", id(g.ID)), "null");
  EXPECT_EQ(method("InstalledGames"), "[]");
}

// An uninstall that stops at a drive mounted inside the game folder answers
// why, and the game goes to the page told stopped, in the same words; once
// the drive is off the next uninstall ends and the game goes.
TEST_F(GameOps, AnUninstallThatStoppedIsToldInTheGamesThePageIsSent) {
  openLibrary();
  games::Game g = installFirst("system/l2.exe");
  const std::string mnt = g.Dir + "/saves/cloud";
  ASSERT_FALSE(base::MkdirAll(mnt, 0755));
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(mnt, ""), 0);
    const std::string answer = method("UninstallGame", id(g.ID));
    ASSERT_TRUE(answer.starts_with("error: unsafe_path: " + mnt + ": ")) << answer;
    const std::string sent = method("InstalledGames");
    EXPECT_NE(sent.find(R"("uninstallStopped":true,"uninstallError":)" + jsonx::Encode(answer.substr(7))),
              std::string::npos)
        << sent;
    EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  EXPECT_EQ(method("UninstallGame", id(g.ID)), "null");
  EXPECT_EQ(method("InstalledGames"), "[]");
}

}  // namespace
}  // namespace gamesfront
