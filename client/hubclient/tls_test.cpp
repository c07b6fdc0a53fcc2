// A loopback hub over https: the system's authorities do not know a test
// server's certificate; the test-only CA setting makes the client trust it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/common.h"
#include "pkg/base/context.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/testcert.h"

namespace {

// Pings one server twice with options that differ only in caFile, so the second success can come
// from nothing but that setting.
TEST(HubTLS, ALoopbackHubIsTrustedOnlyWithTheTestCA) {
  testsupport::TempDir dir;
  // The certificate is issued for the same address that the URL below uses as its host.
  testsupport::TestCert cert = testsupport::MakeTestCert(dir.path(), {"127.0.0.1"});
  ASSERT_TRUE(cert.ok);
  httplib::SSLServer svr(cert.certFile.c_str(), cert.keyFile.c_str());
  svr.Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"ok":true,"service":"hub","version":"2.0.0","time":"2026-12-16T00:00:00Z"})",
                   "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server stops, so it needs its own thread; the port is
  // already known from the bind.
  std::thread th([&] { svr.listen_after_bind(); });
  // Without this wait, stop could be called before the server runs.
  testsupport::WaitUntil([&] { return svr.is_running(); }, testsupport::kHangGuard, std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  // Builds a fresh client for each call, so no connection or trust setting carries over.
  auto ping = [&](hubclient::Options o) {
    std::shared_ptr<hubclient::Client> c;
    EXPECT_FALSE(hubclient::New(url, "1.0.0", &c, std::move(o)));
    apitypes::Ping p;
    hubclient::Duration latency{};
    base::Error e = c->Ping(base::Context::Background(), &p, &latency);
    return std::make_pair(e, p.OK);
  };
  auto [plainErr, plainOK] = ping({});
  EXPECT_TRUE(plainErr) << "an unknown authority must be refused";
  EXPECT_FALSE(plainOK);
  hubclient::Options withCA;
  withCA.caFile = cert.caFile;
  auto [err, ok] = ping(withCA);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(ok);
  // stop makes listen_after_bind return, which lets the join finish; the thread must be joined
  // before it is destroyed.
  svr.stop();
  th.join();
}

}  // namespace
