/*
 * Drives the tracker and the limiter with clocks that move only when a test moves them, so windows
 * and sleeps are checked to the millisecond without real waiting. Where a wait is expected to
 * sleep, it runs on a thread of its own, and the test thread lets it fall asleep before it
 * advances or cancels. The last test replaces FakeClock with SimClock, which jumps from one
 * wake-up to the next and so can carry many readers through four simulated seconds.
 */
#include "client/games/progress.h"
#include "tests/support/hangguard.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace games {
namespace {

using namespace std::chrono_literals;
const base::Context bg = base::Context::Background();

// The page knows the phases by these texts; a job that is not running is in none.
TEST(Tracker, PhaseTexts) {
  const std::pair<Phase, std::string> cases[] = {
      {Phase::None, ""},           {Phase::Preparing, "preparing"},     {Phase::Checking, "checking"},
      {Phase::Copying, "copying"}, {Phase::Downloading, "downloading"}, {Phase::Installing, "installing"},
  };
  for (const auto& [phase, text] : cases) EXPECT_EQ(jsonx::TextOf(phase), text);
}

TEST(Tracker, PhasesKeepRunTotals) {
  base::FakeClock clock;
  tracker t(clock);
  // A new tracker is already preparing, before any call to enter.
  EXPECT_EQ(t.phase(), Phase::Preparing);
  t.enter(Phase::Downloading, 10, 1000);
  t.files += 3;
  t.bytes += 300;
  t.network += 300;
  t.reused += 5;
  // Totals are replaced, not carried over: filesTotal is 10 again only because 10 is passed again,
  // while bytesTotal falls from 1000 to 0.
  t.enter(Phase::Installing, 10, 0);
  EXPECT_EQ(t.phase(), Phase::Installing);
  EXPECT_EQ(t.files.load(), 0);
  EXPECT_EQ(t.filesTotal.load(), 10);
  EXPECT_EQ(t.bytes.load(), 0);
  EXPECT_EQ(t.bytesTotal.load(), 0);
  EXPECT_EQ(t.network.load(), 300);
  EXPECT_EQ(t.reused.load(), 5);
}

TEST(Tracker, ServingShowsNodesForAWindowAfterTheirLastDownload) {
  base::FakeClock clock;
  tracker t(clock);
  EXPECT_TRUE(t.serving(3s).empty());
  t.begin("node-b");
  t.begin("node-a");
  t.begin("node-a");
  t.end("node-a");
  // One of the two downloads from node-a is still running, so it counts as active and is listed
  // once, although it also has an end time.
  EXPECT_EQ(t.serving(3s), (std::vector<std::string>{"node-a", "node-b"}));
  t.end("node-a");
  t.end("node-b");
  clock.Advance(3s);
  // The window includes its last instant: exactly 3 s after the end both nodes still show, and 1
  // ms later neither does.
  EXPECT_EQ(t.serving(3s), (std::vector<std::string>{"node-a", "node-b"}));
  clock.Advance(1ms);
  EXPECT_TRUE(t.serving(3s).empty());
  t.begin("node-b");  // shown again at once
  EXPECT_EQ(t.serving(3s), (std::vector<std::string>{"node-b"}));
}

TEST(Limiter, NoLimitOrNothingToPayNeverSleeps) {
  base::FakeClock clock;
  limiter l(clock);
  // The rate starts at 0, which means no limit.
  EXPECT_FALSE(l.wait(bg, 1 << 20));
  l.setRate(-5);
  EXPECT_FALSE(l.wait(bg, 1 << 20));
  l.setRate(1000);
  EXPECT_FALSE(l.wait(bg, 0));
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(Limiter, SingleWaitSleepsAtMostThreeSeconds) {
  // 64 KiB/s and 256 KiB chunks: every chunk moves the paid-for time 4 s
  // further but sleeps only 3 s, so later chunks sleep the full 3 s.
  base::FakeClock clock;
  limiter l(clock);
  l.setRate(64 << 10);
  // The delay owed is 4 s, then 8 - 3 = 5 s, then 12 - 6 = 6 s, so the cap cuts all three sleeps
  // to 3 s.
  for (int chunk = 0; chunk < 3; ++chunk) {
    std::atomic<bool> done{false};
    std::thread w([&] {
      EXPECT_FALSE(l.wait(bg, 256 << 10));
      done = true;
    });
    // Time may move only once the thread sleeps; advanced earlier, it would shift the wake-up and
    // the checks below would miss it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(3s - 1ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(clock.Sleepers(), 1);
    clock.Advance(1ms);
    w.join();
    EXPECT_TRUE(done.load());
  }
}

TEST(Limiter, CancelEndsTheSleep) {
  base::FakeClock clock;
  limiter l(clock);
  // 100 bytes at 1 byte per second hit the 3 s cap, and nothing advances this clock, so only the
  // cancel can end the sleep.
  l.setRate(1);
  auto [ctx, cancel] = base::WithCancel(bg);
  base::Error err;
  std::thread w([&, c = ctx] { err = l.wait(c, 100); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  w.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

// A clock for many sleepers: time jumps straight to the next wake-up, and
// only once every sleeper that was woken has come back to sleep.
class SimClock : public base::Clock {
 public:
  base::WallTime Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(mono_.time_since_epoch()));
  }
  base::MonoTime Mono() override {
    std::lock_guard<std::mutex> l(mu_);
    return mono_;
  }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    // The callback takes mu_ before it notifies, so a cancellation cannot fall between the check
    // of the wait's condition and the wait itself and go unnoticed.
    uint64_t cb = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    // Lives on this thread's stack. Its pointer must leave sleepers_ before the return: step
    // erases it on waking, and a cancelled sleeper erases its own.
    Sleeper s{mono_ + d};
    sleepers_.push_back(&s);
    cv_.notify_all();
    cv_.wait(l, [&] { return s.woken || ctx.Done(); });
    if (!s.woken) std::erase(sleepers_, &s);
    // The callback locks mu_ too, so the lock is released before the callback is removed.
    l.unlock();
    ctx.RemoveCallback(cb);
    return s.woken ? base::Error() : ctx.Err();
  }
  // Waits until n sleepers are asleep; then moves time to the earliest
  // wake-up (at most to `limit`) and wakes whoever is due. False on timeout.
  bool step(size_t n, base::MonoTime limit) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, testsupport::kHangGuard, [&] { return sleepers_.size() >= n; })) return false;
    base::MonoTime next = limit;
    for (Sleeper* s : sleepers_) next = std::min(next, s->until);
    // Keeps time from running backwards when the limit already lies behind it.
    mono_ = std::max(mono_, next);
    std::erase_if(sleepers_, [&](Sleeper* s) {
      if (s->until > mono_) return false;
      s->woken = true;
      return true;
    });
    cv_.notify_all();
    return true;
  }

 private:
  struct Sleeper {
    base::MonoTime until;
    bool woken = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  base::MonoTime mono_{std::chrono::hours(1)};
  std::vector<Sleeper*> sleepers_;
};

TEST(Limiter, ConcurrentReadersShareTheRate) {
  struct Case {
    size_t readers;
    int64_t rate;
    int64_t chunk;
  };
  // With all readers queued, a round costs readers * chunk / rate: 0.16 s, 0.25 s and 0.25 s. That
  // is far below the 3 s cap, which would otherwise let the readers exceed the rate.
  const Case cases[] = {{1, 100 << 10, 16 << 10}, {4, 1 << 20, 64 << 10}, {16, 2 << 20, 32 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readers);
    SimClock clock;
    limiter l(clock);
    l.setRate(c.rate);
    auto [ctx, cancel] = base::WithCancel(bg);
    std::atomic<int64_t> moved{0};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < c.readers; ++i)
      readers.emplace_back([&, ctx = ctx] {
        while (!l.wait(ctx, c.chunk)) moved += c.chunk;
      });
    const base::MonoTime start = clock.Mono(), end = start + 4s;
    while (clock.Mono() < end) ASSERT_TRUE(clock.step(c.readers, end));
    ASSERT_TRUE(clock.step(c.readers, end));  // everyone woken at the end has counted
    // Read before the cancel, while the readers are asleep again.
    const double got = static_cast<double>(moved.load());
    const double want = static_cast<double>(c.rate) * 4;
    cancel();
    for (auto& r : readers) r.join();
    // The tolerance covers chunks still being paid for at the end: the first case wants 400 KiB,
    // so one missing 16 KiB chunk fits within the 40 KiB allowed.
    EXPECT_NEAR(got, want, want * 0.10) << "moved " << got << " of " << want;
  }
}

}  // namespace
}  // namespace games
