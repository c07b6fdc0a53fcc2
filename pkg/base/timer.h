// One background thread that runs callbacks at given steady-clock times: the
// deadlines of contexts and the stall watchdogs of transfers share it, so a
// thousand pending timers cost no thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace base {

// Calls `f` on the timer thread once the steady clock reaches `at` (at once,
// on that thread, when `at` has passed). `f` must be quick and must not
// block: it runs while every later timer waits. Returns the timer's id
// (never 0) for CancelTimer.
uint64_t RunAt(std::chrono::steady_clock::time_point at, std::function<void()> f);

// Takes a pending timer back: its callback is dropped unrun. A timer that
// has fired or is firing right now is not affected (its callback should
// check a flag of its own, or hold only a weak reference). Id 0 is ignored.
void CancelTimer(uint64_t id);

// Timers set and neither fired nor cancelled.
size_t PendingTimers();

}  // namespace base
