// A service on the fake hub and the fake shell for the consoles' tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/methods.h"
#include "app/service.h"
#include "app/service_fixture.h"
#include "app/service_probe.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "devhub/hub/hub.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/tempdir.h"

namespace app::testing {

using devhub::hub::Reply;

// A service on the fake hub, wired to the fake shell; signed in when asked.
struct Fixture {
  testsupport::TempDir dir;
  devhub::hub::Server hub;
  // Above the service: its background tasks may still make requests while it ends.
  std::mutex mu;
  std::vector<hubclient::RequestInfo> infos;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::unique_ptr<app::AppService> svc;
  std::unique_ptr<platform::shell::FakeApp> shell;
  platform::shell::FakeWindow* main = nullptr;

  explicit Fixture(bool signedIn) {
    std::shared_ptr<settings::Store> store;
    EXPECT_FALSE(settings::Open(dir.path(), &store));
    std::shared_ptr<hubclient::Client> client;
    hubclient::Options o;
    o.onRequest = [this](const hubclient::RequestInfo& i) {
      std::lock_guard l(mu);
      infos.push_back(i);
    };
    EXPECT_FALSE(hubclient::New(hub.URL(), "0.13.1", &client, o));
    auto secrets = apptest::SessionVault(hub, signedIn);
    EXPECT_FALSE(
        app::newAppService("0.13.1", dir.path(), base::Logger(logs), store, client, secrets, {}, &svc));
    shell = platform::shell::NewFakeApp({});
    platform::shell::WindowOptions wo;
    wo.name = "main";
    wo.bridge = true;
    main = static_cast<platform::shell::FakeWindow*>(shell->NewWindow(wo));
    probe(svc).app().store(shell.get());
    probe(svc).main().store(main);
    shell->Bind(app::Dispatcher(*svc));
    if (signedIn) {
      probe(svc).account()->Restore(base::Context::Background());
      EXPECT_EQ(svc->Account().Status, account::SignInStatus::SignedIn);
    }
    clear();
  }
  void clear() {
    hub.ClearRequests();
    std::lock_guard l(mu);
    infos.clear();
  }
  platform::shell::CallResult call(const std::string& method, const std::string& args) {
    return shell->Call(main->ID(), app::MethodID(method), args);
  }
  // The requests of the console (the account's and the update check's left out).
  std::vector<devhub::hub::Recorded> console() {
    std::vector<devhub::hub::Recorded> out;
    for (auto& r : hub.Requests())
      if (r.path != "/api/v1/me" && r.path != "/api/v1/app/update") out.push_back(r);
    return out;
  }
  std::vector<hubclient::RequestInfo> consoleInfos() {
    std::lock_guard l(mu);
    std::vector<hubclient::RequestInfo> out;
    for (auto& i : infos)
      if (!i.path.starts_with("/api/v1/me") && !i.path.starts_with("/api/v1/app/update")) out.push_back(i);
    return out;
  }
};

}  // namespace app::testing
