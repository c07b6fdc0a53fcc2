#include "app/firstanswers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/internal/guard/guard.h"
#include "app/methods.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "app/service_fixture.h"

namespace {

using nlohmann::json;
using platform::shell::CallResult;
using platform::shell::Request;
using platform::shell::Response;

const std::string kDocument =
    "<!doctype html>\n<html>\n  <head>\n    <title>Tavrin</title>\n  </head>\n  <body><div id=\"app\"></div></body>\n</html>\n";
const std::string kOpen = "<script type=\"application/json\" id=\"first-answers\">";

Request get(const std::string& path, const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.path = path;
  return r;
}

// The text of the answers' element, or "" when the document has none.
std::string answersText(const std::string& doc) {
  size_t at = doc.find(kOpen);
  if (at == std::string::npos) return "";
  at += kOpen.size();
  size_t end = doc.find("</script>", at);
  return end == std::string::npos ? "" : doc.substr(at, end - at);
}

// The tasks of a test, each on a thread of its own, joined at its end.
struct Threads {
  std::vector<std::thread> all;
  std::function<void(std::function<void()>)> run() {
    return [this](std::function<void()> f) { all.emplace_back(std::move(f)); };
  }
  ~Threads() {
    for (auto& t : all) t.join();
  }
};

// The page's document, fixed.
platform::shell::Handler document() {
  return [](const Request& r) {
    if (r.path != "/" && r.path != "/index.html") return Response::Text(404, "404 page not found\n");
    Response resp;
    resp.Set("Content-Type", "text/html; charset=utf-8");
    resp.body = kDocument;
    return resp;
  };
}

TEST(FirstAnswers, TheDocumentCarriesThemAsDataBeforeTheHeadsEnd) {
  // A text that would end a script element and start another stays data.
  const std::string hostile = R"({"name":"</script><script>alert(1)</script><!--","n":1})";
  const std::string doc = app::documentWithAnswers(kDocument, {{"Info", hostile}, {"Downloads", "[]"}});
  EXPECT_EQ(doc.find("</script><script>alert"), std::string::npos);
  EXPECT_LT(doc.find(kOpen), doc.find("</head>"));
  EXPECT_EQ(doc.substr(doc.find("</head>")), kDocument.substr(kDocument.find("</head>")));
  const json got = json::parse(answersText(doc));
  EXPECT_EQ(got, json::parse(R"({"Info":)" + hostile + R"(,"Downloads":[]})"));

  // No answers, or no head to put them in: the document as it is.
  EXPECT_EQ(app::documentWithAnswers(kDocument, {}), kDocument);
  EXPECT_EQ(app::documentWithAnswers("<p>no head</p>", {{"Info", "{}"}}), "<p>no head</p>");
}

TEST(FirstAnswers, EachFirstCallOnceAFailedOneLeftOut) {
  Threads threads;
  std::mutex mu;
  std::vector<std::string> asked;  // "open" where the events begin to be kept
  std::map<uint32_t, std::string> names;
  for (auto n : app::kFirstCalls) names[app::MethodID(n)] = std::string(n);
  app::FirstAnswers o;
  o.run = threads.run();
  o.limit = std::chrono::minutes(5);  // they all answer: never reached
  o.taking = [&] {
    std::lock_guard l(mu);
    asked.push_back("open");
  };
  o.calls = [&](uint32_t id, const std::string& args) {
    std::lock_guard l(mu);
    EXPECT_EQ(args, "[]");
    asked.push_back(names.at(id));
    if (names[id] == "Account") return CallResult{false, "null", "internal"};
    return CallResult{true, R"({"of":")" + names[id] + R"("})", ""};
  };
  auto h = app::withFirstAnswers(o, document());

  const Response r = h(get("/"));
  ASSERT_EQ(r.status, 200);
  const json got = json::parse(answersText(r.body));
  json want = json::object();
  for (auto n : app::kFirstCalls)
    if (n != "Account") want[std::string(n)] = {{"of", std::string(n)}};
  EXPECT_EQ(got, want);
  {
    std::lock_guard l(mu);
    std::vector<std::string> order = {"open"};
    for (auto n : app::kFirstCalls) order.emplace_back(n);
    EXPECT_EQ(asked, order);
    asked.clear();
  }
  // Only the document: other files, HEAD and a missing page are passed on.
  EXPECT_NE(answersText(h(get("/index.html")).body), "");
  EXPECT_EQ(h(get("/assets/x.js")).status, 404);
  EXPECT_EQ(h(get("/", "HEAD")).body, kDocument);
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "open"), 1);  // the one of /index.html
}

TEST(FirstAnswers, AStalledAnswerLetsTheDocumentGoWithoutIt) {
  Threads threads;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  app::FirstAnswers o;
  o.run = threads.run();
  o.limit = std::chrono::milliseconds(20);
  o.calls = [&](uint32_t, const std::string&) {
    // The first call never answers while the document waits.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return released; });
    return CallResult{true, "{}", ""};
  };
  auto h = app::withFirstAnswers(o, document());
  const Response r = h(get("/"));
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDocument);
}

TEST(StartEvents, ThoseSentWhileThePageStartsGoOnceMoreOnItsFirstCall) {
  app::startEvents ev;
  std::vector<std::string> sent;
  auto send = [&](const std::string& n, const std::string& j) { sent.push_back(n + "=" + j); };
  ev.Emit("hub:status", "1", send);  // before any document: nothing kept
  ev.Called(send);
  EXPECT_EQ(sent, (std::vector<std::string>{"hub:status=1"}));
  sent.clear();

  ev.Open();
  ev.Emit("hub:status", "2", send);
  ev.Emit("account:changed", "a", send);
  ev.Emit("hub:status", "3", send);
  EXPECT_EQ(sent, (std::vector<std::string>{"hub:status=2", "account:changed=a", "hub:status=3"}));
  sent.clear();
  ev.Called(send);  // the last of each name, in the order last sent
  EXPECT_EQ(sent, (std::vector<std::string>{"account:changed=a", "hub:status=3"}));
  sent.clear();
  ev.Called(send);
  ev.Emit("hub:status", "4", send);
  ev.Called(send);
  EXPECT_EQ(sent, (std::vector<std::string>{"hub:status=4"}));
}

TEST(FirstAnswers, TheServicesDocumentCarriesTheCallsOwnAnswers) {
  apptest::Fixture f;
  f.wire();
  auto g = guard::New();
  g->SetMainWindow(f.main->ID());
  f.shell->SetAssets(app::assetChain(*f.svc, *g));
  f.shell->Bind(f.svc->pageCalls());
  const Response page = f.shell->Asset(f.main->ID(), get("/"));
  ASSERT_EQ(page.status, 200);
  const std::string text = answersText(page.body);
  ASSERT_NE(text, "") << page.body;
  const json got = json::parse(text);
  ASSERT_EQ(got.size(), app::kFirstCalls.size()) << text;
  auto call = app::Dispatcher(*f.svc);
  for (auto n : app::kFirstCalls) {
    CallResult r = call(app::MethodID(n), "[]");
    ASSERT_TRUE(r.ok) << n << ": " << r.error;
    EXPECT_EQ(got.at(std::string(n)), json::parse(r.json)) << n;
  }

  // An event sent before the page listens reaches it once more on its first call.
  probe(f.svc).emit("hub:status", R"({"state":"online"})");
  EXPECT_EQ(f.events("hub:status"), 1);
  ASSERT_TRUE(f.shell->Call(f.main->ID(), app::MethodID("Info"), "[]").ok);
  EXPECT_EQ(f.events("hub:status"), 2);
  ASSERT_TRUE(f.shell->Call(f.main->ID(), app::MethodID("Info"), "[]").ok);
  EXPECT_EQ(f.events("hub:status"), 2);
}

}  // namespace
