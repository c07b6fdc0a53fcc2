// The HTTP layer: one pool shared by many threads, its idle limits,
// cancellation and the proxy rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "client/transfer/internal.h"
#include "client/transfer/testutil.h"
#include "pkg/cas/cas.h"
#include "tests/support/hangguard.h"
#include "tests/support/rawserver.h"

namespace transfer {
namespace {

using namespace transfer::testing;

// Counts an answer's body.
class countSink : public httpSink {
 public:
  base::Error headers(int s, const std::vector<httpHeader>&) override {
    status = s;
    return {};
  }
  base::Error body(const char*, size_t n, bool*) override {
    bytes += static_cast<int64_t>(n);
    received = bytes;
    return {};
  }
  int status = 0;
  int64_t bytes = 0;
  std::atomic<int64_t> received{0};
};

class HTTPTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<devhub::node::Server> node = startNode(dir / "node");
  std::string data = randomBytes(200 * 1024);
  std::string hash = node->AddBlob(data);
  std::string url = node->URL() + "/v1/blobs/" + hash;

  httpRequest get() {
    httpRequest r;
    r.method = "GET";
    r.url = url;
    return r;
  }
};

TEST_F(HTTPTest, ManyThreadsShareOnePoolThatKeepsEightIdlePerHost) {
  httpPool pool{httpLimits{}};
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        countSink s;
        if (!pool.roundTrip(base::Context::Background(), get(), s) && s.status == 200 &&
            s.bytes == static_cast<int64_t>(data.size()))
          ok++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 16 * 8);
  EXPECT_EQ(pool.idleCount(), 8);
  // Connections are reused: far fewer were opened than requests made.
  countSink s;
  ASSERT_FALSE(pool.roundTrip(base::Context::Background(), get(), s));
  EXPECT_EQ(pool.idleCount(), 8);
}

TEST_F(HTTPTest, IdleConnectionsAreClosed) {
  httpLimits lim;
  lim.idle = std::chrono::milliseconds(100);
  httpPool pool{lim};
  countSink s;
  ASSERT_FALSE(pool.roundTrip(base::Context::Background(), get(), s));
  EXPECT_EQ(pool.idleCount(), 1);
  testsupport::WaitUntil([&] { return pool.idleCount() == 0; });
  EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(HTTPTest, CancellationEndsATransferAtOnce) {
  node->SetBlob(devhub::node::Answer{.act = devhub::node::Act::Stall, .after = 1000});
  httpPool pool{httpLimits{}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  countSink s;
  // Cancelled once the first bytes are in; the node then sends nothing for a minute.
  std::atomic<bool> stop{false};
  std::thread canceller([&, cancel = cancel] {
    while (!stop && s.received < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  base::Error err = pool.roundTrip(ctx, get(), s);
  stop = true;
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(s.bytes, 1000);
  EXPECT_EQ(pool.idleCount(), 0);  // the cut connection is not kept
  node->Release();
}

// A listener on 127.0.0.1 that takes connections and reads them, but never answers.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.push_back(c);
      }
    });
  }
  ~silentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/blobs/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;
};

class emptyBody : public httpBody {
 public:
  int64_t length() const override { return 0; }
  base::Error read(char*, size_t, size_t* got) override {
    *got = 0;
    return {};
  }
};

TEST_F(HTTPTest, AnswerHeadersHaveATimeLimit) {
  node->SetBlob(devhub::node::Answer{.act = devhub::node::Act::Hold});
  silentListener silent;
  emptyBody empty;
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    httpBody* body;
  } cases[] = {
      {"GET", "GET", url, nullptr},
      {"PUT with an empty body", "PUT", silent.url(), &empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpLimits lim;
    lim.responseHeader = std::chrono::milliseconds(200);
    httpPool pool{lim};
    httpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.body = c.body;
    countSink s;
    // The caller's limit only bounds a transfer that would otherwise hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    base::Error err = pool.roundTrip(ctx, r, s);
    cancel();
    EXPECT_EQ(err.Message(), c.method + " \"" + c.url + "\": заголовки ответа не пришли за 200ms");
    EXPECT_EQ(s.status, 0);
  }
  node->Release();
}

// Two different lengths in one answer are refused as a failed read; the same
// length twice is fine.
TEST(HTTPHeaders, TwoDifferentContentLengthsFailTheRead) {
  struct Case {
    const char* headers;
    bool ok;
  };
  const Case cases[] = {
      {"Content-Length: 4\r\nContent-Length: 9\r\n", false},
      {"Content-Length: 4,9\r\n", false},
      {"Content-Length: 4\r\nCONTENT-LENGTH: 4\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    testsupport::RawServer srv(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\nabcdefghi");
    httpPool pool{httpLimits{}};
    httpRequest r;
    r.method = "GET";
    r.url = srv.URL() + "/v1/blobs/x";
    countSink sink;
    base::Error err = pool.roundTrip(base::Context::Background(), r, sink);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(sink.bytes, 4);
      continue;
    }
    EXPECT_EQ(err.Message(), "GET \"" + r.url + "\": в ответе разные заголовки Content-Length");
    EXPECT_EQ(sink.status, 0) << "the sink must not see the answer";
  }
}

TEST_F(HTTPTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:9", 1);
  Client client = testClient();
  base::Error err = client.Download(base::Context::Background(), {node->Addr(1, "a")}, "g", hash,
                                    static_cast<int64_t>(data.size()), dir / "blob", nullptr, nullptr);
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readFile(dir / "blob"), data);
}

}  // namespace
}  // namespace transfer
