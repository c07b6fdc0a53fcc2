// Two ways to keep track of background threads.
//
// TaskSet starts each task on a thread of its own and joins the threads
// itself: those that have ended are joined when the next task starts, the
// rest by Wait. WaitGroup only counts: its threads are detached and Wait
// returns once every one has finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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

}  // namespace base
