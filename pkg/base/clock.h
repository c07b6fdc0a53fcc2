// The clock that timers, back-off loops and meters read, replaceable in tests.
//
// Production code takes a Clock& (SystemClock() by default); tests pass a
// FakeClock and move time forward by hand with Advance, so schedules of
// seconds or hours run instantly and exactly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for records and logs).
  virtual WallTime Now() = 0;
  // Monotonic time (for intervals and schedules).
  virtual MonoTime Mono() = 0;
  // Sleeps `d` of this clock's time or until `ctx` is done; returns the
  // context's error when woken early.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock.
Clock& SystemClock();

// A clock that only moves when told to.
class FakeClock : public Clock {
 public:
  FakeClock();
  WallTime Now() override;
  MonoTime Mono() override;
  Error Sleep(const Context& ctx, Duration d) override;

  // Moves time forward and wakes the sleepers whose time has come.
  void Advance(Duration d);
  // How many Sleep calls are blocked right now.
  int Sleepers();
  // Waits (in real time, at most `timeout`) until at least n Sleep calls block.
  bool WaitForSleepers(int n, Duration timeout = std::chrono::seconds(5));

 private:
  // Shared with the wake-up callbacks that sleeps leave on their contexts, so a
  // callback that fires late never touches a clock that is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    WallTime wall;
    MonoTime mono;
    int sleepers = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace base
