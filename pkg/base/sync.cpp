#include "pkg/base/sync.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace base {

void TaskSet::Spawn(std::function<void()> f) {
  std::list<task> ended;
  {
    std::lock_guard l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{std::thread([f = std::move(f), done]() mutable {
                            f();
                            f = nullptr;
                            done->store(true);
                          }),
                          done});
  }
  // Outside the lock: a thread's last steps (its thread-local objects) may
  // still want it.
  for (task& t : ended) t.thread.join();
}

void TaskSet::Wait() {
  for (;;) {
    std::list<task> all;
    {
      std::lock_guard l(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (task& t : all) t.thread.join();
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard l(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  // Notified under the lock: once Wait can return, this thread no longer
  // touches the group.
  std::lock_guard l(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return n_ == 0; });
}

void WaitGroup::Go(std::function<void()> f) {
  Add();
  std::thread([this, f = std::move(f)]() mutable {
    f();
    f = nullptr;
    Done();
  }).detach();
}

bool WorkerPool::Post(std::function<void()> f) {
  std::lock_guard l(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(f));
  if (queue_.size() > idle_ && threads_.size() < max_)
    threads_.emplace_back([this] { loop(); });
  else
    cv_.notify_one();
  return true;
}

void WorkerPool::Stop(Queued queued) {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    if (queued == Queued::Drop) dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // The dropped tasks, with what they hold, go only now, after the threads.
}

void WorkerPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    idle_++;
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    idle_--;
    // When stopping, the tasks still queued are those Stop keeps to run.
    if (queue_.empty()) return;
    std::function<void()> f = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    f();
    f = nullptr;  // what the task holds goes before the pool is touched again
    l.lock();
  }
}

void Ticker::Start() {
  if (!f_) return;
  thread_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, period_, [this] { return done_; })) {
      l.unlock();
      f_();
      l.lock();
    }
  });
}

void Ticker::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (f_) f_();
}

Error ForEachParallel(const Context& ctx, size_t n, const ParallelOptions& o,
                      const std::function<Error(const Context& ctx, size_t item, int worker)>& work) noexcept {
  if (n == 0) return {};
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(o.threads, 1)), 1, n);
  const bool inOrder = o.onFailure == OnFailure::FirstInOrder;
  constexpr size_t kIdle = static_cast<size_t>(-1);
  // One per thread: the item it runs and that item's context. A context the
  // run cancelled is given up, and the thread's next item gets a new one.
  struct slot {
    std::optional<Context> ctx;
    CancelFunc cancel;
    size_t item = kIdle;
  };
  std::vector<slot> slots(threads);
  std::mutex mu;
  size_t next = 0;          // the next position in the start order
  size_t failedAt = n;      // the item whose failure is the result (n: none)
  size_t finished = 0;      // items that ran to their end without failing
  Error result;

  auto loop = [&](int w) {
    slot& s = slots[static_cast<size_t>(w)];
    std::unique_lock l(mu);
    for (;;) {
      if (ctx.Done() || (!inOrder && failedAt < n)) return;
      size_t item = kIdle;
      while (next < n && item == kIdle) {
        const size_t i = o.start.empty() ? next : o.start[next];
        next++;
        if (i < failedAt) item = i;
      }
      if (item == kIdle) return;
      if (!s.ctx || s.ctx->Done()) {
        auto [c, cancel] = WithCancel(ctx);
        s.ctx.emplace(std::move(c));
        s.cancel = std::move(cancel);
      }
      s.item = item;
      const Context c = *s.ctx;
      l.unlock();
      Error err = work(c, item, w);
      l.lock();
      s.item = kIdle;
      if (!err) {
        finished++;
        continue;
      }
      if (item >= failedAt || (!inOrder && failedAt < n)) continue;  // after the one that counts
      failedAt = item;
      result = std::move(err);
      // Cancelled once the lock is let go (a cancellation runs the
      // context's callbacks); each such context is given up here, so no
      // later item of its thread runs under it.
      std::vector<CancelFunc> cancels;
      for (slot& other : slots) {
        if (other.item == kIdle || (inOrder && other.item < item) || !other.ctx) continue;
        cancels.push_back(std::move(other.cancel));
        other.ctx.reset();
      }
      l.unlock();
      for (auto& cancel : cancels) cancel();
      l.lock();
    }
  };

  std::vector<std::thread> started;
  for (size_t w = 1; w < threads; ++w) {
    try {
      started.emplace_back(loop, static_cast<int>(w));
    } catch (const std::system_error&) {
      break;  // the threads already started (and this one) do the rest
    }
  }
  loop(0);
  for (auto& t : started) t.join();
  for (slot& s : slots)
    if (s.cancel) s.cancel();  // lets each context go from its parent
  if (failedAt < n) return result;
  if (finished < n) return ctx.Err();
  return {};
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace base
