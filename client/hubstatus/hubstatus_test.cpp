#include "client/hubstatus/hubstatus.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "devhub/hub/hub.h"
#include "pkg/base/format.h"
#include "tests/support/enumtexts.h"
#include "tests/support/hangguard.h"

using namespace std::chrono_literals;

namespace hubstatus {
namespace {

TEST(Classify, Table) {
  struct Case {
    std::string name;
    base::Error err;
    std::string reason;
    int64_t status;
  };
  base::Error api = base::MakeError<hubclient::APIError>(503, "", "");
  // The wrapped entries show that the reason is found through added text, not just on the
  // outermost error. The two time-out entries take different ways in classify: one by the
  // transport error's own Timeout(), the other by the deadline error.
  std::vector<Case> cases = {
      {"hub error", base::Errorf("обёртка: %w", api), "http", 503},
      {"not a hub", base::Errorf("%w: ответ не разобран: x", hubclient::ErrNotHub), "not_hub", 0},
      {"bare not a hub", hubclient::ErrNotHub, "not_hub", 0},
      {"dns", base::MakeError<hubclient::NetError>(hubclient::NetKind::DNS, 6, "Get \"x\": no such host"), "dns",
       0},
      {"transport time-out", base::MakeError<hubclient::NetError>(hubclient::NetKind::Timeout, 28, "timed out"),
       "timeout", 0},
      {"deadline", base::Errorf("Get \"x\": %w", base::ErrDeadlineExceeded), "timeout", 0},
      {"refused", base::MakeError<hubclient::NetError>(hubclient::NetKind::Network, 7, "refused"), "network", 0},
      {"cancelled", base::ErrCanceled, "network", 0},
      {"anything else", base::NewError("что-то"), "network", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reason, status] = classify(c.err);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(status, c.status);
  }
}

TEST(Status, LogForm) {
  // The values follow the field order of Status: state, reason, HTTP status, latency, version,
  // check time, address. A field inserted in the middle shifts them.
  Status on{HubState::Online, "", 0, 12, "1.4.0", "", ""};
  EXPECT_EQ(on.String(), "online 12ms hub=1.4.0");
  Status http{HubState::Offline, "http", 503, 0, "", "", ""};
  EXPECT_EQ(http.String(), "offline reason=http_503");
  Status dns{HubState::Offline, "dns", 0, 0, "", "", ""};
  EXPECT_EQ(dns.String(), "offline reason=dns");
  EXPECT_EQ(jsonx::Encode(Status{HubState::Checking, "", 0, 0, "", "", "https://h"}),
            R"({"state":"checking","reason":"","httpStatus":0,"latencyMs":0,"hubVersion":"","checkedAt":"","url":"https://h"})");
}

// Each state reaches the page as its text and is read back from it; a record
// never filled in keeps writing ""; a state the page does not know is refused.
TEST(Status, StateTexts) {
  // The last argument is the refused text: "Online" differs from the accepted "online" in its
  // first letter alone.
  testsupport::ExpectEnumTexts(&Status::State, "state",
                               {{HubState::None, ""},
                                {HubState::Checking, "checking"},
                                {HubState::Online, "online"},
                                {HubState::Offline, "offline"}},
                               "Online");
  // The first 12 characters are just the state member, so fields added later do not touch this
  // check.
  EXPECT_EQ(jsonx::Encode(Status{}).substr(0, 12), R"({"state":"",)");
}

// A pinger that answers from a script.
class scriptPinger : public Pinger {
 public:
  struct Answer {
    base::Error err;
    base::Duration latency{};
    std::string version;
  };
  base::FakeClock* clock = nullptr;  // moved on by each ping's duration when set
  std::string BaseURL() const override { return "https://hub.example"; }
  base::Error Ping(const base::Context&, apitypes::Ping* out, base::Duration* latency) override {
    std::lock_guard<std::mutex> l(mu);
    // An empty script counts as a failed ping, so a test that checks more often than it planned
    // sees Offline instead of popping from an empty queue.
    Answer a = script.empty() ? Answer{base::NewError("нет ответа"), {}, ""} : script.front();
    if (!script.empty()) script.pop_front();
    calls++;
    // The clock moves before the answer is given, for failures too, so the monitor reads a time
    // after the ping.
    if (clock) clock->Advance(2s);
    if (a.err) {
      *latency = {};
      return a.err;
    }
    out->OK = true;
    out->Service = "hub";
    out->Version = a.version;
    *latency = a.latency;
    return {};
  }
  std::mutex mu;
  std::deque<Answer> script;
  int calls = 0;
};

// A clock whose sleeps return at once and are written down; the loop's
// context is cancelled after a given number of them.
class recordingClock : public base::FakeClock {
 public:
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    pauses.push_back(d);
    Advance(d);
    // Cancelling comes before ctx.Err() is read, so the last sleep itself returns the error that
    // makes Run leave. Without it the loop would spin on, since no sleep here takes real time.
    if (pauses.size() >= stopAfter) cancel();
    return ctx.Err();
  }
  std::vector<base::Duration> pauses;
  size_t stopAfter = 0;
  base::CancelFunc cancel;
};

// Six failures, one success and two failures make nine checks. The success must bring the fixed 30
// s pause and reset the count, so the series starts again at 3 s.
TEST(Monitor, BackOffSeries) {
  auto p = std::make_shared<scriptPinger>();
  base::Error down = base::MakeError<hubclient::NetError>(hubclient::NetKind::Network, 7, "refused");
  for (int i = 0; i < 6; i++) p->script.push_back({down, {}, ""});
  p->script.push_back({{}, 2ms, "1.0"});
  p->script.push_back({down, {}, ""});
  p->script.push_back({down, {}, ""});
  recordingClock clock;
  // This equals the number of scripted answers: the loop ends in the ninth pause, before a tenth
  // check could find the script empty.
  clock.stopAfter = 9;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  clock.cancel = cancel;
  std::vector<HubState> seen;
  Options o;
  o.clock = &clock;
  auto m = New(p, [&](const Status& s) { seen.push_back(s.State); }, o);
  m->Run(ctx);
  std::vector<base::Duration> want = {3s, 6s, 12s, 24s, 30s, 30s, 30s, 3s, 6s};
  EXPECT_EQ(clock.pauses, want);
  EXPECT_EQ(seen.size(), 9u);
  // The seventh check is the successful one, so the third 30 s in the list is the online pause and
  // not the back-off limit.
  EXPECT_EQ(seen[6], HubState::Online);

  std::vector<base::Duration> series;
  for (int i = 0; i < 7; i++) series.push_back(offlineWait(i));
  EXPECT_EQ(series, (std::vector<base::Duration>{3s, 6s, 12s, 24s, 30s, 30s, 30s}));
}

TEST(Monitor, CheckStoresAndReports) {
  auto p = std::make_shared<scriptPinger>();
  p->script.push_back({{}, 1900us, "2.1.0"});
  p->script.push_back({base::MakeError<hubclient::APIError>(503, "", ""), {}, ""});
  base::FakeClock clock;  // 2026-01-01T00:00:00Z
  Options o;
  o.clock = &clock;
  int calls = 0;
  // Declared before New so that the callback can capture it by reference; it is filled by the time
  // the first check calls back.
  std::unique_ptr<Monitor> m;
  m = New(p,
          [&](const Status& s) {
            calls++;
            // The record is already stored and the status lock is free.
            EXPECT_EQ(jsonx::Encode(m->Status()), jsonx::Encode(s));
          },
          o);
  Status first = m->Status();
  EXPECT_EQ(first.State, HubState::Checking);
  EXPECT_EQ(first.URL, "https://hub.example");
  EXPECT_EQ(first.CheckedAt, "");

  // The clock stands at 1.5 s when the check starts and the ping adds 2 s, so the check ends at
  // 3.5 s and is stamped 00:00:03. A stamp taken at the start would read 00:00:01.
  clock.Advance(1500ms);
  p->clock = &clock;  // the ping takes 2 s: the time stamp is its end
  Status s = m->Check(base::Context::Background());
  EXPECT_EQ(s.State, HubState::Online);
  // 1900 microseconds are cut to 1 ms, not rounded to 2.
  EXPECT_EQ(s.LatencyMs, 1);
  EXPECT_EQ(s.HubVersion, "2.1.0");
  EXPECT_EQ(s.CheckedAt, "2026-01-01T00:00:03Z");
  EXPECT_EQ(s.URL, "https://hub.example");
  EXPECT_EQ(m->Status().State, HubState::Online);

  s = m->Check(base::Context::Background());
  EXPECT_EQ(s.State, HubState::Offline);
  EXPECT_EQ(s.Reason, "http");
  EXPECT_EQ(s.HTTPStatus, 503);
  // The record is built anew for each check, so the latency of the earlier success does not
  // survive into the failure.
  EXPECT_EQ(s.LatencyMs, 0);
  EXPECT_EQ(s.String(), "offline reason=http_503");
  EXPECT_EQ(calls, 2);
}

// A pinger whose pings wait until the test lets them go.
class gatedPinger : public Pinger {
 public:
  std::string BaseURL() const override { return "https://hub.example"; }
  base::Error Ping(const base::Context&, apitypes::Ping* out, base::Duration* latency) override {
    std::unique_lock<std::mutex> l(mu);
    // Pings are numbered in order of arrival, and the number also becomes the version, which lets
    // the test tell whose result was stored.
    int me = ++started;
    inside++;
    maxInside = std::max(maxInside, inside);
    cv.notify_all();
    // release(n) frees the pings numbered up to n. The wait gives up the mutex, so a second ping
    // could enter meanwhile and would raise maxInside to 2.
    cv.wait(l, [&] { return released >= me; });
    inside--;
    out->OK = true;
    out->Service = "hub";
    out->Version = "v" + std::to_string(me);
    *latency = 1ms;
    return {};
  }
  void waitStarted(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return started >= n; });
  }
  void release(int n) {
    std::lock_guard<std::mutex> l(mu);
    released = n;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, released = 0, inside = 0, maxInside = 0;
};

TEST(Monitor, ChecksNeverOverlapAndStatusNeverWaits) {
  auto p = std::make_shared<gatedPinger>();
  // The callbacks run on two different threads; the final comparison reads the list without this
  // lock because both have been joined by then.
  std::mutex seenMu;
  std::vector<std::string> seen;
  auto m = New(p, [&](const Status& s) {
    std::lock_guard<std::mutex> l(seenMu);
    seen.push_back(s.HubVersion);
  });
  std::thread first([&] { m->Check(base::Context::Background()); });
  // Waiting here makes sure that the first thread owns ping 1 before the second thread exists.
  p->waitStarted(1);
  // A ping is running: the last record comes back at once.
  EXPECT_EQ(m->Status().State, HubState::Checking);
  EXPECT_EQ(m->Status().CheckedAt, "");
  std::thread second([&] { m->Check(base::Context::Background()); });
  p->release(1);
  p->waitStarted(2);  // the second check pings only after the first one ended
  // No waiting is needed: the first check stored its record before it gave up checkMu_, and ping 2
  // could not start until then.
  EXPECT_EQ(m->Status().HubVersion, "v1");
  p->release(2);
  first.join();
  second.join();
  EXPECT_EQ(p->maxInside, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(m->Status().HubVersion, "v2");
}

// Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back. A
// listening socket is handed to the caller, who closes it; otherwise the port is closed again and
// connections to it are refused.
int freePort(int* keepOpen, bool listenOnIt) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (listenOnIt) {
    // Nobody accepts: the system completes the connection from the backlog, so the client connects
    // and then waits for an answer that never comes.
    listen(s, 16);
    *keepOpen = s;
  } else {
    close(s);
    *keepOpen = -1;
  }
  return ntohs(a.sin_port);
}

TEST(Monitor, RealFailures) {
  // A refusal must arrive before the check's limit, however slow the
  // machine (the first request also loads the HTTP library): its limit only
  // guards against a hang. The silent hub's outcome is the limit itself.
  struct Case {
    std::string name;
    bool listen;
    base::Duration limit;
    std::string reason;
  };
  for (const Case& c :
       {Case{"refused", false, testsupport::kHangGuard, "network"}, Case{"silent", true, 300ms, "timeout"}}) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    int port = freePort(&fd, c.listen);
    std::shared_ptr<hubclient::Client> client;
    ASSERT_FALSE(hubclient::New("http://127.0.0.1:" + std::to_string(port), "1.0.0", &client));
    Options o;
    o.checkLimit = c.limit;
    // A null callback is allowed; the check then just stores and returns its result.
    auto m = New(PingerFor(client), nullptr, o);
    Status s = m->Check(base::Context::Background());
    EXPECT_EQ(s.State, HubState::Offline);
    EXPECT_EQ(s.Reason, c.reason);
    if (fd >= 0) close(fd);
  }
}

TEST(Monitor, RealHubAnswers) {
  devhub::hub::Server hub;
  std::shared_ptr<hubclient::Client> client;
  ASSERT_FALSE(hubclient::New(hub.URL(), "1.0.0", &client));
  auto m = New(PingerFor(client), nullptr);
  Status s = m->Check(base::Context::Background());
  EXPECT_EQ(s.State, HubState::Online);
  EXPECT_EQ(s.HubVersion, "dev");
  EXPECT_EQ(s.URL, hub.URL());

  // A 200 whose body is not the hub's answer, as a router's login page gives, must read as
  // "not_hub" rather than as online.
  hub.Reply("GET", "/api/v1/ping", devhub::hub::Reply::Text(200, "<html>router login</html>"));
  s = m->Check(base::Context::Background());
  EXPECT_EQ(s.Reason, "not_hub");
  // With an error status the body no longer matters: the same kind of HTML now gives "http" and
  // 503.
  hub.Reply("GET", "/api/v1/ping", devhub::hub::Reply::Text(503, "<html>down</html>"));
  s = m->Check(base::Context::Background());
  EXPECT_EQ(s.Reason, "http");
  EXPECT_EQ(s.HTTPStatus, 503);
}

}  // namespace
}  // namespace hubstatus
