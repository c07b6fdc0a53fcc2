// The method table the page and the service share, and 64-bit ids between
// them: integers beyond 2^53−1 leave as decimal strings, and integer
// arguments take such strings back.
#include <chrono>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/methods.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "client/account/account.h"
#include "client/games/db.h"
#include "client/hubclient/hubclient.h"
#include "client/secretstore/store.h"
#include "devhub/hub/hub.h"
#include "pkg/base/fnv.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/tempdir.h"

namespace {

using devhub::hub::Reply;

// The page calls by the ids of its table, frontend/src/lib/methods.json (the
// page is built before the service, so the table is kept by hand): it must
// name exactly the service's methods, each under the id the dispatcher binds
// it by, FNV-1a over "main.AppService." and the name. A method on one side
// only would fail at run time as "unknown_method".
TEST(PageTable, NamesTheServiceMethodsUnderTheirIds) {
  std::ifstream in(TAVRIN_PAGE_METHODS);
  ASSERT_TRUE(in.good()) << TAVRIN_PAGE_METHODS;
  const nlohmann::json page = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(page.is_object()) << TAVRIN_PAGE_METHODS;

  std::map<std::string, uint32_t> service;
  for (const app::Method& m : app::Methods()) service[m.name] = app::MethodID(m.name);
  std::vector<std::string> onlyService, onlyPage;
  for (const auto& [name, id] : service)
    if (!page.contains(name)) onlyService.push_back(name);
  for (const auto& [name, id] : page.items()) {
    auto it = service.find(name);
    if (it == service.end()) {
      onlyPage.push_back(name);
      continue;
    }
    ASSERT_TRUE(id.is_number_unsigned()) << name;
    EXPECT_EQ(id.get<uint32_t>(), it->second) << name;
    EXPECT_EQ(id.get<uint32_t>(), base::Fnv1a("main.AppService." + name)) << name;
  }
  EXPECT_EQ(onlyService, std::vector<std::string>{}) << "methods of the service missing from the page's table";
  EXPECT_EQ(onlyPage, std::vector<std::string>{}) << "names in the page's table that the service has no method for";
  EXPECT_EQ(page.value("Info", 0u), 3943185810u);
  EXPECT_EQ(page.value("SaveSettings", 0u), 3784651466u);
}

// The page's texts of the library's jobs are keyed by the kinds in
// frontend/src/lib/library/jobkinds.json: it must list exactly the engine's
// kinds, or a job of a kind it misses would show as a kind the page does not
// know.
TEST(PageTable, KnowsTheEngineJobKinds) {
  std::ifstream in(TAVRIN_PAGE_JOB_KINDS);
  ASSERT_TRUE(in.good()) << TAVRIN_PAGE_JOB_KINDS;
  const nlohmann::json page = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(page.is_array()) << TAVRIN_PAGE_JOB_KINDS;
  std::set<std::string> engine, known;
  for (const auto& t : jsonxTexts(static_cast<const games::JobKind*>(nullptr))) engine.insert(t.text);
  for (const nlohmann::json& k : page) known.insert(k.is_string() ? k.get<std::string>() : k.dump());
  std::vector<std::string> onlyEngine, onlyPage;
  std::ranges::set_difference(engine, known, std::back_inserter(onlyEngine));
  std::ranges::set_difference(known, engine, std::back_inserter(onlyPage));
  EXPECT_EQ(onlyEngine, std::vector<std::string>{}) << "job kinds of the engine missing from the page's list";
  EXPECT_EQ(onlyPage, std::vector<std::string>{}) << "kinds in the page's list that the engine has no job of";
}

TEST(ExactIntegers, BigIntegersBecomeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":9007199254740993})", R"({"id":"9007199254740993"})"},
      {R"({"id":9007199254740991,"n":-9007199254740991})", R"({"id":9007199254740991,"n":-9007199254740991})"},
      {"9007199254740992", R"("9007199254740992")"},
      {"[-9007199254740993,18446744073709551615,0,31]", R"(["-9007199254740993","18446744073709551615",0,31])"},
      {"[10000000000000000]", R"(["10000000000000000"])"},  // longer than 2^53−1
      // Numbers that are no integers stay as they are.
      {"[1.5e300,90071992547409930.5,9007199254740993e0,-1E+20]", "[1.5e300,90071992547409930.5,9007199254740993e0,-1E+20]"},
      // Digits in texts, escaped quotes included, are not numbers.
      {R"({"9007199254740993":"a\"9007199254740993","b":"\\","c":9007199254740993})",
       R"({"9007199254740993":"a\"9007199254740993","b":"\\","c":"9007199254740993"})"},
      {"null", "null"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::ExactIntegers(c.in), c.out) << c.in;
}

TEST(IntegerArguments, NumbersAndDecimalTexts) {
  app::Args a;
  ASSERT_FALSE(app::Args::Parse(R"([9007199254740993,"9007199254740993","-9007199254740993","007",5,"0"])", &a));
  int64_t v = 0;
  ASSERT_FALSE(a.Get(0, &v));
  EXPECT_EQ(v, 9007199254740993);
  ASSERT_FALSE(a.Get(1, &v));
  EXPECT_EQ(v, 9007199254740993);
  ASSERT_FALSE(a.Get(2, &v));
  EXPECT_EQ(v, -9007199254740993);
  ASSERT_FALSE(a.Get(3, &v));
  EXPECT_EQ(v, 7);
  uint64_t u = 0;
  ASSERT_FALSE(a.Get(1, &u));
  EXPECT_EQ(u, 9007199254740993u);
  EXPECT_TRUE(a.Get(2, &u));  // negative into an unsigned
  int32_t small = 0;
  EXPECT_TRUE(a.Get(1, &small));  // does not fit
  ASSERT_FALSE(a.Get(4, &small));
  EXPECT_EQ(small, 5);
  // A text stays a text for a text argument.
  std::string s;
  ASSERT_FALSE(a.Get(1, &s));
  EXPECT_EQ(s, "9007199254740993");
  bool b = false;
  EXPECT_TRUE(a.Get(5, &b));

  for (const char* bad : {R"(["abc"])", R"([""])", R"(["-"])", R"(["+1"])", R"([" 1"])", R"(["1 "])", R"(["1.5"])",
                          R"(["1e3"])", R"(["0x10"])", R"(["١٢"])", R"(["9223372036854775808"])", R"(["--1"])",
                          R"(["1\u0000"])", "[1.5]", "[true]", "[[1]]"}) {
    app::Args x;
    ASSERT_FALSE(app::Args::Parse(bad, &x)) << bad;
    int64_t n = 42;
    base::Error e = x.Get(0, &n);
    EXPECT_EQ(e.Message(), "bad_arguments") << bad;
    EXPECT_EQ(n, 42) << bad;
  }
}

constexpr int64_t kBig = 9007199254740993;  // 2^53 + 1: no double holds it

const char kMe[] =
    R"({"user":{"id":9007199254740993,"name":"ann","createdAt":"2025-03-01T10:00:00Z"},)"
    R"("identities":[],"roles":{"admin":false,"projects":0},)"
    R"("session":{"id":31,"device":"pc1","appVersion":"0.13.1","ip":"127.0.0.1",)"
    R"("createdAt":"2025-03-01T10:00:00Z","lastSeenAt":"2025-03-01T10:00:00Z","current":true},)"
    R"("identityChangesUntil":"2025-03-01T10:10:00Z"})";

// A service signed in on a fake hub whose ids go beyond 2^53.
struct SignedIn {
  testsupport::TempDir dir;
  devhub::hub::Server hub;
  std::unique_ptr<app::AppService> svc;
  std::unique_ptr<platform::shell::FakeApp> shell;

  SignedIn() {
    hub.Reply("GET", "/api/v1/auth/providers", Reply::JSON(200, R"({"telegram":false,"google":false,"email":true})"));
    hub.Reply("GET", "/api/v1/me", Reply::JSON(200, kMe));
    hub.Reply("GET", "/api/v1/me/sessions",
              Reply::JSON(200, R"({"sessions":[{"id":9007199254740993,"device":"pc2","current":false},)"
                               R"({"id":31,"device":"pc1","current":true}]})"));
    hub.Reply("DELETE", "/api/v1/me/sessions/9007199254740993", Reply::JSON(200, "{}"));
    std::shared_ptr<settings::Store> store;
    EXPECT_FALSE(settings::Open(dir.path(), &store));
    std::shared_ptr<hubclient::Client> client;
    EXPECT_FALSE(hubclient::New(hub.URL(), "0.13.1", &client));
    auto secrets = secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>());
    EXPECT_FALSE(secrets->Set("session@" + hub.URL().substr(std::string("http://").size()), "sess-1"));
    EXPECT_FALSE(app::newAppService("0.13.1", dir.path(), base::Logger(), store, client, secrets, {}, &svc));
    shell = platform::shell::NewFakeApp({});
    probe(svc).app().store(shell.get());
    probe(svc).account()->Restore(base::Context::Background());
  }
  ~SignedIn() { probe(svc).app().store(nullptr); }
};

TEST(ExactIds, RoundTripThroughTheDispatcher) {
  SignedIn f;
  ASSERT_TRUE(f.svc->Account().Me) << "not signed in";
  auto call = app::Dispatcher(*f.svc);

  // Out: the big id as text, the small one as a number.
  auto r = call(app::MethodID("Devices"), "[]");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.json.find(R"("id":"9007199254740993")"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("id":31,)"), std::string::npos) << r.json;

  // Back: the text the page holds reaches the hub exactly; so does a number.
  for (const char* args : {R"(["9007199254740993"])", "[9007199254740993]"}) {
    f.hub.ClearRequests();
    r = call(app::MethodID("RevokeDevice"), args);
    ASSERT_TRUE(r.ok) << args << ": " << r.error;
    EXPECT_EQ(f.hub.Last().path, "/api/v1/me/sessions/" + std::to_string(kBig)) << args;
  }
  f.hub.ClearRequests();
  EXPECT_EQ(call(app::MethodID("RevokeDevice"), R"(["ann"])").error, "bad_arguments");
  EXPECT_EQ(f.hub.Count(), 0u);

  // Events go the same way.
  probe(f.svc).onAccount(f.svc->Account());
  std::string event;
  for (const auto& e : f.shell->Events())
    if (e.name == "account:changed") event = e.json;
  EXPECT_NE(event.find(R"("id":"9007199254740993")"), std::string::npos) << event;
  EXPECT_NE(event.find(R"("id":31,)"), std::string::npos) << event;
}

}  // namespace
