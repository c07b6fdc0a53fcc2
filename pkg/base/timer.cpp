/*
 * Runs callbacks on one detached thread, started by the first timer. q_ orders the timers by due
 * time and due_ finds a timer's key from its id; mu_ guards both, and an entry is added to or
 * removed from the two together.
 */
#include "pkg/base/timer.h"

#include <condition_variable>
#include <mutex>
#include <map>
#include <unordered_map>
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

  uint64_t add(MonoTime at, std::function<void()> f) {
    bool wake;
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Ids grow with every timer, so equal times keep the order they were set.
      id = ++seq_;
      // Only a new earliest timer shortens the thread's current wait; a later one is found when
      // the loop next looks.
      wake = q_.empty() || at < q_.begin()->first.first;
      q_.emplace(Key{at, id}, std::move(f));
      due_.emplace(id, at);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    if (wake) cv_.notify_one();
    return id;
  }

  void cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> l(mu_);
      auto d = due_.find(id);
      if (d == due_.end()) return;
      auto it = q_.find(Key{d->second, id});
      // Destroying a callback may run destructors that call back into this class, which would
      // deadlock on mu_.
      dropped = std::move(it->second);
      q_.erase(it);
      due_.erase(d);
    }
  }

  size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  using Key = std::pair<MonoTime, uint64_t>;

  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      MonoTime at = q_.begin()->first.first;
      if (std::chrono::steady_clock::now() < at) {
        // The wait may end early, for an earlier timer or for no reason, so the loop reads the
        // queue again.
        cv_.wait_until(l, at);
        continue;
      }
      auto it = q_.begin();
      std::function<void()> f = std::move(it->second);
      due_.erase(it->first.second);
      q_.erase(it);
      // The timer has left both maps, so cancel no longer finds it. Running f without the lock
      // lets it set or cancel timers itself, and its captures are destroyed before the lock is
      // taken again.
      l.unlock();
      f();
      f = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> q_;  // by due time, then id
  std::unordered_map<uint64_t, MonoTime> due_;  // id -> due time, to find a timer by its id
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace

uint64_t RunAt(std::chrono::steady_clock::time_point at, std::function<void()> f) {
  return TimerThread::get().add(at, std::move(f));
}

void CancelTimer(uint64_t id) {
  if (id != 0) TimerThread::get().cancel(id);
}

size_t PendingTimers() { return TimerThread::get().pending(); }

}  // namespace base
