// The catalog, its cache and its effects on installed games, the picked
// client folder and the install plan, through the page's methods.
#include <sys/stat.h>

#include "app/gamesfront_test.h"
#include "pkg/base/files.h"

namespace gamesfront {
namespace {

// The sizes matter: InstallPlans expects exactly the 20000 bytes of data/world.dat as matched. The
// short readme.txt is the file the update test changes from version to version.
const std::map<std::string, std::string> kFiles = {
    {"readme.txt", "прочти меня\n"},
    {"system/l2.exe", std::string(5000, 'x')},
    {"system/new.exe", std::string(3000, 'n')},
    {"data/world.dat", std::string(20000, 'w')},
};

class Catalog : public Front {};

TEST_F(Catalog, CacheAndForce) {
  // A project whose lists the hub leaves null reaches the page with empty ones.
  catalogJSON = R"({"projects":[{"id":3,"name":"Проект","servers":null,"packages":null}]})";
  // The first call finds nothing cached and asks the hub. The second is answered from the cache,
  // which is why one request and one event are expected below.
  EXPECT_EQ(method("Catalog", "[false]").find(R"("servers":[],"packages":[])") != std::string::npos, true);
  EXPECT_EQ(method("Catalog", "[false]").find(R"("packages":[])") != std::string::npos, true);
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 1u);
  EXPECT_EQ(events("library:catalog"), 1);

  // 60 s later the cache is stale; force always asks.
  {
    std::lock_guard l(probe(svc).library().mu);
    // The cache is aged by moving its time back instead of sleeping. After 59 s it is still fresh
    // for about one more second.
    probe(svc).library().catalogAt -= 59s;
  }
  method("Catalog", "[false]");
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 1u);
  {
    std::lock_guard l(probe(svc).library().mu);
    // Together with the 59 s above this makes at least 60 s, which the strict comparison in
    // loadCatalog treats as stale.
    probe(svc).library().catalogAt -= 1s;
  }
  method("Catalog", "[false]");
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 2u);
  method("Catalog", "[true]");
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 3u);
  // Three fetches, three events: the calls answered from the cache added none.
  EXPECT_EQ(events("library:catalog"), 3);

  // A failing hub with an old catalog cached: the hub's code, the cache kept,
  // no event.
  {
    std::lock_guard l(mu);
    catalogFails = Reply::Error(503, "maintenance", "работы");
  }
  {
    std::lock_guard l(probe(svc).library().mu);
    // Makes the cache stale, so that the call without force really reaches the failing hub.
    probe(svc).library().catalogAt -= 10min;
  }
  EXPECT_EQ(method("Catalog", "[false]"), "error: maintenance");
  {
    std::lock_guard l(mu);
    // A reply with status 200 whose body is not JSON has to be reported as a network failure and
    // must not replace the cache either.
    catalogFails = Reply::Text(200, "<html>not a hub</html>");
  }
  EXPECT_EQ(method("Catalog", "[true]"), "error: network");
  EXPECT_EQ(events("library:catalog"), 3);
  // Held to the end of the test, so no page method that takes this lock may be called below.
  std::lock_guard l(probe(svc).library().mu);
  ASSERT_TRUE(probe(svc).library().catalog.Projects);
  EXPECT_EQ(probe(svc).library().catalog.Projects->size(), 1u);
}

TEST_F(Catalog, ProjectPage) {
  // Only project 3 gets a reply here; the request for project 4 below has none and must come back
  // as not_found.
  hub.Reply("GET", "/api/v1/catalog/projects/3",
            Reply::JSON(200, R"({"project":{"id":3,"name":"Проект","servers":null,"packages":null},)"
                             R"("description":"о проекте","page":{"links":null},"media":null})"));
  std::string page = method("CatalogPage", "[3]");
  EXPECT_NE(page.find(R"("description":"о проекте")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("media":[])"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("links":[])"), std::string::npos) << page;
  EXPECT_EQ(method("CatalogPage", "[4]"), "error: not_found");
  // A string in place of the numeric ID is refused as a bad argument.
  EXPECT_EQ(method("CatalogPage", "[\"x\"]"), "error: bad_arguments");
}

TEST_F(Catalog, LaunchFileFollowsTheCatalog) {
  openLibrary();
  Version v = addVersion(1, kFiles);
  listPackage(1, v, "system/l2.exe");
  games::Game g = installed();
  EXPECT_EQ(g.LaunchPath, "system/l2.exe");
  // The same version is listed again with another launch path, so only the launch setting may
  // change and no update is needed.
  listPackage(1, v, "system/new.exe");
  method("Catalog", "[true]");
  EXPECT_EQ(game(g.ID).LaunchPath, "system/new.exe");
}

TEST_F(Catalog, AutomaticUpdates) {
  openLibrary();
  Version v1 = addVersion(1, kFiles);
  listPackage(1, v1);
  games::Game g = installed();
  auto changed = kFiles;
  changed["readme.txt"] = "вторая версия\n";
  Version v2 = addVersion(2, changed);
  listPackage(2, v2);

  // Off: nothing is queued.
  setAutoUpdate(false);
  method("Catalog", "[true]");
  // Version 2 is listed while version 1 is installed, so the switch alone keeps the queue empty.
  EXPECT_TRUE(engine->Jobs().empty());

  // A paused job of the game (an update to version 2), and then automatic
  // updates on with version 3 listed: still nothing new.
  node->SetBlob({.act = devhub::node::Act::Hold});
  // The node holds the file data back, so the job cannot finish before it is paused.
  ASSERT_EQ(method("UpdateGame", "[" + std::to_string(g.ID) + "]"), "null");
  ASSERT_EQ(engine->Jobs().size(), 1u);
  const int64_t paused = engine->Jobs()[0].id;
  ASSERT_EQ(method("PauseDownload", "[" + std::to_string(paused) + "]"), "null");
  // The pause takes effect some time after the call returns, so the state has to be waited for.
  ASSERT_TRUE(games::testenv::waitUntil([&] { return engine->Jobs()[0].state == games::JobState::Paused; }));
  changed["readme.txt"] = "третья версия\n";
  Version v3 = addVersion(3, changed);
  listPackage(3, v3);
  setAutoUpdate(true);
  method("Catalog", "[true]");
  ASSERT_EQ(engine->Jobs().size(), 1u);
  // The job still aims at version 2: syncInstalled skips a game that has a job and does not
  // redirect the job to version 3.
  EXPECT_EQ(engine->Jobs()[0].versionNumber, 2);

  // Without a job the next fetch queues the update, which installs version 3.
  ASSERT_EQ(method("CancelDownload", "[" + std::to_string(paused) + "]"), "null");
  // The cancelled job must be gone before the next fetch, or syncInstalled would still find it and
  // skip the game.
  ASSERT_TRUE(waitIdle());
  node->SetBlob({});
  node->Release();
  method("Catalog", "[true]");
  // The update is queued inside the Catalog call itself, so the job can be checked right away.
  ASSERT_EQ(engine->Jobs().size(), 1u);
  EXPECT_EQ(engine->Jobs()[0].kind, games::JobKind::Update);
  EXPECT_EQ(engine->Jobs()[0].versionNumber, 3);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(game(g.ID).VersionID, 3);
  EXPECT_EQ(testsupport::ReadFile(game(g.ID).Dir + "/readme.txt"), "третья версия\n");
}

TEST_F(Catalog, PickedClientFolder) {
  // With no pick result set, the dialog counts as cancelled and the page gets an empty string.
  EXPECT_EQ(method("PickClientFolder"), "\"\"");
  shell->SetPickResult(tmp / "Client//sub/../");
  // The page receives the cleaned path, the same string the service keeps for later comparison.
  EXPECT_EQ(method("PickClientFolder"), jsonx::Encode(tmp / "Client"));
  ASSERT_EQ(shell->Picks().size(), 2u);
  EXPECT_TRUE(shell->Picks()[1].folder);
  EXPECT_EQ(shell->Picks()[1].title, "Папка с клиентом");
  // A cancelled pick keeps the folder.
  shell->SetPickResult("");
  EXPECT_EQ(method("PickClientFolder"), "\"\"");

  openLibrary();
  Version v = addVersion(1, kFiles);
  listPackage(1, v);
  // Package 7 of project 3 is the one listPackage puts in the catalog.
  auto plan = [&](const std::string& dir) { return method("PlanInstall", "[7," + jsonx::Encode(dir) + "]"); };
  // Only the folder just picked, byte for byte.
  EXPECT_EQ(plan(tmp / "client"), "error: invalid");
  // The same folder with a trailing slash is another string and is refused.
  EXPECT_EQ(plan(tmp / "Client/"), "error: invalid");
  EXPECT_EQ(method("Install", "[7," + jsonx::Encode(tmp / "Other") + "]"), "error: invalid");
  shell->SetPickResult(tmp / "Second");
  method("PickClientFolder");
  // The second pick replaces the first, so the folder accepted until then is no longer valid.
  EXPECT_EQ(plan(tmp / "Client"), "error: invalid");
  EXPECT_EQ(method("Install", "[7," + jsonx::Encode(tmp / "Client") + "]"), "error: invalid");
  // Every refusal above came before the hub was asked for anything, for Install as well as for
  // PlanInstall.
  EXPECT_EQ(hubCalls("/api/v1/catalog"), 0u);
  EXPECT_TRUE(engine->Jobs().empty());
}

TEST_F(Catalog, InstallPlans) {
  // The library is checked first: without one the call fails before the package is looked up.
  EXPECT_EQ(method("PlanInstall", "[7,\"\"]"), "error: library_not_set");
  openLibrary();
  Version v = addVersion(1, kFiles);
  listPackage(1, v);
  EXPECT_EQ(method("PlanInstall", "[8,\"\"]"), "error: gone");

  // Without a client folder everything is fetched.
  app::InstallPlan p;
  // Decode returns an error, so false means success.
  ASSERT_FALSE(jsonx::Decode(method("PlanInstall", "[7,\"\"]"), p));
  EXPECT_EQ(p.packageId, 7);
  EXPECT_EQ(p.projectId, 3);
  EXPECT_EQ(p.projectName, "Проект");
  EXPECT_EQ(p.title, "Клиент");
  EXPECT_EQ(p.versionNumber, 1);
  EXPECT_EQ(p.libraryDir, engine->Root());
  EXPECT_EQ(p.estimate.files, 4);
  EXPECT_EQ(p.estimate.totalBytes, v.m.TotalSize());
  EXPECT_EQ(p.estimate.fetchBytes, v.blobBytes());
  EXPECT_EQ(p.estimate.matchBytes, 0);

  // A client folder holding part of the files: those count as found there.
  const std::string client = tmp / "Клиент";
  ASSERT_FALSE(base::MkdirAll(client + "/data"));
  // Just one of the four files is placed in the client folder, with the same content as in the
  // version.
  testsupport::WriteFile(client + "/data/world.dat", kFiles.at("data/world.dat"));
  shell->SetPickResult(client);
  ASSERT_EQ(method("PickClientFolder"), jsonx::Encode(client));
  ASSERT_FALSE(jsonx::Decode(method("PlanInstall", "[7," + jsonx::Encode(client) + "]"), p));
  EXPECT_EQ(p.estimate.matchBytes, 20000);

  // The plan's manifest serves the install that follows.
  EXPECT_EQ(hubCalls("/api/v1/catalog/versions/1/manifest"), 1u);
  EXPECT_EQ(method("Install", "[7," + jsonx::Encode(client) + "]"), "null");
  EXPECT_EQ(hubCalls("/api/v1/catalog/versions/1/manifest"), 1u);
  // The first install has to finish before the second attempt can be refused as already installed.
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(method("Install", "[7,\"\"]"), "error: already_installed");
}

TEST_F(Catalog, ManifestFailures) {
  openLibrary();
  Version v = addVersion(1, kFiles);
  listPackage(1, v);
  {
    std::lock_guard l(mu);
    // The catalog still lists version 1 but its manifest is gone, which manifestOf turns from
    // not_found into "gone".
    manifests.clear();
  }
  EXPECT_EQ(method("PlanInstall", "[7,\"\"]"), "error: gone");
  EXPECT_EQ(method("Install", "[7,\"\"]"), "error: gone");
  {
    std::lock_guard l(mu);
    // Put back so that the sign-out is the only reason left to fail. The failed calls above cached
    // nothing, so the next plan must ask for the manifest again and needs an account token for it.
    manifests[1] = v.json;
  }
  svc->SignOut();
  EXPECT_EQ(method("PlanInstall", "[7,\"\"]"), "error: signed_out");
  EXPECT_TRUE(engine->Jobs().empty());
}

}  // namespace
}  // namespace gamesfront
