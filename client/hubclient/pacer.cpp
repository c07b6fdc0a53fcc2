/*
 * Refills a token count lazily from elapsed clock time under the mutex, and sleeps outside it so
 * that one waiter does not hold up another.
 */
#include "client/hubclient/pacer.h"

#include <algorithm>
#include <chrono>

namespace hubclient {

pacer::pacer(base::Clock& clock, double rate, double burst)
    : clock_(clock), tokens_(burst), last_(clock.Mono()), rate_(rate), burst_(burst) {}

base::Error pacer::wait(const base::Context& ctx) {
  for (;;) {
    base::Duration need;
    {
      std::lock_guard<std::mutex> l(mu_);
      base::MonoTime now = clock_.Mono();
      double elapsed = std::chrono::duration<double>(now - last_).count();
      if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return {};
      }
      // With no token left at 4 per second, this is 1 / 4 s = 250 ms.
      need = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
      // A tiny shortfall can truncate to zero; one tick still lets time pass.
      if (need <= base::Duration::zero()) need = base::Duration(1);
    }
    if (base::Error e = clock_.Sleep(ctx, need)) return e;
    if (ctx.Done()) return ctx.Err();
  }
}

}  // namespace hubclient
