// Helpers of the node client's tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/transfer.h"
#include "devhub/node/node.h"
#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "tests/support/tempdir.h"

namespace transfer::testing {

// A folder removed when the test ends.
using testsupport::TempDir;

inline std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A random-access source over bytes in memory, optionally slow.
class StringSource : public base::ReaderAt {
 public:
  explicit StringSource(std::string data, std::chrono::milliseconds delay = {})
      : data_(std::move(data)), delay_(delay) {}
  base::Error ReadAt(char* buf, size_t len, int64_t off, size_t* n) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    *n = 0;
    if (off >= static_cast<int64_t>(data_.size())) return base::ErrEOF;
    size_t k = std::min(len, data_.size() - static_cast<size_t>(off));
    std::memcpy(buf, data_.data() + off, k);
    *n = k;
    return k < len ? base::ErrEOF : base::Error();
  }

 private:
  std::string data_;
  std::chrono::milliseconds delay_;
};

// An endless source of the same byte, to stand in for a large blob.
class PatternSource : public base::ReaderAt {
 public:
  base::Error ReadAt(char* buf, size_t len, int64_t, size_t* n) override {
    std::memset(buf, 'p', len);
    *n = len;
    return {};
  }
};

// A clock whose sleeps return at once and are remembered.
class RecordingClock : public base::Clock {
 public:
  base::WallTime Now() override { return std::chrono::system_clock::now(); }
  base::MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(d);
    return ctx.Err();
  }
  std::vector<base::Duration> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

// A node client for tests. The stall limit is short only where a test needs
// a stall cut: a loaded machine may pause a healthy transfer for a while.
inline Client testClient(base::Clock* clock = nullptr, base::Duration stall = std::chrono::seconds(10)) {
  Options o;
  o.Stall = stall;
  o.Clock = clock;
  return NewWithOptions("1.2.3", o);
}

inline std::unique_ptr<devhub::node::Server> startNode(const std::string& folder, int recvBuffer = 0) {
  std::unique_ptr<devhub::node::Server> n;
  devhub::node::Config c;
  c.recvBuffer = recvBuffer;
  if (base::Error e = devhub::node::New(folder, &n, c)) std::abort();
  return n;
}

inline std::string readFile(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline void writeFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace transfer::testing
