/*
 * Supplies time and context-aware sleeping, either from the system clocks or from values moved by
 * hand. The fake keeps its times, sleeper count and condition variable in one shared state under
 * one mutex. A sleeper blocks until Advance carries the monotonic time to its target or its
 * context's callback sets a flag; both notify the same condition variable.
 */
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

FakeClock::FakeClock() : s_(std::make_shared<State>()) {
  s_->wall = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  s_->mono = MonoTime(std::chrono::hours(1000));
}

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->wall;
}

MonoTime FakeClock::Mono() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->mono;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  if (Error e = ctx.Err()) return e;
  auto woken = std::make_shared<bool>(false);
  std::weak_ptr<State> weak = s_;
  // Registered before the mutex is taken: OnDone runs the callback at once if the context is
  // already done, and the callback locks that mutex.
  uint64_t id = ctx.OnDone([weak, woken] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> l(s->mu);
      *woken = true;
      s->cv.notify_all();
    }
  });
  Error result;
  {
    std::unique_lock<std::mutex> l(s_->mu);
    // With mono at 1000 h and d of 5 s, Advance(3 s) leaves the sleeper blocked and a further 2 s
    // releases it.
    const MonoTime until = detail::AddSaturated(s_->mono, d);
    ++s_->sleepers;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->mono >= until || *woken; });
    --s_->sleepers;
    // A sleep that reached its target succeeds even if the context ended too.
    if (s_->mono < until) result = ctx.Err();
  }
  // Needs the mutex released, since it may wait for a callback that takes it.
  ctx.RemoveCallback(id);
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->mono = detail::AddSaturated(s_->mono, d);
  s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  s_->cv.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->sleepers;
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, timeout, [&] { return s_->sleepers >= n; });
}

}  // namespace base
