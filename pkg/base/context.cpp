/*
 * Keeps a tree of cancellation states and turns a passed deadline into a cancellation. Parents
 * refer to their children weakly, and cancel runs downwards: it marks the state done, wakes
 * waiters, cancels the children and then runs the callbacks, with no lock held across those calls.
 * A timer triggers an own deadline, and isDone also checks the clock, so a late timer does not
 * hide a deadline that has passed. Once done, a state stays done and keeps its first error.
 */
#include "pkg/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/timer.h"

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

// Overflow needs both operands to have the same sign, so the sign of d tells which end was
// crossed: 10 ticks added to max() - 5 ticks give max().
MonoTime AddSaturated(MonoTime t, Duration d) {
  using Rep = MonoTime::duration::rep;
  const Rep now = t.time_since_epoch().count();
  const Rep add = std::chrono::duration_cast<MonoTime::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(now, add, &sum)) return add > 0 ? MonoTime::max() : MonoTime::min();
  return MonoTime(MonoTime::duration(sum));
}

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<MonoTime> deadline;  // earliest of own and parents'
  std::vector<std::weak_ptr<CtxState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback being run by cancel (0: none) and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;
  // The pending timer of the own deadline (0: none), taken back once the
  // context is done so that short requests leave no timers behind.
  uint64_t timer = 0;

  ~CtxState() { CancelTimer(timer); }

  // The first call fixes the error; a later one returns at once, perhaps while callbacks are still
  // running. Callbacks run on the cancelling thread in order of registration.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<CtxState>> kids;
    uint64_t t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      err = why;
      // Taken out under the lock but cancelled outside it, since a child's callbacks may call back
      // into this context.
      kids.swap(children);
      t = timer;
      timer = 0;
    }
    CancelTimer(t);
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(why);
    // One callback at a time, each taken out under the lock, so that
    // RemoveCallback either removes a callback before it runs or waits for it.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> l(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->first;
        runner = std::this_thread::get_id();
        f = std::move(it->second);
        callbacks.erase(it);
      }
      f();
      {
        std::lock_guard<std::mutex> l(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }

  // Done, counting a deadline that has passed but whose timer has not fired.
  bool isDone() {
    std::unique_lock<std::mutex> l(mu);
    if (done) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // cancel locks the same non-recursive mutex. If another thread cancels in between, its error
      // stands.
      l.unlock();
      cancel(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

std::shared_ptr<CtxState> child(const std::shared_ptr<CtxState>& parent,
                                std::optional<MonoTime> deadline) {
  auto s = std::make_shared<CtxState>();
  bool parentDone = false;
  Error parentErr;
  {
    // Checking done and adding the child are one step under the parent's lock: a concurrent cancel
    // either finds the child in the list or is seen here as done.
    std::lock_guard<std::mutex> l(parent->mu);
    s->deadline = parent->deadline;
    // A parent ending in 3 s and an own limit of 8 s leave 3 s.
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    if (parent->done) {
      parentDone = true;
      parentErr = parent->err;
    } else {
      // Forget children that are gone so long-lived parents do not grow.
      auto& ch = parent->children;
      // The list is scanned only at sizes 64, 96, 128 and so on; other additions just append.
      if (ch.size() > 32 && ch.size() % 32 == 0)
        std::erase_if(ch, [](const std::weak_ptr<CtxState>& w) { return w.expired(); });
      ch.push_back(s);
    }
  }
  if (parentDone) s->cancel(parentErr);
  if (deadline) {
    std::weak_ptr<CtxState> w = s;
    uint64_t t = RunAt(*deadline, [w] {
      if (auto p = w.lock()) p->cancel(ErrDeadlineExceeded);
    });
    // The timer may fire, or a cancel arrive, before the timer's id is stored. That cancel found
    // no id to take back, so the timer is dropped here instead.
    std::unique_lock<std::mutex> l(s->mu);
    if (s->done) {
      l.unlock();
      CancelTimer(t);  // cancelled meanwhile
    } else {
      s->timer = t;
    }
  }
  return s;
}

std::pair<Context, CancelFunc> make(const Context& parent, std::shared_ptr<CtxState> s) {
  (void)parent;
  std::weak_ptr<CtxState> w = s;
  // Holds the state weakly, so a kept CancelFunc does not keep the context alive and does nothing
  // once the state is gone.
  return {Context(s), [w] {
            if (auto p = w.lock()) p->cancel(ErrCanceled);
          }};
}

}  // namespace
}  // namespace detail

Context Context::Background() {
  static auto bg = std::make_shared<detail::CtxState>();
  return Context(bg);
}

bool Context::Done() const { return s_->isDone(); }

Error Context::Err() const {
  // Comes before the lock because isDone takes it too, and may be what records the deadline error.
  if (!s_->isDone()) return {};
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::WaitFor(Duration d) const {
  auto until = detail::AddSaturated(std::chrono::steady_clock::now(), d);
  {
    std::unique_lock<std::mutex> l(s_->mu);
    MonoTime limit = until;
    // With d of 10 s and 3 s left to the deadline, the wait ends after 3 s; Done, called once the
    // lock is released, then records the deadline error even if no timer has fired.
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    s_->cv.wait_until(l, limit, [&] { return s_->done; });
    if (s_->done) return true;
  }
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!s_->isDone()) {
    std::lock_guard<std::mutex> l(s_->mu);
    // Checked again under the lock: cancel may have drained the callbacks since the first look,
    // and one stored after that would never run.
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

// A callback may remove itself: the test of the runner thread keeps it from waiting for its own
// return. An id that is neither stored nor running passes without waiting.
void Context::RemoveCallback(uint64_t id) const {
  std::unique_lock<std::mutex> l(s_->mu);
  if (s_->callbacks.erase(id) || id == 0) return;
  // Running right now on another thread: wait until it has returned.
  s_->cv.wait(l, [&] { return s_->running != id || s_->runner == std::this_thread::get_id(); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::make(parent, detail::child(parent.state(), std::nullopt));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return detail::make(parent, detail::child(parent.state(), deadline));
}

// A zero or negative timeout gives a deadline already reached, so the context counts as done at
// its first check.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, detail::AddSaturated(std::chrono::steady_clock::now(), timeout));
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace base
