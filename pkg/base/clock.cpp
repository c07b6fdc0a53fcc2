#include "pkg/base/clock.h"

#include <memory>

namespace base {

namespace {
class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return base::Sleep(ctx, d); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)), mono_(std::chrono::hours(1000)) {}

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  if (Error e = ctx.Err()) return e;
  auto woken = std::make_shared<bool>(false);
  uint64_t id = ctx.OnDone([this, woken] {
    std::lock_guard<std::mutex> l(mu_);
    *woken = true;
    cv_.notify_all();
  });
  Error result;
  {
    std::unique_lock<std::mutex> l(mu_);
    MonoTime until = mono_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return mono_ >= until || *woken; });
    --sleepers_;
    if (mono_ < until) result = ctx.Err();
  }
  ctx.RemoveCallback(id);
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
