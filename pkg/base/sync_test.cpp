#include "pkg/base/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hangguard.h"
#include "tests/support/unprivileged.h"

namespace {

using testsupport::WaitUntil;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A one-way signal that tests block on.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the hang guard ran out first.
  bool Pass() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kHangGuard, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard l(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sets its flag when the last copy of what it is captured in goes.
std::shared_ptr<int> Marker(std::atomic<int>* gone) {
  return std::shared_ptr<int>(new int(0), [gone](int* p) {
    delete p;
    gone->fetch_add(1);
  });
}

TEST(TaskSet, WaitJoinsEveryTask) {
  for (int n : {0, 1, 5, 32}) {
    SCOPED_TRACE(n);
    base::TaskSet set;
    std::atomic<int> ran{0}, gone{0};
    for (int i = 0; i < n; i++)
      set.Spawn([&ran, m = Marker(&gone)] { ran.fetch_add(1); });
    set.Wait();
    EXPECT_EQ(ran.load(), n);
    EXPECT_EQ(gone.load(), n);  // nothing a task held outlives the wait
  }
}

TEST(TaskSet, DestructorWaits) {
  std::atomic<int> ran{0};
  {
    base::TaskSet set;
    for (int i = 0; i < 4; i++) set.Spawn([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 4);
}

// A task that starts another while the owner shuts down (a cancellation sent
// on the way out): Wait reaps the newcomer as well, and the newcomer's own
// child too.
TEST(TaskSet, TaskStartedDuringWaitIsReaped) {
  base::TaskSet set;
  Gate release;
  std::atomic<bool> waiting{false}, childDone{false}, grandchildDone{false};
  set.Spawn([&] {
    ASSERT_TRUE(release.Pass());
    set.Spawn([&] {
      set.Spawn([&] { grandchildDone = true; });
      childDone = true;
    });
  });
  std::thread w([&] {
    waiting = true;
    set.Wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  release.Open();
  w.join();
  EXPECT_TRUE(childDone.load());
  EXPECT_TRUE(grandchildDone.load());
}

// What a thread does after its task has ended (here the destructor of a
// thread-local object) may start a task of the same set. The thread that
// reaps it in Spawn must not hold the set's lock while it joins: the ending
// thread would wait for the lock, the joiner for the thread. The gate that
// lets the ending thread go is opened by the task the joiner starts, so a
// set that joins before it starts the new task hangs as well.
struct AtExit {
  base::TaskSet* set = nullptr;
  std::atomic<bool>* entered = nullptr;
  Gate* gate = nullptr;
  std::atomic<bool>* spawned = nullptr;
  ~AtExit() {
    if (!set) return;
    entered->store(true);
    if (!gate->Pass()) return;
    set->Spawn([s = spawned] { s->store(true); });
  }
};
thread_local AtExit atExit;

TEST(TaskSet, NoJoinUnderTheLock) {
  base::TaskSet set;
  std::atomic<bool> entered{false}, spawnedAtExit{false};
  Gate gate;
  set.Spawn([&] {
    atExit.set = &set;
    atExit.entered = &entered;
    atExit.gate = &gate;
    atExit.spawned = &spawnedAtExit;
  });
  // The first task has ended and its thread is on its way out.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  std::atomic<bool> reaped{false};
  std::thread joiner([&] {
    set.Spawn([&] { gate.Open(); });
    reaped = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return reaped.load(); })) << "Spawn hung joining an ending thread";
  joiner.join();
  set.Wait();
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_TRUE(spawnedAtExit.load());
}

TEST(WaitGroup, WaitReturnsOnceEveryGoHasEnded) {
  for (int n : {0, 1, 5, 32}) {
    SCOPED_TRACE(n);
    base::WaitGroup wg;
    std::atomic<int> ran{0}, gone{0};
    for (int i = 0; i < n; i++)
      wg.Go([&ran, m = Marker(&gone)] { ran.fetch_add(1); });
    wg.Wait();
    EXPECT_EQ(ran.load(), n);
    // What a thread held is gone too: after Wait nothing of it is touched.
    EXPECT_EQ(gone.load(), n);
  }
}

TEST(WaitGroup, WaitBlocksUntilTheCountIsZero) {
  base::WaitGroup wg;
  wg.Add(2);
  Gate first, second;
  std::atomic<int> ended{0};
  std::thread a([&] {
    ASSERT_TRUE(first.Pass());
    ended.fetch_add(1);
    wg.Done();
  });
  std::thread b([&] {
    ASSERT_TRUE(second.Pass());
    ended.fetch_add(1);
    wg.Done();
  });
  std::atomic<bool> returned{false};
  std::thread w([&] {
    wg.Wait();
    EXPECT_EQ(ended.load(), 2);
    returned = true;
  });
  first.Open();
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  EXPECT_FALSE(returned.load());
  second.Open();
  w.join();
  EXPECT_TRUE(returned.load());
  a.join();
  b.join();
}

// Counts the tasks running at once and the most there ever were.
struct Running {
  std::atomic<int> now{0}, most{0};
  void Enter() {
    int n = now.fetch_add(1) + 1;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void Leave() { now.fetch_sub(1); }
};

TEST(WorkerPool, GrowsToItsLimitAndRunsEveryTask) {
  base::WorkerPool pool(3);
  Gate gate;
  Running r;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(pool.Post([&] {
      r.Enter();
      EXPECT_TRUE(gate.Pass());
      r.Leave();
      done.fetch_add(1);
    }));
  // Three threads take three tasks; the other seven wait for them.
  ASSERT_TRUE(WaitUntil([&] { return r.now.load() == 3; }));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 10; }));
  EXPECT_EQ(r.most.load(), 3);
}

TEST(WorkerPool, StopDropsOrRunsTheWaitingTasks) {
  for (auto queued : {base::WorkerPool::Queued::Drop, base::WorkerPool::Queued::Run}) {
    const bool run = queued == base::WorkerPool::Queued::Run;
    SCOPED_TRACE(run ? "run" : "drop");
    base::WorkerPool pool(1);
    Gate started, gate;
    std::atomic<int> ran{0}, gone{0};
    ASSERT_TRUE(pool.Post([&] {
      started.Open();
      EXPECT_TRUE(gate.Pass());
      ran.fetch_add(1);
    }));
    ASSERT_TRUE(started.Pass());
    for (int i = 0; i < 2; i++) ASSERT_TRUE(pool.Post([&ran, m = Marker(&gone)] { ran.fetch_add(1); }));
    std::thread stopper([&] { pool.Stop(queued); });
    // Once Stop has begun the pool takes nothing more; what it took before
    // waits with the rest.
    std::atomic<int> accepted{0}, extra{0};
    ASSERT_TRUE(WaitUntil([&] {
      if (!pool.Post([&extra] { extra.fetch_add(1); })) return true;
      accepted.fetch_add(1);
      return false;
    }));
    gate.Open();
    stopper.join();  // Stop has waited for the running task
    EXPECT_EQ(ran.load(), run ? 3 : 1);
    EXPECT_EQ(extra.load(), run ? accepted.load() : 0);
    EXPECT_EQ(gone.load(), 2);  // what the waiting tasks held is gone either way
    pool.Stop();
  }
}

TEST(Ticker, TicksUntilStopThenOnceMore) {
  std::atomic<int> calls{0};
  Running r;
  base::Ticker t(std::chrono::milliseconds(1), [&] {
    r.Enter();
    calls.fetch_add(1);
    r.Leave();
  });
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  t.Stop();
  const int after = calls.load();
  t.Stop();
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(r.most.load(), 1);

  // Stopped without a tick: the one last call.
  int last = 0;
  {
    base::Ticker idle(std::chrono::hours(1), [&] { last++; });
    idle.Start();
  }
  EXPECT_EQ(last, 1);
  base::Ticker never(std::chrono::hours(1), [&] { last++; });
  never.Stop();
  EXPECT_EQ(last, 2);
  base::Ticker none(std::chrono::milliseconds(1), nullptr);
  none.Start();
  none.Stop();
}

// Every item runs once, its result lands in its own place, and a worker
// number is never on two items at once; one thread works on the calling
// thread in the start order asked, and more threads than items start no
// more threads than items.
TEST(ForEachParallel, RunsEveryItemOnceOnItsThreads) {
  struct Case {
    const char* name;
    int threads;
    size_t n;
    bool reversed;  // started last item first
  };
  const Case cases[] = {{"one thread", 1, 40, true},
                        {"several", 4, 2000, false},
                        {"several, reversed", 4, 2000, true},
                        {"more threads than items", 16, 3, false},
                        {"no thread asked", 0, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> start(c.n);
    for (size_t i = 0; i < c.n; i++) start[i] = c.reversed ? c.n - 1 - i : i;
    std::vector<int64_t> out(c.n, -1);
    std::vector<std::atomic<int>> runs(c.n), busy(16);
    std::mutex mu;
    std::vector<size_t> seen;
    std::set<int> workers;
    std::atomic<bool> overlap{false}, elsewhere{false};
    const std::thread::id caller = std::this_thread::get_id();
    base::ParallelOptions o;
    o.threads = c.threads;
    if (c.reversed) o.start = start;
    base::Error err = base::ForEachParallel(bg(), c.n, o, [&](const base::Context&, size_t i, int w) {
      if (busy[static_cast<size_t>(w)].fetch_add(1) != 0) overlap = true;
      if (std::this_thread::get_id() != caller && w == 0) elsewhere = true;
      runs[i]++;
      out[i] = static_cast<int64_t>(i) * 3;
      {
        std::lock_guard l(mu);
        seen.push_back(i);
        workers.insert(w);
      }
      busy[static_cast<size_t>(w)]--;
      return base::Error();
    });
    ASSERT_FALSE(err) << err.Message();
    for (size_t i = 0; i < c.n; i++) {
      EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_EQ(out[i], static_cast<int64_t>(i) * 3) << i;
    }
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(elsewhere);  // worker 0 is the calling thread
    EXPECT_LE(workers.size(), std::min<size_t>(static_cast<size_t>(std::max(c.threads, 1)), c.n));
    for (int w : workers) EXPECT_LT(w, std::max(c.threads, 1));
    if (c.threads <= 1) {
      EXPECT_EQ(seen, start);
    }
  }
}

// Items 10 and 40 fail, 40 first, while 10 still runs. No item after 40
// starts once it has failed, and the items after it that run are
// cancelled. Stopping at the first failure cancels 10 as well and returns
// 40's failure; the first in item order lets 10 run to its end and returns
// its failure, as a loop over the items one by one would.
TEST(ForEachParallel, AFailureStopsTheRun) {
  struct Case {
    const char* name;
    base::OnFailure on;
    const char* want;
    bool tenCancelled;
  };
  const Case cases[] = {{"stop all", base::OnFailure::StopAll, "item 40", true},
                        {"first in order", base::OnFailure::FirstInOrder, "item 10", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate lateFailed;
    std::atomic<int> startedAfter{0}, lateRunning{0}, lateCancelled{0};
    std::atomic<bool> tenCancelled{false};
    base::ParallelOptions o;
    o.threads = 4;
    o.onFailure = c.on;
    base::Error err = base::ForEachParallel(bg(), 100, o, [&](const base::Context& ctx, size_t i, int) {
      if (i > 40 && lateFailed.IsOpen()) startedAfter++;
      if (i == 10) {
        EXPECT_TRUE(lateFailed.Pass());
        tenCancelled = c.tenCancelled ? ctx.WaitFor(testsupport::kHangGuard) : ctx.Done();
        return base::NewError("item 10");
      }
      if (i == 40) {
        // Fails once the items after it that could start are running.
        EXPECT_TRUE(WaitUntil([&] { return lateRunning.load() == 2; }));
        lateFailed.Open();
        return base::NewError("item 40");
      }
      if (i > 40) {
        lateRunning++;
        if (ctx.WaitFor(testsupport::kHangGuard)) lateCancelled++;
        return ctx.Err();
      }
      return base::Error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(startedAfter.load(), 0);
    EXPECT_EQ(lateCancelled.load(), 2);
    EXPECT_EQ(tenCancelled.load(), c.tenCancelled);
  }
}

// The caller's cancellation: no item starts after it, the running ones
// see it, and the run ends with it even when no item returns it. Item 5
// cancels; on three threads at most two items after it were started before.
TEST(ForEachParallel, TheCallersCancellationStopsIt) {
  struct Case {
    const char* name;
    bool before;
    int threads;
    int least, most;  // items run
  };
  const Case cases[] = {{"cancelled before", true, 3, 0, 0},
                        {"by item 5 on one thread", false, 1, 6, 6},
                        {"by item 5 on three threads", false, 3, 6, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(bg());
    if (c.before) cancel();
    std::atomic<int> ran{0}, later{0}, sawIt{0};
    base::ParallelOptions o;
    o.threads = c.threads;
    base::Error err = base::ForEachParallel(ctx, 100, o, [&](const base::Context& item, size_t i, int) {
      ran++;
      if (i == 5) cancel();
      if (i > 5) {
        later++;
        if (item.WaitFor(testsupport::kHangGuard)) sawIt++;
      }
      return base::Error();
    });
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
    EXPECT_GE(ran.load(), c.least);
    EXPECT_LE(ran.load(), c.most);
    EXPECT_EQ(sawIt.load(), later.load());
  }
}

// Without leave to start threads (a process limit of this user's), the
// run is done on the calling thread alone: no exception ends the process.
TEST(ForEachParallel, AThreadTheSystemRefusesLeavesItsShareToTheOthers) {
  const int rc = testsupport::RunUnprivileged([] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      ::pthread_join(t, nullptr);
      return 77;  // the limit does not hold here
    }
    std::atomic<int> ran{0}, elsewhere{0};
    base::ParallelOptions o;
    o.threads = 4;
    base::Error err = base::ForEachParallel(base::Context::Background(), 50, o,
                                            [&](const base::Context&, size_t, int w) {
                                              ran++;
                                              if (w != 0) elsewhere++;
                                              return base::Error();
                                            });
    if (err) return 1;
    return ran == 50 && elsewhere == 0 ? 0 : 2;
  });
  if (rc == 77) GTEST_SKIP() << "a process limit does not stop threads here";
  EXPECT_EQ(rc, 0);
}

// A thread held to one processor (as taskset or a container would hold the
// process) counts one; the count follows the mask, not the machine.
TEST(UsableCores, FollowsTheAffinityMask) {
  EXPECT_GE(base::UsableCores(), 1);
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) first++;
  int inside = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) inside = base::UsableCores();
  }).join();
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(base::UsableCores(), CPU_COUNT(&mine));  // the test's own thread is untouched
}

}  // namespace
