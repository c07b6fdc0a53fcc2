#include "pkg/base/sync.h"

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

}  // namespace base
