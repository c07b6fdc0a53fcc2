// A signed-in service (the service fixture) with an open game library, against a
// fake hub that serves a scriptable catalog, version manifests and managed
// projects, and a fake storage node that holds the versions' blobs. Shared by
// the catalog and game-operation tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/methods.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "app/service_fixture.h"
#include "client/account/account.h"
#include "client/games/testenv.h"
#include "devhub/hub/hub.h"
#include "devhub/node/node.h"
#include "pkg/apitypes/account.h"
#include "pkg/gzipx/gzipx.h"

namespace gamesfront {

using namespace std::chrono_literals;
using devhub::hub::Reply;
using devhub::hub::Request;
using games::testenv::Version;

inline const base::Context bg = base::Context::Background();

class Front : public ::testing::Test, protected apptest::Fixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(devhub::node::New(tmp / "node", &node));
    apitypes::Me me;
    me.User.ID = 1;
    me.Session.ID = 1;
    me.Session.Current = true;
    hub.Reply("GET", "/api/v1/me", Reply::JSON(200, jsonx::Encode(me)));
    hub.Handle("GET", "/api/v1/catalog", [this](const Request&) {
      std::lock_guard l(mu);
      if (catalogFails) return *catalogFails;
      return Reply::JSON(200, catalogJSON.empty() ? jsonx::Encode(catalog) : catalogJSON);
    });
    auto manifest = [this](const Request& r) {
      std::lock_guard l(mu);
      if (!r.Header("Authorization").starts_with("Bearer ")) return Reply::Error(401, "unauthorized", "войдите");
      auto it = manifests.find(r.ParamInt("id"));
      if (it == manifests.end()) return Reply::Error(404, "not_found", "версия не найдена");
      std::string gz;
      EXPECT_FALSE(gzipx::Compress(it->second, &gz));
      return Reply::Bytes(gz, "application/gzip");
    };
    hub.Handle("GET", "/api/v1/catalog/versions/{id}/manifest", manifest);
    hub.Handle("GET", "/api/v1/manage/versions/{id}/manifest", manifest);
    hub.Handle("GET", "/api/v1/manage/projects/{id}", [this](const Request& r) {
      std::lock_guard l(mu);
      auto it = managed.find(r.ParamInt("id"));
      if (it == managed.end()) return Reply::Error(403, "forbidden", "нет доступа");
      return Reply::JSON(200, jsonx::Encode(it->second));
    });
    ASSERT_TRUE(svc);
    ASSERT_FALSE(secrets->Set(probe(svc).account()->key(), "tok"));
    probe(svc).account()->Restore(bg);
    ASSERT_EQ(probe(svc).account()->Snapshot().Status, account::SignInStatus::SignedIn);
    wire();
    call = app::Dispatcher(*svc);
  }

  void TearDown() override { close(); }
  // Closes the engine, then the service, joining the service's tasks.
  void close() {
    node->Release();
    if (engine) engine->Close();
    if (svc) {
      std::lock_guard l(probe(svc).library().mu);
      probe(svc).library().lib.reset();
    }
    engine.reset();
    svc.reset();
  }

  // Opens the library in tmp/lib over tmp/data/app.db as the service's open
  // library; `start` records the programs the engine starts.
  void openLibrary() {
    ASSERT_FALSE(games::OpenDB(tmp / "data/app.db", &probe(svc).library().db));
    std::unique_ptr<games::Library> l;
    games::TestHooks hooks;
    hooks.waitPause = 1ms;
    hooks.tick = 5ms;
    games::Env env;
    env.start = [this](const std::string& program, const std::string& args, const std::string&) {
      std::lock_guard g(mu);
      started.push_back(program + " " + args);
      return base::Error();
    };
    base::Error e = games::Open(
        tmp / "lib", probe(svc).library().db.get(), games::testenv::grantsFor({node->Addr(1, "n1")}),
        std::make_shared<games::NodeDownloader>(*probe(svc).xfer()), {}, &probe(svc).log(),
        [this](const games::Event& ev) {
          if (onEvent) onEvent(ev);
        },
        &l, env, hooks);
    ASSERT_FALSE(e) << e.Message();
    engine = std::move(l);
    std::lock_guard g(probe(svc).library().mu);
    probe(svc).library().lib = engine;
    probe(svc).library().problem.clear();
  }

  // A version of a package: its blobs on the node, its manifest on the hub.
  Version addVersion(int64_t versionID, const std::map<std::string, std::string>& files) {
    Version v = games::testenv::makeVersion(files, node.get());
    std::lock_guard l(mu);
    manifests[versionID] = v.json;
    return v;
  }

  // The catalog's one project (id 3) lists the package (id 7, "client") at
  // that version.
  void listPackage(int64_t versionID, const Version& v, const std::string& launch = "",
                   int64_t packageID = 7) {
    apitypes::CatalogPackage k;
    k.ID = packageID;
    k.Kind = "client";
    k.Title = "Клиент";
    k.Chronicle = "Interlude";
    k.LaunchPath = launch;
    k.Version.ID = versionID;
    k.Version.Number = versionID;
    k.Version.ManifestID = v.id;
    k.Version.Files = static_cast<int64_t>(v.m.Files.size());
    k.Version.TotalBytes = v.m.TotalSize();
    apitypes::CatalogProject p;
    p.ID = 3;
    p.Name = "Проект";
    p.Packages = {k};
    std::lock_guard l(mu);
    catalog.Projects = std::vector<apitypes::CatalogProject>{p};
  }
  void unlist() {
    std::lock_guard l(mu);
    catalog.Projects = std::vector<apitypes::CatalogProject>{};
  }

  // Calls a page method; its answer, or "error: <code>".
  std::string method(const char* name, const std::string& args = "[]") {
    auto r = call(app::MethodID(name), args);
    return r.ok ? r.json : "error: " + r.error;
  }

  size_t hubCalls(const std::string& path) {
    size_t n = 0;
    for (const auto& r : hub.Requests())
      if (r.path == path) n++;
    return n;
  }

  // Installs the package from the catalog and waits for the job's end.
  games::Game installed(int64_t packageID = 7) {
    EXPECT_EQ(method("Install", "[" + std::to_string(packageID) + ",\"\"]"), "null");
    EXPECT_TRUE(waitIdle());
    std::vector<games::Game> all;
    EXPECT_FALSE(engine->Games(bg, &all));
    for (const auto& g : all)
      if (g.PackageID == packageID) return g;
    ADD_FAILURE() << "not installed";
    return {};
  }
  bool waitIdle() {
    return games::testenv::waitUntil([&] { return engine->Jobs().empty(); });
  }
  games::Game game(int64_t id) {
    games::Game g;
    EXPECT_FALSE(probe(svc).library().db->Game(bg, id, &g));
    return g;
  }
  void setAutoUpdate(bool on) {
    ASSERT_FALSE(probe(svc).store()->Update([on](settings::Settings& s) { s.AutoUpdate = on; }));
  }

  testsupport::TempDir& tmp = dir;
  std::unique_ptr<devhub::node::Server> node;
  std::shared_ptr<games::Library> engine;
  platform::shell::CallHandler call;

  std::mutex mu;  // over what the hub's handlers read and the starts
  apitypes::Catalog catalog{std::vector<apitypes::CatalogProject>{}};
  std::string catalogJSON;                   // when set, answered as it is
  std::optional<Reply> catalogFails;          // when set, the catalog's answer
  std::map<int64_t, std::string> manifests;  // version id → manifest text
  std::map<int64_t, apitypes::ProjectDetails> managed;
  std::vector<std::string> started;
  std::function<void(const games::Event&)> onEvent;  // the engine's events, when set before openLibrary
};

}  // namespace gamesfront
