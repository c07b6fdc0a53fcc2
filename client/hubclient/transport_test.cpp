/*
 * Runs the hub client against servers inside the test process and checks its address rules,
 * headers, error mapping, pacing and choice of proxy. The usual path is to script an answer with
 * hub.Reply, send a request through HubFixture::call or Ping, and then read both the returned
 * error and what the server recorded. An error converts to true on failure, so ASSERT_FALSE on a
 * call demands success. Clients of a loopback address are not paced by default; the test that
 * needs pacing there sets paceLoopback and brings a fake clock.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/hubclient/hubclient.h"
#include "pkg/base/target.h"
#include "devhub/hub/hub.h"
#include "pkg/apitypes/common.h"
#include "pkg/base/format.h"
#include "tests/support/hangguard.h"
#include "tests/support/rawserver.h"

using namespace std::chrono_literals;
using devhub::hub::Reply;

namespace hubclient {
namespace {

TEST(CheckURL, Table) {
  struct Case {
    std::string in;
    std::string base;  // expected BaseURL, or "" for a failure
    std::string errPart;
    bool paced;
  };
  // The three refusals used below: a scheme other than http or https or a missing host, parts that
  // a base address must not carry, and plain http to a host that is not loopback.
  const std::string form = "нужен адрес вида ";
  const std::string extras = "в адресе не должно быть логина, параметров и якоря";
  const std::string plain = "без https можно обращаться только к локальному адресу";
  std::vector<Case> cases = {
      {"  https://hub.example.org///  ", "https://hub.example.org", "", true},
      {"\u00a0\thttps://hub.example.org/\u3000\u2009\n", "https://hub.example.org", "", true},
      {"https://hub.example.org/base/", "https://hub.example.org/base", "", true},
      {"HTTPS://hub.example.org:8443", "https://hub.example.org:8443", "", true},
      {"http://localhost:8080", "http://localhost:8080", "", false},
      {"http://127.0.0.2", "http://127.0.0.2", "", false},
      {"http://[::1]:9000", "http://[::1]:9000", "", false},
      {"http://[::ffff:127.0.0.1]:9000", "http://[::ffff:127.0.0.1]:9000", "", false},
      {"https://127.0.0.1", "https://127.0.0.1", "", false},
      {"http://192.168.1.10", "", plain, false},
      {"http://localhost.example.org", "", plain, false},
      {"ftp://hub.example.org", "", form, false},
      {"hub.example.org", "", form, false},
      {"", "", form, false},
      {"https://", "", form, false},
      {"https://user:pw@hub.example.org", "", extras, false},
      {"https://hub.example.org/?x=1", "", extras, false},
      {"https://hub.example.org/#top", "", extras, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::shared_ptr<Client> cl;
    // The input goes in untrimmed: New itself drops the surrounding blanks, including Unicode ones
    // such as U+00A0 and U+3000, and the trailing slashes.
    base::Error e = New(c.in, "1.0.0", &cl);
    if (c.base.empty()) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(c.errPart), std::string::npos) << e.Message();
      // rfind from position 0 is a prefix test. The message quotes the address exactly as it was
      // given, before any trimming.
      EXPECT_EQ(e.Message().rfind("адрес hub " + base::Quote(c.in) + ": ", 0), 0u) << e.Message();
    } else {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(cl->BaseURL(), c.base);
      EXPECT_EQ(cl->paced(), c.paced);
    }
  }
  // The table looks only for the fixed part of this refusal; here the whole text is compared,
  // including the default address that it offers as the example.
  base::Error e = CheckURL("ftp://x", nullptr);
  EXPECT_EQ(e.Message(), base::Sprintf("адрес hub %q: нужен адрес вида %s", "ftp://x", kDefaultHubURL));
}

TEST(UserAgent, NamesThisBuild) {
  EXPECT_EQ(base::UserAgent("1.2.3"), base::Sprintf("TavrinDesktop/1.2.3 (%s; %s)", base::TargetOS(), base::TargetArch()));
#if defined(__linux__) && defined(__x86_64__)
  // The line above builds its expectation from the same target helpers, so a wrong name there
  // would go unnoticed. This literal pins the result for one platform, where the architecture
  // reads amd64 and not x86_64.
  EXPECT_EQ(base::UserAgent("1.2.3"), "TavrinDesktop/1.2.3 (linux; amd64)");
#endif
}

// Five callers share a burst of three, so two have to wait. Time moves only through Advance, which
// makes the release times exact.
TEST(Pacer, BurstThenQuarterSeconds) {
  base::FakeClock clock;
  pacer p(clock);
  base::MonoTime t0 = clock.Mono();
  std::mutex mu;
  std::vector<base::Duration> released;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; i++) {
    ts.emplace_back([&] {
      ASSERT_FALSE(p.wait(base::Context::Background()));
      std::lock_guard<std::mutex> l(mu);
      released.push_back(clock.Mono() - t0);
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return released.size();
  };
  // A released caller records itself after the pacer let it go: wait for
  // the count itself, not only for the sleepers.
  auto waitCount = [&](size_t n) {
    testsupport::WaitUntil([&] { return count() >= n; }, testsupport::kHangGuard, 1ms);
    return count();
  };
  // The clock must not move before both latecomers are asleep and the first three have noted their
  // time, or those three could record 250 ms instead of 0.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  ASSERT_EQ(waitCount(3), 3u);
  // 250 ms at 4 per second refills exactly one token. Both sleepers wake, one takes it, and the
  // other finds none and goes back to sleep for another 250 ms.
  clock.Advance(250ms);
  ASSERT_EQ(waitCount(4), 4u);
  // The loser may have worked out its wait without being asleep yet. Advancing at that moment
  // would start its 250 ms after the last advance, and the join below would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(250ms);
  for (auto& t : ts) t.join();
  // The order is certain although threads do the recording: the equal zeros come first, and each
  // later release is separated by an Advance.
  std::vector<base::Duration> want = {0ms, 0ms, 0ms, 250ms, 500ms};
  EXPECT_EQ(released, want);
}

// Gives each test its own fake hub and a client pointed at it, so scripted answers and request
// counts do not leak between tests.
struct HubFixture : ::testing::Test {
  devhub::hub::Server hub;
  std::shared_ptr<Client> client;
  void SetUp() override { ASSERT_FALSE(New(hub.URL(), "1.0.0", &client)); }
  // Sends one request through doWithin: POST when a body is given, otherwise GET. An empty token
  // means a request without authorization.
  base::Error call(const std::string& path, std::string* decoded = nullptr, const std::string& token = "",
                   const std::optional<std::string>& body = std::nullopt) {
    return client->doWithin(base::Context::Background(), testsupport::kHangGuard, body ? "POST" : "GET", path, token, body,
                            [decoded](std::string_view b) -> base::Error {
                              // Copied before the check below, so a test can see the text even
                              // when it is refused. It also shows whether the decoder ran at all.
                              if (decoded) *decoded = std::string(b);
                              // A minimal decoder: an opening brace is enough, which lets tests
                              // use bodies that no real type would accept.
                              if (b.empty() || b[0] != '{') return base::NewError("не JSON");
                              return {};
                            });
  }
};

TEST_F(HubFixture, PacedWaitPastDeadlineSendsNothing) {
  base::FakeClock clock;
  std::shared_ptr<Client> paced;
  Options o;
  o.clock = &clock;
  o.paceLoopback = true;
  ASSERT_FALSE(New(hub.URL(), "1.0.0", &paced, o));
  // These three use up the burst. The test never advances the fake clock, so no token comes back,
  // and the fourth ping can only end with its context.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(paced->Ping(base::Context::Background(), nullptr, nullptr));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::Error e = paced->Ping(ctx, nullptr, nullptr);
  cancel();
  EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.Message();
  // Still three: the token is taken before anything is sent, so a request that gives up waiting
  // never reaches the hub.
  EXPECT_EQ(hub.Count(), 3u);
}

// An answer with a failing status becomes an APIError that carries the status, the hub's code and
// its message. When the message is missing or the body is not the hub's JSON, the text falls back
// to the status number.
TEST_F(HubFixture, FailedAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    int64_t status;  // APIError status; 0 when ErrNotHub is expected
    std::string code, text;
  };
  std::vector<Case> cases = {
      {"redirect", Reply::Text(302, "").With("Location", hub.URL() + "/api/v1/ping"), 302, "",
       "hub ответил кодом 302"},
      {"html 503", Reply::Text(503, "<html><body>Service Unavailable</body></html>"), 503, "",
       "hub ответил кодом 503"},
      {"hub error", Reply::Error(403, "banned", "вы заблокированы"), 403, "banned", "вы заблокированы"},
      {"error without message", Reply::JSON(400, R"({"error":"invalid"})"), 400, "invalid", "hub ответил кодом 400"},
      {"oversize 404", [] {
         // One byte over the cap. Size outranks status here: the answer counts as another
         // service's and not as a 404 from the hub, so no APIError comes out.
         Reply r = Reply::Error(404, "not_found", "");
         r.oversize = kMaxJSONAnswer + 1;
         return r;
       }(),
       0, "", "по адресу hub отвечает другая служба: ответ неожиданно большой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.Reply("GET", "/api/v1/x", c.reply);
    // Earlier rows sent requests too; without clearing them the count below would grow with each
    // row.
    hub.ClearRequests();
    base::Error e = call("/api/v1/x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.text);
    const APIError* a = base::As<APIError>(e);
    if (c.status == 0) {
      EXPECT_EQ(a, nullptr);
      EXPECT_TRUE(base::Is(e, ErrNotHub));
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Status, c.status);
      EXPECT_EQ(a->Code, c.code);
      EXPECT_EQ(ErrorCode(e), c.code);
    }
    // For the redirect row this also proves that Location is not followed, since its target is on
    // this same hub and would be counted as a second request.
    EXPECT_EQ(hub.Count(), 1u) << "the hub gets the request once";
  }
}

// Every row has status 401, so the differing results show that IsUnauthorized goes by the code,
// compared case-sensitively, and not by the status. The wrapping shows that all three helpers look
// beneath an outer error.
TEST(APIErrors, Helpers) {
  struct Case {
    std::string code;
    bool unauthorized;
  };
  for (const auto& c : std::vector<Case>{{"unauthorized", true}, {"banned", true}, {"Banned", false},
                                         {"forbidden", false}, {"", false}}) {
    SCOPED_TRACE(c.code);
    base::Error e = base::Errorf("вызов: %w", base::MakeError<APIError>(401, c.code, "", 5s));
    EXPECT_EQ(IsUnauthorized(e), c.unauthorized);
    EXPECT_EQ(ErrorCode(e), c.code);
    EXPECT_EQ(RetryAfter(e), 5s);
  }
  EXPECT_FALSE(IsUnauthorized(ErrNotHub));
  EXPECT_EQ(ErrorCode(ErrNotHub), "");
}

TEST_F(HubFixture, AnswerExactlyAtCapIsRead) {
  // The text around the filler is 6 + 2 = 8 bytes, so the body comes to exactly the cap.
  std::string body = "{\"a\":\"" + std::string(kMaxJSONAnswer - 8, 'y') + "\"}";
  ASSERT_EQ(body.size(), kMaxJSONAnswer);
  hub.Reply("GET", "/api/v1/x", Reply::JSON(200, body));
  std::string got;
  ASSERT_FALSE(call("/api/v1/x", &got));
  EXPECT_EQ(got.size(), kMaxJSONAnswer);
}

TEST_F(HubFixture, NoContentIsNotDecoded) {
  hub.Reply("GET", "/api/v1/x", Reply::Text(204, ""));
  std::string got = "untouched";
  EXPECT_FALSE(call("/api/v1/x", &got));
  // Had the decoder run on the empty body, it would have overwritten this text and returned an
  // error.
  EXPECT_EQ(got, "untouched");
  hub.Reply("GET", "/api/v1/x", Reply::Text(200, "<html></html>"));
  // With status 200 the decoder does run; its error becomes the tail of the ErrNotHub text.
  base::Error e = call("/api/v1/x");
  EXPECT_TRUE(base::Is(e, ErrNotHub));
  EXPECT_EQ(e.Message(), "по адресу hub отвечает другая служба: ответ не разобран: не JSON");
}

// Whole seconds from 0 to 86400 are accepted. Anything else gives zero, including the date form,
// and 86401 is dropped rather than lowered to the limit.
TEST_F(HubFixture, RetryAfter) {
  struct Case {
    std::string header;
    base::Duration want;
  };
  std::vector<Case> cases = {{"120", 120s}, {" 7 ", 7s}, {"86400", 86400s}, {"0", 0s},
                             {"86401", 0s}, {"-5", 0s},  {"soon", 0s},      {"Wed, 21 Oct 2026 07:28:00 GMT", 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    hub.Reply("GET", "/api/v1/x", Reply::Error(429, "too_many_requests", "").With("Retry-After", c.header));
    base::Error e = call("/api/v1/x");
    EXPECT_EQ(RetryAfter(e), c.want);
  }
  EXPECT_EQ(RetryAfter(base::NewError("x")), 0s);
}

TEST_F(HubFixture, HeaderRules) {
  // The method wildcard lets one scripted answer serve the POST, GET and PUT below.
  hub.Reply("*", "/api/v1/x", Reply::JSON(200, "{}"));
  ASSERT_FALSE(call("/api/v1/x", nullptr, "tok-1", std::string(R"({"a":1})")));
  auto r = hub.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), base::UserAgent("1.0.0"));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.body, R"({"a":1})");

  ASSERT_FALSE(call("/api/v1/x"));
  r = hub.Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("Accept"), "application/json");

  // A POST without a body sends no content type; an empty body still has one.
  ASSERT_FALSE(client->send(base::Context::Background(), "POST", "/api/v1/x", "", nullptr, "", testsupport::kHangGuard, 100, nullptr,
                            nullptr));
  EXPECT_FALSE(hub.Last().HasHeader("Content-Type"));
  // A null body pointer and a pointer to an empty string differ: only the second counts as a body
  // and so carries its content type.
  std::string empty;
  ASSERT_FALSE(client->send(base::Context::Background(), "PUT", "/api/v1/x", "", &empty, "application/gzip", testsupport::kHangGuard, 100,
                            nullptr, nullptr));
  EXPECT_EQ(hub.Last().method, "PUT");
  EXPECT_EQ(hub.Last().Header("Content-Type"), "application/gzip");
}

TEST_F(HubFixture, PathsJoinTheBaseAndKeepTheQuery) {
  devhub::hub::Server other;
  std::shared_ptr<Client> c;
  ASSERT_FALSE(New(other.URL() + "/prefix/", "1.0.0", &c));
  other.Reply("GET", "/prefix/api/v1/x", Reply::JSON(200, "{}"));
  // The path is tidied, so the double slash and the "." segment vanish, but the query is passed on
  // byte for byte. Decoding %2B would turn it into a plus sign, which form decoding reads as a
  // space.
  ASSERT_FALSE(c->doWithin(base::Context::Background(), testsupport::kHangGuard, "GET", "/api/v1//./x?b=1&a=%2B", "", std::nullopt,
                           nullptr));
  EXPECT_EQ(other.Last().target, "/prefix/api/v1/x?b=1&a=%2B");
}

TEST_F(HubFixture, PingChecksTheAnswer) {
  apitypes::Ping p;
  // A negative start value exposes a latency that was never written.
  base::Duration lat{-1};
  ASSERT_FALSE(client->Ping(base::Context::Background(), &p, &lat));
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(p.Service, "tavrin-hub");
  EXPECT_GT(lat, 0ns);
  EXPECT_FALSE(hub.Last().HasHeader("Authorization"));

  // Valid JSON with ok set is not enough: without a service name the answer is refused. The
  // latency is still reported, because an answer did arrive.
  hub.Reply("GET", "/api/v1/ping", Reply::JSON(200, R"({"ok":true})"));
  lat = base::Duration{-1};
  base::Error e = client->Ping(base::Context::Background(), &p, &lat);
  EXPECT_EQ(e, ErrNotHub);
  EXPECT_GT(lat, 0ns);

  hub.Reply("GET", "/api/v1/ping", Reply::Error(500, "internal", "сбой"));
  e = client->Ping(base::Context::Background(), &p, &lat);
  EXPECT_NE(base::As<APIError>(e), nullptr);
  // A failed status resets the latency to zero, overwriting the value left by the previous ping.
  EXPECT_EQ(lat, 0ns);
}

// The pool aborts a transfer when its context ends; the client words the
// failure as its own and keeps the context's error as the cause.
TEST_F(HubFixture, AnEndedContextIsTheCause) {
  // Cancelled before the call, so the request must fail without reaching the hub, well before the
  // 30 s limit.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error e = client->doWithin(ctx, 30s, "GET", "/api/v1/x", "", std::nullopt, nullptr);
  EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.Message();
  EXPECT_EQ(e.Message(), "Get \"" + hub.URL() + "/api/v1/x\": context canceled");
  EXPECT_EQ(hub.Count(), 0u);
}

TEST_F(HubFixture, TransportFailures) {
  // The connection breaks in the middle of the JSON. This has to count as a network failure while
  // reading, not as an answer from some other service.
  Reply cut = Reply::JSON(200, R"({"ok":)");
  cut.cut = true;
  hub.Reply("GET", "/api/v1/x", cut);
  base::Error e = call("/api/v1/x");
  const NetError* n = base::As<NetError>(e);
  ASSERT_NE(n, nullptr) << e.Message();
  EXPECT_EQ(n->kind(), NetKind::Network);
  EXPECT_EQ(e.Message().rfind("чтение ответа hub: Get \"" + hub.URL() + "/api/v1/x\": ", 0), 0u) << e.Message();

  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Port 0 made the system pick a free port. getsockname reads its number, and closing the socket
  // leaves that port with no listener, so the connection is refused.
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  std::shared_ptr<Client> c;
  ASSERT_FALSE(New("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "1.0.0", &c));
  e = c->Ping(base::Context::Background(), nullptr, nullptr);
  n = base::As<NetError>(e);
  ASSERT_NE(n, nullptr) << e.Message();
  EXPECT_EQ(n->kind(), NetKind::Network);
  EXPECT_NE(e.Message().find("Get \"http://127.0.0.1:"), std::string::npos) << e.Message();
}

TEST_F(HubFixture, ProxyKeepsTheUsersExclusionsAndSparesLoopback) {
  testsupport::RawServer proxy;  // stands in for the proxy
  struct Env {
    const char* name;
    std::string saved;
    bool had;
  };
  std::vector<Env> env;
  // Both spellings are saved and cleared, so that settings of the machine running the test cannot
  // decide the outcome.
  for (const char* n : {"https_proxy", "http_proxy", "no_proxy", "NO_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(n);
    // The value is copied before unsetenv can invalidate the pointer, and set-but-empty is kept
    // apart from unset for the restore.
    env.push_back({n, v ? v : "", v != nullptr});
    unsetenv(n);
  }
  setenv("https_proxy", proxy.URL().c_str(), 1);
  setenv("http_proxy", proxy.URL().c_str(), 1);
  setenv("NO_PROXY", "excluded.invalid, other.example", 1);

  auto ping = [](const std::string& url) {
    std::shared_ptr<Client> c;
    EXPECT_FALSE(New(url, "1.0.0", &c));
    return c->Ping(base::Context::Background(), nullptr, nullptr);
  };
  // Excluded: resolved directly (and not found), never sent to the proxy.
  base::Error e = ping("https://excluded.invalid");
  ASSERT_TRUE(e);
  EXPECT_TRUE(proxy.Lines().empty()) << proxy.Lines()[0];
  const NetError* n = base::As<NetError>(e);
  ASSERT_NE(n, nullptr) << e.Message();
  EXPECT_EQ(n->kind(), NetKind::DNS) << e.Message();
  // Loopback: straight to the hub.
  EXPECT_FALSE(ping(hub.URL()));
  EXPECT_TRUE(proxy.Lines().empty());
  // Any other host goes through the proxy.
  EXPECT_TRUE(ping("https://hub.invalid"));
  std::vector<std::string> lines = proxy.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("CONNECT hub.invalid:443 ", 0), 0u) << lines[0];

  for (const Env& v : env) {
    if (v.had)
      setenv(v.name, v.saved.c_str(), 1);
    else
      unsetenv(v.name);
  }
}

TEST(NoProxy, AddsLoopbackToTheUsersList) {
  const char* saved = std::getenv("no_proxy");
  // A copy, since the setenv calls below may invalidate the text behind saved. After them saved is
  // used only to tell set from unset.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* user;
    const char* want;
  };
  // Blanks and empty entries are dropped before the loopback entries are appended. A lone "*"
  // already excludes every host, so nothing is added to it.
  const Case cases[] = {
      {nullptr, "localhost,127.0.0.0/8,::1"},
      {"", "localhost,127.0.0.0/8,::1"},
      {"a.example,.b.example", "a.example,.b.example,localhost,127.0.0.0/8,::1"},
      {" a.example, ", "a.example,localhost,127.0.0.0/8,::1"},
      {"*", "*"},
  };
  // Leaves the lower-case variable as the one source of the user's list.
  unsetenv("NO_PROXY");
  for (const Case& c : cases) {
    if (c.user)
      setenv("no_proxy", c.user, 1);
    else
      unsetenv("no_proxy");
    EXPECT_EQ(noProxyList(), c.want) << (c.user ? c.user : "(unset)");
  }
  if (saved)
    setenv("no_proxy", keep.c_str(), 1);
  else
    unsetenv("no_proxy");
}

// Eight threads with ten pings each make 80 requests, and the count shows that none is lost or
// sent twice. The loopback client is not paced, so they do not wait for tokens.
TEST_F(HubFixture, ManyThreadsShareTheClient) {
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < 10; j++)
        if (client->Ping(base::Context::Background(), nullptr, nullptr)) failures++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(hub.Count(), 80u);
}

}  // namespace
}  // namespace hubclient
