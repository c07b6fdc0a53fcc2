// Progress of one running job and the library's download speed limiter.
//
// The tracker's counters are written by the job runner and the download
// workers and read by the engine every 500 ms; the node maps are under the
// tracker's own lock. The limiter is shared by every download worker of every
// run while the library is open; its lock covers the bookkeeping only, never
// the sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/jsonx/record.h"

namespace games {

// The phase a running job is in, by the texts the page knows. A job that has
// not run yet (or is no longer running) is in none: "" on the page.
enum class Phase { None, Preparing, Checking, Copying, Downloading, Installing };
JSONX_ENUM(Phase, {Phase::None, ""}, {Phase::Preparing, "preparing"}, {Phase::Checking, "checking"},
           {Phase::Copying, "copying"}, {Phase::Downloading, "downloading"},
           {Phase::Installing, "installing"});

// What the page is told about a run beside its progress: the client folder
// the player chose could not be opened, so nothing is taken from it and
// everything is downloaded.
enum class JobWarning { None, SourceUnreadable };
JSONX_ENUM(JobWarning, {JobWarning::None, ""}, {JobWarning::SourceUnreadable, "source_unreadable"});

class tracker {
 public:
  explicit tracker(base::Clock& clock = base::SystemClock());

  // Starts a phase: its counters restart at 0 with the given totals;
  // network and reused keep counting across phases.
  void enter(Phase phase, int64_t filesTotal, int64_t bytesTotal);
  Phase phase() const { return phase_.load(); }

  // A download from the node starts or ends.
  void begin(const std::string& node);
  void end(const std::string& node);
  // Nodes serving a download now, then those whose last download ended no
  // more than `window` ago; sorted.
  std::vector<std::string> serving(base::Duration window);

  std::atomic<int64_t> files{0};
  std::atomic<int64_t> filesTotal{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> bytesTotal{0};
  std::atomic<int64_t> network{0};  // bytes received from nodes in this run
  std::atomic<int64_t> reused{0};   // bytes taken from the user's client folder
  std::atomic<JobWarning> warning{JobWarning::None};

 private:
  base::Clock& clock_;
  std::atomic<Phase> phase_{Phase::Preparing};
  std::mutex mu_;
  std::map<std::string, int64_t> active_;
  std::map<std::string, base::MonoTime> left_;
};

class limiter {
 public:
  // A single wait never sleeps longer than this.
  static constexpr base::Duration kMaxSleep = std::chrono::seconds(3);

  explicit limiter(base::Clock& clock = base::SystemClock());

  // Bytes per second; 0 or less means no limit.
  void setRate(int64_t bytesPerSecond) { rate_.store(bytesPerSecond); }
  int64_t rate() const { return rate_.load(); }

  // Pays for n bytes: sleeps as long as needed to keep every caller together
  // under the rate, at most kMaxSleep. Returns the context's error when it
  // ends during the sleep.
  base::Error wait(const base::Context& ctx, int64_t n);

 private:
  base::Clock& clock_;
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;
  base::MonoTime next_{};  // until when the bytes let through so far are paid for
};

}  // namespace games
