// The node client's use of the HTTP layer: how its failures are worded and
// the proxy rule.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "client/transfer/internal.h"
#include "client/transfer/testutil.h"
#include "pkg/cas/cas.h"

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
    return {};
  }
  int status = 0;
  int64_t bytes = 0;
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

// A failure of the exchange names the request and keeps its cause; the
// sink's own failure comes back as the sink returned it.
TEST_F(HTTPTest, FailuresNameTheRequest) {
  const base::Error refused = base::NewError("not this blob");
  struct refusingSink : countSink {
    base::Error err;
    base::Error headers(int, const std::vector<httpHeader>&) override { return err; }
  };
  httpPool pool{httpLimits{}};
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  countSink s;
  base::Error err = pool.roundTrip(ended, get(), s);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(err.Message(), "GET \"" + url + "\": context canceled");

  refusingSink r;
  r.err = refused;
  err = pool.roundTrip(base::Context::Background(), get(), r);
  EXPECT_EQ(err, refused);
  EXPECT_EQ(err.Message(), "not this blob");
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
