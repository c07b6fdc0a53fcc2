// The service test fixture: an AppService on a fake hub in a temporary data
// folder and, once wired, on the fake shell with its main window and tray.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/service.h"
#include "app/service_probe.h"
#include "client/hubclient/hubclient.h"
#include "client/secretstore/store.h"
#include "devhub/hub/hub.h"
#include "pkg/apitypes/account.h"
#include "pkg/jsonx/codec.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/tempdir.h"

namespace apptest {

using platform::shell::FakeApp;

// The service's secrets in memory, holding a session ("tok") for `hub` when
// signed in; the hub knows that session as user 1.
inline std::shared_ptr<secretstore::Store> SessionVault(devhub::hub::Server& hub, bool signedIn) {
  auto secrets = secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>());
  if (signedIn) {
    EXPECT_FALSE(secrets->Set("session@" + hub.URL().substr(7), "tok"));
  }
  apitypes::Me me;
  me.User.ID = 1;
  hub.Reply("GET", "/api/v1/me", devhub::hub::Reply::JSON(200, jsonx::Encode(me)));
  return secrets;
}

// A service on a fake hub and, when wired, on the fake shell.
struct Fixture {
  testsupport::TempDir dir;
  devhub::hub::Server hub;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::unique_ptr<app::AppService> svc;
  std::shared_ptr<secretstore::Store> secrets;
  std::unique_ptr<FakeApp> shell;
  platform::shell::FakeWindow* main = nullptr;

  Fixture() {
    std::shared_ptr<settings::Store> store;
    EXPECT_FALSE(settings::Open(dir.path(), &store));
    std::shared_ptr<hubclient::Client> client;
    EXPECT_FALSE(hubclient::New(hub.URL(), "0.13.1", &client));
    secrets = secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>());
    EXPECT_FALSE(app::newAppService("0.13.1", dir.path(), base::Logger(sink), store, client, secrets, {}, &svc));
  }
  // The shell with its main window, as run() makes them.
  void wire(const std::string& lang = "ru") {
    shell = platform::shell::NewFakeApp({});
    platform::shell::WindowOptions o;
    o.name = "main";
    o.bridge = true;
    main = static_cast<platform::shell::FakeWindow*>(shell->NewWindow(o));
    probe(svc).app().store(shell.get());
    probe(svc).main().store(main);
    probe(svc).setupTray(lang);
  }
  int count(const std::string& msg) {
    int n = 0;
    for (const auto& l : sink->Lines())
      if (l.find("msg=" + msg) != std::string::npos || l.find("msg=\"" + msg + "\"") != std::string::npos) n++;
    return n;
  }
  int events(const std::string& name) {
    int n = 0;
    for (const auto& e : shell->Events()) n += e.name == name;
    return n;
  }
};

}  // namespace apptest
