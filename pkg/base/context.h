// Cancellation: a Context carries a cancel signal and an optional deadline
// down a tree of work. Cancelling a parent cancels every child; a deadline
// cancels the context with ErrDeadlineExceeded when it passes.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 8s);
//   if (base::Error e = base::Sleep(ctx, 3s)) return e;  // woken early
//
// Contexts are cheap handles and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct CtxState;
// t + d, clamped to the range of MonoTime instead of overflowing (waits of
// Duration::max() mean "no time limit").
MonoTime AddSaturated(MonoTime t, Duration d);
}

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // True once cancelled or past its deadline (own or inherited).
  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<MonoTime> Deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<Duration> Remaining() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Calls `f` once when the context is done (at once if it already is; the
  // id is then 0). The returned id removes the callback again with
  // RemoveCallback.
  uint64_t OnDone(std::function<void()> f) const;
  // After this returns the callback is not running and never will: if it is
  // running on another thread right now, this waits for it to return. So do
  // not call it while holding a lock that the callback takes.
  void RemoveCallback(uint64_t id) const;

  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::CtxState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context (and every child); safe to call more than once.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` or until the context is done; returns the context's error
// when woken early, no error after the full sleep.
Error Sleep(const Context& ctx, Duration d);

}  // namespace base
