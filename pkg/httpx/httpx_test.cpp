// The pool against loopback servers: connection reuse and its key, the idle
// rules, the context's end, the time limits of the phases, the answer's
// headers, the sink's say, the request's shape, the proxy choice and how
// libcurl's failures are told apart.
#include "pkg/httpx/httpx.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/hangguard.h"
#include "tests/support/loopback.h"
#include "tests/support/rawserver.h"

using namespace std::chrono_literals;

namespace httpx {
namespace {

// An HTTP/1.1 server with keep-alive:
//   /data      GET: 1000 bytes
//   /stall     held until Release, then 200
//   /dribble   2000 bytes announced, 1000 sent, then held until Release and cut
//   /redirect  302 to /data
//   /echo      any method: records it
// It records the client port of every request, which tells connections apart.
class server {
 public:
  // One request as its handler saw it. The port is the client's end of the TCP connection, so two
  // requests with the same value came over one connection.
  struct seen {
    std::string path, method, body;
    httplib::Headers headers;
    int port = 0;
  };

  // Sets up the routes, binds and starts listening on a thread of its own. Binding happens before
  // that thread starts, so port_ is known to every later call, and the wait for is_running keeps a
  // test from asking or stopping a server whose accept loop has not begun.
  server() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The reuse tests need connections that end because of the pool and not because of the server,
    // so the server allows far more requests and idle time per connection than a test uses.
    svr_.set_keep_alive_max_count(1000);
    svr_.set_keep_alive_timeout(60);
    svr_.Get("/data", [this](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      rs.set_content(std::string(1000, 'd'), "application/octet-stream");
    });
    // The request is recorded before the handler blocks: a test can see in Requests() that it has
    // arrived while its answer is still held back.
    svr_.Get("/stall", [this](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      hold();
      rs.set_content("late", "text/plain");
    });
    svr_.Get("/dribble", [this](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      // httplib calls the provider again with the offset moved on by what was written. The call at
      // offset 0 sends 1000 of the 2000 bytes; the next, at offset 1000, waits for Release and
      // returns false, which makes httplib give the answer up.
      rs.set_content_provider(2000, "application/octet-stream", [this](size_t off, size_t, httplib::DataSink& s) {
        if (off > 0) {
          hold();
          return false;
        }
        std::string part(1000, 'x');
        return s.write(part.data(), part.size());
      });
    });
    svr_.Get("/redirect", [this](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      rs.status = 302;
      rs.set_header("Location", "/data");
      rs.set_content("", "text/plain");
    });
    auto echo = [this](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      rs.set_content("ok", "text/plain");
    };
    svr_.Get("/echo", echo);
    svr_.Post("/echo", echo);
    svr_.Put("/echo", echo);
    svr_.Patch("/echo", echo);
    svr_.Delete("/echo", echo);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    testsupport::WaitUntil([&] { return svr_.is_running(); });
  }
  // Release comes first, because a handler still waiting in hold() would keep its worker thread
  // busy, the listening thread waits for its workers, and the join would not return.
  ~server() {
    Release();
    svr_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The flag stays set, so a handler that reaches hold() after this call passes straight through.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Hands out a copy made under the lock, since handlers may be appending on their own threads at
  // the same moment.
  std::vector<seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Counts the connections that carried at least one recorded request: client ports 5001, 5001 and
  // 5002 make two.
  size_t Connections() {
    std::lock_guard<std::mutex> l(mu_);
    std::set<int> ports;
    for (const seen& s : seen_) ports.insert(s.port);
    return ports.size();
  }

 private:
  void record(const httplib::Request& rq) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back({rq.path, rq.method, rq.body, rq.headers, rq.remote_port});
  }
  // The predicate covers both a spurious wake-up and a Release that came before the wait.
  void hold() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return released_; });
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_ and seen_, which the handlers' threads and the test's thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<seen> seen_;
};

// A port that takes connections (the kernel completes them) and never reads
// or answers.
class silentPort {
 public:
  // The listening socket is owned here and closed by the destructor. No accept is ever called on
  // it: a client's connect succeeds through the kernel's backlog and everything it then sends
  // stays unanswered.
  silentPort() : l_(testsupport::ListenLoopback()) {}
  ~silentPort() { ::close(l_.fd); }
  // The scheme changes the text of the URL and nothing about the port: with "https" the client
  // starts a handshake that gets no reply.
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(l_.port) + "/x";
  }

 private:
  testsupport::LoopbackListener l_;
};

// A port nobody listens on.
int closedPort() {
  // Listening first yields a port number that was free, and closing the socket before returning
  // makes a connect to it be refused.
  const testsupport::LoopbackListener l = testsupport::ListenLoopback();
  EXPECT_NE(l.port, 0);
  ::close(l.fd);
  return l.port;
}

// Keeps what it is handed; can fail or stop at a chosen point.
class recorder : public Sink {
 public:
  // Names the callback that ends the transfer and how: with an error from headers or body, or by
  // setting the stop flag. Keep accepts everything.
  enum class Mode { Keep, FailHeaders, FailBody, Stop };
  explicit recorder(Mode m = Mode::Keep) : mode_(m) {}
  // The status is stored before the mode is looked at, so a refused answer shows its status while
  // an answer that was never handed over leaves 0.
  base::Error headers(int s, const std::vector<Header>& h) override {
    status = s;
    hdrs = h;
    if (mode_ == Mode::FailHeaders) return failure;
    return {};
  }
  // The piece is counted first, whatever the mode does with it. That lets a test compare bytes
  // with what was delivered, even when this call ends the transfer.
  base::Error body(const char*, size_t n, bool* stop) override {
    bytes += static_cast<int64_t>(n);
    if (mode_ == Mode::FailBody) return failure;
    if (mode_ == Mode::Stop) *stop = true;
    return {};
  }
  // Kept as a member so that a test can compare the error that comes out of Do with the very one
  // the sink returned.
  const base::Error failure = base::NewError("sink refused");
  int status = 0;
  std::vector<Header> hdrs;
  // Atomic because the cancelling thread of TheContextEndsTheTransfer polls it while Do is adding
  // to it on the test's thread.
  std::atomic<int64_t> bytes{0};

 private:
  Mode mode_;
};

// A plain GET that the other tests adapt. The proxy is switched off so that proxy variables in the
// environment of the test run cannot divert requests meant for loopback; ProxyChoice sets the mode
// itself.
Request get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = url;
  r.proxy = Proxy::None;
  return r;
}

// Sends both URLs of a pair through one pool and checks whether they met on one connection. Letter
// case, user info, a missing, empty or zero-padded port 80 and the spelling of an IPv6 address
// make no difference; another host, address or port does.
TEST(Pool, ConnectionsAreSharedByEverySpellingOfOneServer) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"http://example.test/data", "http://EXAMPLE.Test/data", true},
      {"http://example.test/data", "http://example.test:80/data?x=1", true},
      {"http://example.test:080/data", "http://example.test:80/data", true},
      {"http://example.test:/data", "http://user@example.test/data", true},
      {"http://[::1]/data", "http://[0:0::1]:80/data", true},
      {"http://[::1]/data", "http://[::2]/data", false},
      {"http://a.test/data", "http://b.test/data", false},
      {"http://example.test:81/data", "http://example.test:82/data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    server srv;
    Pool pool({}, Env{{}, {"::127.0.0.1:" + std::to_string(srv.port())}});  // every host and port to the server
    // The requests run one after the other, so the first connection is already idle when the
    // second request looks for one. A second connection therefore means that the keys differed,
    // not that the first was busy.
    for (const char* url : {c.first, c.second}) {
      Request r = get(url);
      recorder s;
      Result res = pool.Do(base::Context::Background(), r, s);
      ASSERT_FALSE(res.err) << res.err.Message();
      ASSERT_EQ(s.bytes, 1000);
    }
    // Both ends are checked: the server counts the connections that reached it and the pool those
    // it kept, and here the two numbers have to agree.
    EXPECT_EQ(srv.Connections(), c.shared ? 1u : 2u);
    EXPECT_EQ(pool.IdleCount(), c.shared ? 1 : 2);
  }
}

// Sixteen threads send eight requests each, so more transfers can overlap than the pool may keep
// idle. Once all have ended, the pool has to hold exactly the limit, with the surplus closed. The
// run with 2 shows that the setting counts and not just the default.
TEST(Pool, ManyThreadsShareOnePoolThatKeepsItsIdleLimit) {
  for (int limit : {Limits{}.maxIdlePerHost, 2}) {
    SCOPED_TRACE(limit);
    server srv;
    Limits lim;
    lim.maxIdlePerHost = limit;
    Pool pool(lim);
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
          recorder s;
          Result res = pool.Do(base::Context::Background(), get(srv.url("/data")), s);
          // A request counts when its whole body arrived, so an answer mixed up between threads or
          // cut short lowers the total below 128.
          if (!res.err && res.status == 200 && s.bytes == 1000) ok++;
        }
      });
    for (auto& w : workers) w.join();
    EXPECT_EQ(ok, 16 * 8);
    EXPECT_EQ(pool.IdleCount(), limit);
  }
  // Pins the default itself, since the loop above takes its first limit from the same field and
  // would accept any value.
  EXPECT_EQ(Limits{}.maxIdlePerHost, 8);
}

TEST(Pool, IdleConnectionsAreClosed) {
  server srv;
  // Kept after its request while its idle time lasts (an idle time no
  // thread held up by a busy machine can outlast)...
  Pool keeping(Limits{.idle = 1h});
  recorder s;
  ASSERT_FALSE(keeping.Do(base::Context::Background(), get(srv.url("/data")), s).err);
  EXPECT_EQ(keeping.IdleCount(), 1);
  // ... and closed once it has passed.
  Pool pool(Limits{.idle = 100ms});
  recorder s2;
  ASSERT_FALSE(pool.Do(base::Context::Background(), get(srv.url("/data")), s2).err);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.IdleCount() == 0; }));
}

// The context's end aborts the transfer wherever it is, and the connection
// it cut is not kept.
TEST(Pool, TheContextEndsTheTransfer) {
  // Who ends the context: another thread during the transfer, its own timer, or the test before Do
  // is called.
  enum class End { Cancel, Deadline, Before };
  struct Case {
    const char* name;
    const char* path;
    End end;
    // This also decides when the canceller acts. With 0 the arrival of the request is enough; with
    // 1000 it waits until the sink has the first half of /dribble, so that the cut falls inside
    // the body.
    int64_t bytes;  // what the sink has when it ends
    base::Error want;
  } cases[] = {
      {"cancelled before the answer", "/stall", End::Cancel, 0, base::ErrCanceled},
      {"cancelled inside the body", "/dribble", End::Cancel, 1000, base::ErrCanceled},
      {"deadline before the answer", "/stall", End::Deadline, 0, base::ErrDeadlineExceeded},
      {"cancelled before it began", "/data", End::Before, 0, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server srv;
    Pool pool;
    recorder s;
    auto [ctx, cancel] = c.end == End::Deadline ? base::WithTimeout(base::Context::Background(), 300ms)
                                                : base::WithCancel(base::Context::Background());
    if (c.end == End::Before) cancel();
    std::atomic<bool> done{false};
    std::thread canceller;
    // The lambda takes its own copy of cancel by name because C++17 does not let a lambda capture
    // a structured binding directly. The done flag ends the wait when Do returns early, for
    // example on an unexpected failure, so that the join below is not held up.
    if (c.end == End::Cancel)
      canceller = std::thread([&, cancel = cancel] {
        // Once the server holds the request, or the sink has the first part.
        testsupport::WaitUntil(
            [&] { return done || (!srv.Requests().empty() && s.bytes >= c.bytes); });
        cancel();
      });
    Result res = pool.Do(ctx, get(srv.url(c.path)), s);
    done = true;
    if (canceller.joinable()) canceller.join();
    // Ends the context in the deadline case too. In the other cases it is a repeated call, so
    // cancel has to tolerate being called twice.
    cancel();
    EXPECT_TRUE(base::Is(res.err, c.want)) << res.err.Message();
    EXPECT_FALSE(res.fromSink);
    EXPECT_EQ(s.bytes, c.bytes);
    EXPECT_EQ(pool.IdleCount(), 0);
    // A context that had ended beforehand must keep the request from reaching the server at all,
    // not merely discard its answer.
    if (c.end == End::Before) {
      EXPECT_TRUE(srv.Requests().empty());
    }
  }
}

// A phase that passes its limit ends the request with a time-out; the
// context (a hang guard here) would have let it go on.
TEST(Pool, EachPhaseHasItsTimeLimit) {
  silentPort silent;
  // Nothing to send, and the end is reported at the first read. The limit on the answer's headers
  // counts from the end of sending, so this case checks that it also starts when no body byte
  // marks that end.
  struct emptyBody : Body {
    int64_t length() const override { return 0; }
    base::Error read(char*, size_t, size_t* got) override {
      *got = 0;
      return {};
    }
  } empty;
  struct Case {
    const char* name;
    std::string url;
    Body* body;
    Limits lim;
    std::string text;
  } cases[] = {
      {"answer headers of a GET", silent.url(), nullptr, Limits{.responseHeader = 200ms},
       "заголовки ответа не пришли за 200ms"},
      {"answer headers of a PUT with an empty body", silent.url(), &empty, Limits{.responseHeader = 200ms},
       "заголовки ответа не пришли за 200ms"},
      // Connected at once, and the handshake never answered: the handshake's
      // own limit ends it, long before the connect's.
      {"TLS handshake", silent.url("https"), nullptr, Limits{.connect = 1h, .tlsHandshake = 200ms},
       "TLS-рукопожатие не завершилось за 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.lim);
    Request r = get(c.url);
    if (c.body) {
      r.method = "PUT";
      r.body = c.body;
    }
    recorder s;
    // Far longer than the 200ms limits, this deadline stops the test if a limit fails to fire. It
    // would also match ErrDeadlineExceeded, which is why the exact text and the NetError type are
    // checked as well.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kHangGuard);
    Result res = pool.Do(ctx, r, s);
    cancel();
    EXPECT_EQ(res.err.Message(), c.text);
    const NetError* n = base::As<NetError>(res.err);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->Timeout());
    EXPECT_TRUE(base::Is(res.err, base::ErrDeadlineExceeded));
    // No status line arrived in any of these cases, so the result has to keep its "none" value.
    EXPECT_EQ(res.status, 0);
  }
}

TEST(Pool, TransportFailuresByKind) {
  // Ten body bytes are announced and three sent, which libcurl reports as a partial transfer (18).
  // The second server gives no answer at all, which is an empty reply (52).
  testsupport::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  testsupport::RawServer nothing;
  struct Case {
    const char* name;
    std::string url;
    NetKind kind;
    int curlCode;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", NetKind::Network, 7},
      {"unknown name", "http://no-such-host.invalid/", NetKind::DNS, 6},
      {"body cut short", cut.URL() + "/", NetKind::Network, 18},
      {"closed without an answer", nothing.URL() + "/", NetKind::Network, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    recorder s;
    Result res = pool.Do(base::Context::Background(), get(c.url), s);
    const NetError* n = base::As<NetError>(res.err);
    ASSERT_NE(n, nullptr) << res.err.Message();
    EXPECT_EQ(n->kind(), c.kind) << res.err.Message();
    EXPECT_EQ(n->curlCode(), c.curlCode) << res.err.Message();
    // These failures must not pass for time-outs, or a caller that tests for a passed deadline
    // would mistake a refused connection for a slow one.
    EXPECT_FALSE(base::Is(res.err, base::ErrDeadlineExceeded));
    EXPECT_FALSE(res.fromSink);
    EXPECT_EQ(pool.IdleCount(), 0);
  }
}

// Two different lengths leave the end of the body to whichever is believed:
// such an answer is a failed read the sink never sees. The same length twice
// is fine.
TEST(Answer, TwoDifferentContentLengthsFailTheRead) {
  // Each text is one or more complete header lines with their line ends; the blank line that
  // closes the headers is added when the answer is put together. Two values in one line, as in "4,
  // 9", count like two separate lines.
  struct Case {
    const char* headers;
    bool ok;
  } cases[] = {
      {"Content-Length: 4\r\nContent-Length: 9\r\n", false},
      {"Content-Length: 4, 9\r\n", false},
      {"Content-Length: 4\r\ncontent-length: 4\r\n", true},
      {"Content-Length: 4\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // The body has nine bytes, so both 4 and 9 could be satisfied and a missing byte cannot be
    // what fails the read. In the accepted cases the sink gets the first four.
    testsupport::RawServer srv(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\nabcdefghi");
    Pool pool;
    recorder s;
    Result res = pool.Do(base::Context::Background(), get(srv.URL() + "/"), s);
    if (c.ok) {
      EXPECT_FALSE(res.err) << res.err.Message();
      EXPECT_EQ(s.bytes, 4);
      continue;
    }
    EXPECT_EQ(res.err.Message(), "в ответе разные заголовки Content-Length");
    ASSERT_NE(base::As<NetError>(res.err), nullptr);
    EXPECT_EQ(base::As<NetError>(res.err)->kind(), NetKind::Network);
    EXPECT_EQ(s.status, 0) << "the sink must not see the answer";
  }
}

// What the sink says ends the request; a redirect comes back as it is.
TEST(Answer, TheSinkDecides) {
  using Mode = recorder::Mode;
  struct Case {
    const char* name;
    const char* path;
    Mode mode;
    int status;
    // The flags exclude each other: a refusal is the sink's failure, a stop is no failure. Either
    // one leaves the answer unfinished, so the connection must not be kept; a redirect is read to
    // its end like any answer and its connection is.
    bool fromSink, stopped, kept;
  } cases[] = {
      {"read whole", "/data", Mode::Keep, 200, false, false, true},
      {"redirect not followed", "/redirect", Mode::Keep, 302, false, false, true},
      {"headers refused", "/data", Mode::FailHeaders, 200, true, false, false},
      {"body refused", "/data", Mode::FailBody, 200, true, false, false},
      {"stopped", "/data", Mode::Stop, 200, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server srv;
    Pool pool;
    recorder s(c.mode);
    Result res = pool.Do(base::Context::Background(), get(srv.url(c.path)), s);
    // The status is reported even when the sink refused the headers, and it equals what the sink
    // was shown.
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(res.fromSink, c.fromSink);
    EXPECT_EQ(res.stopped, c.stopped);
    if (c.fromSink) {
      EXPECT_EQ(res.err, s.failure);
    } else {
      EXPECT_FALSE(res.err) << res.err.Message();
    }
    EXPECT_EQ(pool.IdleCount(), c.kept ? 1 : 0);
    // One request on the server proves that the redirect's Location was not fetched and that a
    // refusal or a stop did not make the pool send the request again.
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
}

// A streamed request body of a given length; it can fail or run short.
class testBody : public Body {
 public:
  // The declared length is independent of the data, so a body can promise 5 bytes and hold "abc".
  // It does not override rewind, so it can be sent once and not started again.
  testBody(std::string data, int64_t declared, base::Error fail = {})
      : data_(std::move(data)), declared_(declared), fail_(std::move(fail)) {}
  int64_t length() const override { return declared_; }
  // A set failure is returned before anything is copied. Otherwise off_ moves on by what was
  // handed out: "hello" with room for 3 gives "hel", then "lo", then 0 bytes, which marks the end.
  base::Error read(char* buf, size_t n, size_t* got) override {
    if (fail_) return fail_;
    *got = std::min(n, data_.size() - off_);
    data_.copy(buf, *got, off_);
    off_ += *got;
    return {};
  }

 private:
  std::string data_;
  int64_t declared_;
  base::Error fail_;
  size_t off_ = 0;
};

// Checks what arrives at the server for requests without a body, with one held in memory and with
// a streamed one. An empty expectation means that the header must be absent. That matters for the
// POST, to which libcurl would by itself add a form content type.
TEST(Request, Shapes) {
  const std::string form = "a=1&b=2";
  testBody streamed("hello", 5);
  struct Case {
    const char* method;
    const std::string* data;
    Body* body;
    const char* contentType;  // sent by the caller, or nullptr
    std::string wantBody, wantType, wantLength;
  } cases[] = {
      {"GET", nullptr, nullptr, nullptr, "", "", ""},
      {"DELETE", nullptr, nullptr, nullptr, "", "", ""},
      {"POST", &form, nullptr, nullptr, form, "", "7"},
      {"PUT", &form, nullptr, "application/json", form, "application/json", "7"},
      {"PATCH", nullptr, &streamed, nullptr, "hello", "", "5"},
  };
  server srv;
  Pool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request r = get(srv.url("/echo"));
    r.method = c.method;
    r.data = c.data;
    r.body = c.body;
    r.userAgent = "tester/1";
    if (c.contentType) r.headers.push_back({"Content-Type", c.contentType});
    recorder s;
    Result res = pool.Do(base::Context::Background(), r, s);
    ASSERT_FALSE(res.err) << res.err.Message();
    // The requests run in turn on one pool and one server, so the last recorded entry belongs to
    // the request just finished.
    auto seen = srv.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.wantBody);
    auto header = [&](const char* name) {
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Content-Type"), c.wantType);
    EXPECT_EQ(header("Content-Length"), c.wantLength);
    // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for
    // the server's go-ahead, so its absence is checked for every shape.
    EXPECT_EQ(header("Expect"), "");
    EXPECT_EQ(header("User-Agent"), "tester/1");
  }
}

TEST(Request, BodyFailureEndsTheRequest) {
  const base::Error broken = base::NewError("disk gone");
  // Five bytes are declared although there is no data, so that the exchange has a reason to call
  // read and meet the failure.
  testBody failing("", 5, broken);
  testBody shortBody("abc", 5);
  struct Case {
    const char* name;
    Body* body;
    std::string text;
  } cases[] = {
      {"read fails", &failing, "disk gone"},
      {"shorter than declared", &shortBody, "тело запроса кончилось раньше объявленной длины"},
  };
  server srv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool for each case, so that the idle count at the end speaks of this request alone.
    Pool pool;
    Request r = get(srv.url("/echo"));
    r.method = "PUT";
    r.body = c.body;
    recorder s;
    Result res = pool.Do(base::Context::Background(), r, s);
    EXPECT_EQ(res.err.Message(), c.text);
    // The failure of read has to come back as the same error, not just with the same text. The
    // short body has no error of its own; the exchange makes that one.
    if (c.body == &failing) {
      EXPECT_TRUE(base::Is(res.err, broken));
    }
    EXPECT_FALSE(res.fromSink);
    EXPECT_EQ(pool.IdleCount(), 0);
  }
}

// Sets environment variables for one scope and puts them back.
class envScope {
 public:
  void Set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  // Restores in reverse order, so that the oldest saved value of a name is written last.
  // ProxyChoice unsets http_proxy and then sets it: the entries are the original value and "not
  // set", and going backwards unsets it first and then brings the original back.
  ~envScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        ::setenv(it->name, it->value.c_str(), 1);
      else
        ::unsetenv(it->name);
    }
  }

 private:
  // The flag tells a variable that was unset from one that was empty. The name is kept as a
  // pointer, so it has to outlive the scope, as string literals do.
  struct var {
    const char* name;
    std::string value;
    bool had;
  };
  // Has to run before the change. The value is copied because the pointer from getenv may become
  // invalid once the environment is modified.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  std::vector<var> saved_;
};

// Hosts under ".invalid" do not resolve, which separates the two routes: through the proxy the
// request succeeds, as the proxy gets the name unresolved, and without it the request fails with a
// DNS error.
TEST(Request, ProxyChoice) {
  testsupport::RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  envScope env;
  // Clears the spellings that could interfere, so that the result depends on the two variables set
  // below and not on the machine. The proxy goes into the lower-case name because libcurl ignores
  // HTTP_PROXY in capitals.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    env.Unset(n);
  env.Set("http_proxy", proxy.URL());
  env.Set("NO_PROXY", "env-excluded.invalid");
  struct Case {
    const char* name;
    Proxy mode;
    const char* noProxy;
    const char* host;
    bool proxied;
  } cases[] = {
      {"the environment's proxy", Proxy::Environment, "", "a.invalid", true},
      {"the environment's exclusions", Proxy::Environment, "", "env-excluded.invalid", false},
      {"the caller's exclusions", Proxy::Environment, "a.invalid", "a.invalid", false},
      {"the caller's list replaces the environment's", Proxy::Environment, "a.invalid", "env-excluded.invalid", true},
      {"never a proxy", Proxy::None, "", "a.invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy serves all the cases and its list of lines keeps growing, so each case compares
    // with the length it found.
    size_t before = proxy.Lines().size();
    Pool pool;
    Request r = get(std::string("http://") + c.host + "/x");
    r.proxy = c.mode;
    r.noProxy = c.noProxy;
    recorder s;
    Result res = pool.Do(base::Context::Background(), r, s);
    std::vector<std::string> lines = proxy.Lines();
    if (c.proxied) {
      EXPECT_FALSE(res.err) << res.err.Message();
      ASSERT_EQ(lines.size(), before + 1);
      // A proxy receives the absolute URL in the request line, where a direct server would see
      // just "/x". This shows that the request was really addressed to a proxy.
      EXPECT_EQ(lines.back(), std::string("GET http://") + c.host + "/x HTTP/1.1");
    } else {
      EXPECT_EQ(lines.size(), before) << "sent to the proxy";
      const NetError* n = base::As<NetError>(res.err);
      ASSERT_NE(n, nullptr) << res.err.Message();
      EXPECT_EQ(n->kind(), NetKind::DNS) << "resolved directly";
    }
  }
}

}  // namespace
}  // namespace httpx
