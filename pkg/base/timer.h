// One background thread that runs callbacks at given steady-clock times: the
// deadlines of contexts and the stall watchdogs of transfers share it, so a
// thousand pending timers cost no thread each.
#pragma once

#include <chrono>
#include <functional>

namespace base {

// Calls `f` on the timer thread once the steady clock reaches `at` (at once,
// on that thread, when `at` has passed). `f` must be quick and must not
// block: it runs while every later timer waits. There is no way to take a
// timer back; a callback that may come too late should check a flag of its
// own (or hold only a weak reference).
void RunAt(std::chrono::steady_clock::time_point at, std::function<void()> f);

}  // namespace base
