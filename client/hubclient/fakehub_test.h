// The set-up the hub client's endpoint and memory tests share: a fake hub on
// loopback with a client of it, and gzip bodies of any size.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "client/hubclient/hubclient.h"
#include "devhub/hub/hub.h"

namespace hubclient::testing {

// Gzip of `n` zero bytes, made piecewise (n may be far larger than the memory
// a test wants to use).
inline std::string gzipZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(take);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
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
