// Background threads kept track of.
//
// TaskSet starts each task on a thread of its own and joins the threads
// itself: those that have ended are joined when the next task starts, the
// rest by Wait. WaitGroup only counts: its threads are detached and Wait
// returns once every one has finished. WorkerPool runs tasks on a bounded
// number of threads it starts as they are needed; Ticker calls one function
// at a fixed period on a thread of its own (a progress report, say).
// ForEachParallel works through a list of items on a few threads and stops
// at a failure. UsableCores tells how many threads can run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace base {

// Threads that are joined, never detached. Safe to use from any thread, the
// tasks themselves included: a task may start another, even while Wait runs,
// and Wait reaps that one too. No thread is joined while the set's lock is
// held, so a thread that ends by touching the set (or whatever its owner
// locks around Spawn) cannot deadlock the joiner.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { Wait(); }

  // Runs f on a new thread; first joins the threads whose task has ended.
  void Spawn(std::function<void()> f);

  // Joins every thread, including those started by tasks meanwhile; returns
  // when none is left. Never call it from a task of the same set.
  void Wait();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

// A count of work in flight, and a wait for it to reach zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  // Returns once the count is zero.
  void Wait();

  // Counts f in and runs it on a detached thread; f (with what it holds) is
  // destroyed before it is counted out, so that once Wait returns no thread
  // touches anything f captured.
  void Go(std::function<void()> f);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Tasks run in the order posted on at most `maxThreads` threads. A thread is
// started when a task is posted and there are more waiting tasks than idle
// threads; threads stay until Stop. Safe to use from any thread; a task may
// post another.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : max_(maxThreads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // False once Stop has begun: the task is dropped unrun.
  bool Post(std::function<void()> f);

  // What Stop does with the tasks still waiting for a thread.
  enum class Queued { Drop, Run };
  // Refuses new tasks, drops or runs the waiting ones, and joins every
  // thread (a task that is running is waited for). A second call does
  // nothing more. Never call it from a task of the same pool.
  void Stop(Queued queued = Queued::Drop);

 private:
  void loop();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Calls f every `period` on a thread of its own, from Start until Stop, and
// once more in Stop after that thread has ended, so that the last call sees
// the final state. f is never called on two threads at once. Without f
// nothing happens.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, std::function<void()> f) : period_(period), f_(std::move(f)) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  // Call once.
  void Start();
  // Ends the ticks and calls f a last time; later calls do nothing.
  void Stop();

 private:
  const std::chrono::milliseconds period_;
  std::function<void()> f_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stopped_ = false;
};

// Which failure ends a ForEachParallel run, and what it stops.
enum class OnFailure {
  // The first failure to happen: no item starts after it and the running
  // ones are cancelled. What they return then (mostly that cancellation)
  // does not count.
  StopAll,
  // The failure of the earliest item in item order, the one a loop over
  // the items one by one would have met: the items after a failed one do
  // not start and the running ones are cancelled, while the items before it
  // still start and run to their end.
  FirstInOrder,
};

struct ParallelOptions {
  // At most this many threads at once, the calling thread among them
  // (fewer when there are fewer items; at least 1).
  int threads = 1;
  OnFailure onFailure = OnFailure::StopAll;
  // The order in which the items are started, a permutation of 0..n-1
  // (larger work first, say); empty: in item order. Item order itself, the
  // order of the failures, stays the indexes' order.
  std::span<const size_t> start;
};

// Calls work(ctx, item, worker) for every item in 0..n-1 on up to
// `threads` threads and returns once none runs any more. `worker` is the
// number of the thread (0 is the calling thread), below o.threads, so that
// each thread can keep its own buffers; one thread runs one item at a time.
// The context an item gets ends with the caller's, or when the run stops it
// at a failure (above). Once the caller's context ends no item starts. The
// result is the failure chosen by o.onFailure; without one, the caller's
// context error when an item was left unstarted for it; otherwise none. A
// thread the system refuses to start leaves its share to the others.
Error ForEachParallel(const Context& ctx, size_t n, const ParallelOptions& o,
                      const std::function<Error(const Context& ctx, size_t item, int worker)>& work) noexcept;

// The processors this thread may run on (its affinity mask, which taskset
// and container limits narrow), at least 1.
int UsableCores();

}  // namespace base
