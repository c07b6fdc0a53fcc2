// The streams, vote-site and player page methods as the page calls them, on
// the fake hub and the fake shell.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/internal/guard/guard.h"
#include "app/methods.h"
#include "app/run.h"
#include "app/service.h"
#include "app/service_fixture.h"
#include "app/service_probe.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/player/player.h"
#include "client/player/probe.h"
#include "devhub/hub/hub.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/tempdir.h"

namespace {

using devhub::hub::Reply;
using platform::shell::FakeApp;
using platform::shell::FakeWindow;

// A service on the fake hub (or at `hubURL`), wired to the fake shell as
// run() wires it; signed in when asked.
struct Fixture {
  // The order of the members matters, as they are destroyed from the last to the first: the shell,
  // whose handlers hold a bare pointer to the service, goes before the service, and the service
  // before the hub and the directory it was opened on.
  testsupport::TempDir dir;
  devhub::hub::Server hub;
  std::unique_ptr<app::AppService> svc;
  std::unique_ptr<FakeApp> shell;
  // Owned by the shell.
  FakeWindow* main = nullptr;

  // A fixed hubURL gives the player tests a predictable window address; nothing answers there, so
  // such a fixture suits only calls that need no reply from the hub.
  explicit Fixture(bool signedIn, std::string hubURL = "") {
    if (hubURL.empty()) hubURL = hub.URL();
    std::shared_ptr<settings::Store> store;
    EXPECT_FALSE(settings::Open(dir.path(), &store));
    std::shared_ptr<hubclient::Client> client;
    EXPECT_FALSE(hubclient::New(hubURL, "0.13.1", &client));
    auto secrets = apptest::SessionVault(hub, signedIn);
    EXPECT_FALSE(app::newAppService("0.13.1", dir.path(), base::Logger(std::make_shared<base::MemorySink>()), store,
                                    client, secrets, {}, &svc));
    shell = platform::shell::NewFakeApp({});
    platform::shell::WindowOptions o;
    o.name = "main";
    // Lets this window's page call the service. The player window is opened without it and gets
    // "forbidden".
    o.bridge = true;
    main = static_cast<FakeWindow*>(shell->NewWindow(o));
    // The service finds the shell and its main window through these two pointers, so they are set
    // before a test can make a call.
    probe(svc).app().store(shell.get());
    probe(svc).main().store(main);
    shell->Bind(app::Dispatcher(*svc));
    app::AppService* s = svc.get();
    // Passes the sender's window and document on unchanged; the player decides from them whether a
    // message counts.
    shell->OnRawMessage([s](platform::shell::WindowID from, const std::string& m,
                            const platform::shell::MessageOrigin& origin) {
      s->onWindowMessage(from, m, origin);
    });
    if (signedIn) {
      // Signs in from the session kept in the vault, so that the tests start with a usable token.
      probe(svc).account()->Restore(base::Context::Background());
      EXPECT_EQ(svc->Account().Status, account::SignInStatus::SignedIn);
    }
    // Drops whatever the setup asked of the hub, so that later counts cover the calls under test
    // alone.
    hub.ClearRequests();
  }
  // The method goes by its number, as from the page, and args is the text of a JSON array with one
  // element per parameter.
  platform::shell::CallResult call(const std::string& method, const std::string& args) {
    return shell->Call(main->ID(), app::MethodID(method), args);
  }
};

// The avatar lies on an outside picture host, so that the answers can show it replaced by a
// /streampic/ path.
const char* kChannel =
    R"({"id":6,"platform":"twitch","name":"Chan","avatar":"https://static-cdn.jtvnw.net/a.png","url":"https://www.twitch.tv/chan","project":null,"projectHidden":false,"hidden":false,"hiddenNote":"","live":true,"title":"T","viewers":3,"createdAt":"2026-12-01T00:00:00Z"})";
// Server 5 and its website serve twice: as the reply to the list methods and later as the cached
// entry that OpenServerSite looks up.
const char* kSiteList =
    R"({"enabled":true,"servers":[{"id":5,"name":"S","website":"https://five.example/","votes":3,"inRating":true}],"totals":{"servers":1,"votes":3},"updatedAt":"2026-12-15T10:00:00Z","stale":false,"now":"2026-12-15T10:00:00Z"})";

struct Case {
  const char* method;
  const char* args;
  const char* hubMethod;
  const char* target;  // what the hub receives; "" for no hub call
  std::string reply;
  const char* answer;  // the start of the page's answer
  bool session;        // needs a signed-in user
};

// The rows also pin how replies are reshaped for the page. SearchProjects and ProjectChannels hand
// over the bare list, the {} of RemoveChannel becomes null, and VoteState gains a "telegram" field
// that the reply lacks. The targets pin the escaping of arguments: "ab c" is sent as q=ab+c.
std::vector<Case> cases() {
  const std::string ch = kChannel;
  return {
      {"Streams", "[true]", "GET", "/api/v1/streams",
       R"({"streams":[{"channelId":1,"platform":"twitch","name":"A","avatar":"https://static-cdn.jtvnw.net/a.png","url":"https://www.twitch.tv/a","embed":"/embed/a","title":"T","category":"C","viewers":1,"since":"2026-12-15T10:00:00Z","preview":"http://static-cdn.jtvnw.net/p.jpg","project":null}],"platforms":["twitch"]})",
       R"({"streams":[{"channelId":1,"platform":"twitch","name":"A","avatar":"/streampic/)", false},
      {"Announcements", "[false]", "GET", "/api/v1/announcements", R"({"servers":[],"now":"2026-12-15T10:00:00Z"})",
       R"({"servers":[],"now":"2026-12-15T10:00:00Z"})", false},
      {"SearchProjects", R"(["ab c"])", "GET", "/api/v1/projects/search?q=ab+c",
       R"({"projects":[{"id":3,"name":"P","domain":"p.example"}]})", R"([{"id":3,"name":"P","domain":"p.example"}])",
       true},
      {"MyChannels", "[]", "GET", "/api/v1/me/channels", R"({"channels":[)" + ch + R"(],"platforms":null,"limit":3})",
       R"({"channels":[{"id":6,"platform":"twitch","name":"Chan","avatar":"/streampic/)", true},
      {"AddChannel", R"(["https://www.twitch.tv/chan",5])", "POST", "/api/v1/me/channels", ch, R"({"id":6,)", true},
      {"SetChannelProject", "[6,5]", "PATCH", "/api/v1/me/channels/6", ch, R"({"id":6,)", true},
      {"RemoveChannel", "[6]", "DELETE", "/api/v1/me/channels/6", "{}", "null", true},
      {"ProjectChannels", "[5]", "GET", "/api/v1/manage/projects/5/channels", R"({"channels":[)" + ch + "]}",
       R"([{"id":6,)", true},
      {"HideProjectChannel", "[5,6,true]", "POST", "/api/v1/manage/projects/5/channels/6/hide", R"({"channels":[]})",
       "[]", true},
      {"AdminChannels", R"(["x"])", "GET", "/api/v1/admin/channels?q=x", R"({"channels":[],"platforms":[]})",
       R"({"channels":[],"platforms":[]})", true},
      {"AdminHideChannel", R"([6,true,"ad"])", "POST", "/api/v1/admin/channels/6/hide", ch, R"({"id":6,)", true},
      {"SiteAnnounces", "[true]", "GET", "/api/v1/site/announces", kSiteList, R"({"enabled":true,"servers":[{"id":5,)",
       false},
      {"SiteRating", R"(["week",false])", "GET", "/api/v1/site/rating?period=week", kSiteList,
       R"({"enabled":true,"servers":[{"id":5,)", false},
      {"VoteState", "[]", "GET", "/api/v1/vote/state", R"({"enabled":true,"canVote":true,"nextVoteAt":null})",
       R"({"enabled":true,"telegram":false,"canVote":true,)", true},
      {"VoteOptions", "[12]", "GET", "/api/v1/vote/options?server=12",
       R"({"enabled":true,"servers":[{"id":12,"name":"S","rate":"x5","chronicle":"HF"}]})", R"({"enabled":true,)",
       true},
      {"Vote", R"([12,"Hero",5])", "POST", "/api/v1/vote",
       R"({"serverId":12,"votes":4,"nextVoteAt":"2026-12-16T21:00:00Z","character":"Hero"})", R"({"serverId":12,)",
       true},
  };
}

// The page calls by number, so a change in any of these values would cut it off from the method.
// The numbers are written out rather than computed, since a computed value would follow such a
// change silently.
TEST(StreamMethods, TheIdsOfThePage) {
  const std::pair<const char*, uint32_t> ids[] = {
      {"Streams", 82690291u},         {"Announcements", 4194096054u},    {"SearchProjects", 3753342896u},
      {"MyChannels", 1938441532u},    {"AddChannel", 3110677336u},       {"SetChannelProject", 1608252518u},
      {"RemoveChannel", 374592537u},  {"ProjectChannels", 212286515u},   {"HideProjectChannel", 1926452002u},
      {"AdminChannels", 4149257449u}, {"AdminHideChannel", 2317941064u}, {"SiteAnnounces", 4258357591u},
      {"SiteRating", 626610700u},     {"VoteState", 2727698723u},        {"VoteOptions", 2345630800u},
      {"Vote", 807118270u},           {"OpenServerSite", 2460636782u},   {"OpenStream", 696009482u},
  };
  std::set<std::string> names;
  // Being listed in the method table is checked apart from the number.
  for (const auto& m : app::Methods()) names.insert(m.name);
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(app::MethodID(name), id) << name;
    EXPECT_TRUE(names.count(name)) << name;
  }
}

TEST(StreamMethods, EachReachesItsArea) {
  for (bool signedIn : {false, true}) {
    Fixture f(signedIn);
    for (const Case& c : cases()) {
      std::string path = c.target;
      // The fake hub's reply is set by path alone, while the expected target keeps its query:
      // "/api/v1/vote/options?server=12" is registered as "/api/v1/vote/options". Without a
      // question mark find gives npos and the whole target stays.
      path = path.substr(0, path.find('?'));
      f.hub.Reply(c.hubMethod, path, Reply::JSON(200, c.reply));
      f.hub.ClearRequests();
      auto r = f.call(c.method, c.args);
      // The missing session is noticed before any request is made, so the hub must have seen
      // nothing.
      if (c.session && !signedIn) {
        EXPECT_FALSE(r.ok) << c.method;
        EXPECT_EQ(r.error, "signed_out") << c.method;
        EXPECT_EQ(f.hub.Count(), 0u) << c.method;
        continue;
      }
      ASSERT_TRUE(r.ok) << c.method << ": " << r.error;
      // Only the start is compared; the rest, such as the picture's name after /streampic/, is
      // left open.
      EXPECT_TRUE(r.json.starts_with(c.answer)) << c.method << ": " << r.json;
      // Exactly one: a second request or an answer given without asking the hub would both fail
      // here.
      ASSERT_EQ(f.hub.Count(), 1u) << c.method;
      EXPECT_EQ(f.hub.Last().method, c.hubMethod) << c.method;
      EXPECT_EQ(f.hub.Last().target, c.target) << c.method;
    }
    // Wrong arguments never reach the hub.
    f.hub.ClearRequests();
    // One argument where the method takes two; the next call gives a number where the period is a
    // text. Both are refused while the arguments are being read.
    EXPECT_EQ(f.call("AddChannel", R"(["https://www.twitch.tv/chan"])").error, "bad_arguments");
    EXPECT_EQ(f.call("SiteRating", R"([1,false])").error, "bad_arguments");
    EXPECT_EQ(f.hub.Count(), 0u);
    // A period the vote site has not: "invalid" without a request.
    EXPECT_EQ(f.call("SiteRating", R"(["year",false])").error, "invalid");
    EXPECT_EQ(f.hub.Count(), 0u);
    // The server's website from the cached list, in the shell's browser.
    if (!signedIn) {
      // Relies on the loop above, whose site calls left server 5 in the cached list; moved before
      // the loop it would find nothing. Server 6 is not in that list, hence "not_found" below.
      auto r = f.call("OpenServerSite", "[5]");
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(f.shell->OpenedURLs(), std::vector<std::string>{"https://five.example/"});
      EXPECT_EQ(f.call("OpenServerSite", "[6]").error, "not_found");
    }
  }
}

TEST(StreamMethods, HubErrorsReachThePageAsCodes) {
  Fixture f(true);
  f.hub.Reply("POST", "/api/v1/me/channels", Reply::Error(400, "invalid", "неверные данные: адрес канала"));
  // The page gets the hub's code followed by the detail after the colon; the general words in
  // front of it are dropped.
  EXPECT_EQ(f.call("AddChannel", R"(["x",0])").error, "invalid: адрес канала");
  // A success status with a body that is not JSON counts as a failed connection, not as an empty
  // list.
  f.hub.Reply("GET", "/api/v1/streams", Reply::Text(200, "<html>"));
  EXPECT_EQ(f.call("Streams", "[true]").error, "network");
}

// The tests pass POST where the refusal itself tells which link of the asset chain took the
// request.
platform::shell::Request get(const std::string& path, const std::string& method = "GET") {
  platform::shell::Request r;
  r.method = method;
  r.path = path;
  r.ctx = base::Context::Background();
  return r;
}

TEST(StreamAssets, StreamPicturesBetweenTheGuardAndTheHubImages) {
  Fixture f(false);
  auto g = guard::New();
  // The guard lets through the window named here, so this comes before the first request.
  g->SetMainWindow(f.main->ID());
  f.shell->SetAssets(app::assetChain(*f.svc, *g));
  // Well formed but unknown to the store, so GET ends in 404 and not in a refusal of the path.
  const std::string pic = "/streampic/" + std::string(32, 'a');
  // The store answers its route: it, not a later link, refuses the method.
  auto r = f.shell->Asset(f.main->ID(), get(pic, "POST"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(f.shell->Asset(f.main->ID(), get(pic)).status, 404);  // never registered
  // The guard comes first: another window's view gets nothing.
  platform::shell::WindowOptions other;
  other.name = "player";
  auto* p = f.shell->NewWindow(other);
  // The same request gave 405 from the main window. Getting 403 here shows that the guard decides
  // before the picture store sees the path.
  EXPECT_EQ(f.shell->Asset(p->ID(), get(pic, "POST")).status, 403);
  // The hub images and the page files still follow.
  EXPECT_EQ(f.shell->Asset(f.main->ID(), get("/hubmedia/x.png", "POST")).status, 405);
  // The page's own files come last in the chain, so this also shows that the earlier links pass on
  // what is not theirs.
  EXPECT_EQ(f.shell->Asset(f.main->ID(), get("/")).status, 200);
}

TEST(StreamPlayer, ThePagesRequestOpensTheBrowserAndClosesThePlayer) {
  Fixture f(false, "https://hub.example");
  // The arguments are the path on the hub, the channel's name for the title and the address to
  // open in the browser later.
  auto r = f.call("OpenStream", R"(["/embed/abc","Chan","https://www.twitch.tv/chan"])");
  ASSERT_TRUE(r.ok) << r.error;
  FakeWindow* w = f.shell->WindowNamed("player");
  ASSERT_NE(w, nullptr);
  // The player loads the hub's page, not the stream's site: the hub's address, the given path and
  // the two query parameters.
  EXPECT_EQ(w->URL(), "https://hub.example/embed/abc?app=1&lang=ru");
  EXPECT_EQ(w->Title(), "Chan — Tavrin");
  EXPECT_FALSE(w->Options().bridge);

  // The player's page may not call the service.
  r = f.shell->Call(w->ID(), app::MethodID("Info"), "[]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "forbidden");

  // Another window's message, or one from a document that is not the player page, is ignored.
  f.shell->RawMessage(f.main->ID(), "tavrin:open-stream", {"tavrin://app/index.html", "tavrin://app/index.html", true});
  f.shell->RawMessage(w->ID(), "tavrin:open-stream", {"https://hub.example/api/v1/me", w->URL(), true});
  // A frame inside the player page: the shell names its own document.
  f.shell->RawMessage(w->ID(), "tavrin:open-stream", {"https://player.twitch.tv/?channel=chan", w->URL(), false});
  EXPECT_TRUE(f.shell->OpenedURLs().empty());
  EXPECT_FALSE(w->Closed());

  // Posted by the player page itself.
  f.shell->RawMessage(w->ID(), "tavrin:open-stream", {w->URL(), w->URL(), true});
  // The address is the one given to OpenStream; the message itself carries none, so the player's
  // page cannot choose what is opened.
  EXPECT_EQ(f.shell->OpenedURLs(), std::vector<std::string>{"https://www.twitch.tv/chan"});
  EXPECT_TRUE(w->Closed());
  // The player must forget the window as well, not just have it closed in the shell.
  EXPECT_FALSE(player::PlayerProbe::isOpen(*probe(f.svc).player()));
}

TEST(StreamPlayer, OptionsAndRefusedPaths) {
  Fixture f(false, "https://hub.example");
  // Begins with the letters of "/embed" but is not under "/embed/".
  EXPECT_EQ(f.call("OpenStream", R"(["/embedx","n",""])").error, "invalid");
  // The encoded dots stand for "..", which would lead out of /embed/ to another path of the hub.
  EXPECT_EQ(f.call("OpenStream", R"(["/embed/%2e%2e/api","n",""])").error, "invalid");
  // Both refusals come before a window is made.
  EXPECT_EQ(f.shell->WindowNamed("player"), nullptr);
  ASSERT_TRUE(f.call("OpenStream", R"(["/embed/a","n",""])").ok);
  FakeWindow* w = f.shell->WindowNamed("player");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->AlwaysOnTop());
  // Starts from the current settings, so that saving changes this one option and keeps the rest.
  settings::Settings s = f.svc->Settings();
  s.PlayerOnTop = true;
  ASSERT_FALSE(f.svc->SaveSettings(s, nullptr));
  // The saved option reaches the window that is already open; the stream is not opened again.
  EXPECT_TRUE(w->AlwaysOnTop());
}

}  // namespace

// The picture store's test settings: only loopback entries, the CA file only
// with them, nothing without the variables.
TEST(StreamTestSettings, OnlyLoopbackEntriesAndTheirCA) {
  // A null or empty list returns before any parsing, and the CA file is then left out too.
  EXPECT_TRUE(app::picturesForTests(nullptr, "/ca.pem").connectTo.empty());
  EXPECT_TRUE(app::picturesForTests("", "/ca.pem").caFile.empty());
  auto o = app::picturesForTests(
      " static-cdn.jtvnw.net:443:127.0.0.1:4000 ; i.ytimg.com:443:10.0.0.1:443;x:443:127.0.0.2:1;"
      "bad;yt3.ggpht.com:443:127.0.0.1:4001",
      "/ca.pem");
  EXPECT_EQ(o.connectTo, (std::vector<std::string>{"static-cdn.jtvnw.net:443:127.0.0.1:4000",
                                                   "yt3.ggpht.com:443:127.0.0.1:4001"}));
  EXPECT_EQ(o.caFile, "/ca.pem");
  // The one entry is refused, so the list stays empty and the CA file is dropped with it.
  EXPECT_TRUE(app::picturesForTests("a:443:8.8.8.8:443", "/ca.pem").caFile.empty());
}
