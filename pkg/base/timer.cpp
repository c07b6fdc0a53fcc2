#include "pkg/base/timer.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

namespace {

using MonoTime = std::chrono::steady_clock::time_point;

class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread();  // lives for the process
    return *t;
  }

  void add(MonoTime at, std::function<void()> f) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      wake = q_.empty() || at < q_.top().at;
      q_.push(Item{at, seq_++, std::move(f)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    if (wake) cv_.notify_one();
  }

 private:
  struct Item {
    MonoTime at;
    uint64_t seq;  // keeps timers of equal time in the order they were set
    std::function<void()> f;
    bool operator<(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      MonoTime at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::function<void()> f = std::move(const_cast<Item&>(q_.top()).f);
      q_.pop();
      l.unlock();
      f();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item> q_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace

void RunAt(std::chrono::steady_clock::time_point at, std::function<void()> f) {
  TimerThread::get().add(at, std::move(f));
}

}  // namespace base
