// How long a test waits for something that must happen before it calls the
// wait a hang. Every wait in a test is such a guard, not a speed expectation:
// it is sized for a machine ten times slower than a busy developer machine
// running a sanitized build, and a passing test never spends it, as each wait
// ends on the condition itself. A wait that shows that something does NOT
// happen stays short where slowness alone cannot make it happen.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(5);

// Polls `cond` until it holds; false when `limit` passed first.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = kHangGuard,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
