// The set-up the hub client's endpoint and memory tests share: a fake hub on
// loopback with a client of it, and gzip bodies of any size.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>

#include "client/hubclient/hubclient.h"
#include "devhub/hub/hub.h"
#include "tests/support/gzipwriter.h"

namespace hubclient::testing {

// Gzip of `n` zero bytes, made piecewise (n may be far larger than the memory
// a test wants to use).
inline std::string gzipZeros(size_t n) {
  testsupport::GzipWriter gz(9, 9);
  const std::string zeros(1 << 20, '\0');
  for (size_t left = n; left > 0;) {
    const size_t take = std::min(left, zeros.size());
    gz.Write(std::string_view(zeros).substr(0, take));
    left -= take;
  }
  return gz.Finish();
}

// A fake hub and a client of it, made before each test with the options
// clientOptions() gives.
class FakeHubTest : public ::testing::Test {
 protected:
  virtual Options clientOptions() { return {}; }
  void SetUp() override { ASSERT_FALSE(New(hub.URL(), "1.0.0", &client, clientOptions())); }

  devhub::hub::Server hub;
  std::shared_ptr<Client> client;
};

}  // namespace hubclient::testing
