// The process-wide pacing of hub requests: a token bucket shared by every
// request of one Client (a burst of 3, then 4 per second on average).
#pragma once

#include <mutex>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace hubclient {

class pacer {
 public:
  // Full (burst tokens) at the clock's current time.
  pacer(base::Clock& clock, double rate = 4, double burst = 3);

  // Takes one token, waiting as long as needed; fails with the context's
  // error when the context ends first (nothing is taken then). Waiters that
  // wake together compete again; there is no queue.
  base::Error wait(const base::Context& ctx);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  double tokens_;
  base::MonoTime last_;
  double rate_;
  double burst_;
};

}  // namespace hubclient
