/*
 * Counts a job's progress, remembers under a lock which nodes serve it now or did lately, and
 * paces downloads by pushing forward one shared time that callers sleep towards.
 */
#include "client/games/progress.h"

#include <algorithm>

namespace games {

tracker::tracker(base::Clock& clock) : clock_(clock) {}

void tracker::enter(Phase phase, int64_t total, int64_t byteTotal) {
  phase_.store(phase);
  files.store(0);
  filesTotal.store(total);
  bytes.store(0);
  bytesTotal.store(byteTotal);
}

void tracker::begin(const std::string& node) {
  std::lock_guard<std::mutex> l(mu_);
  ++active_[node];
}

void tracker::end(const std::string& node) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = active_.find(node);
  // Downloads are counted per node, so a node with two running stays active after the first ends.
  if (it != active_.end() && --it->second < 1) active_.erase(it);
  left_[node] = clock_.Mono();
}

std::vector<std::string> tracker::serving(base::Duration window) {
  std::lock_guard<std::mutex> l(mu_);
  const base::MonoTime now = clock_.Mono();
  std::vector<std::string> out;
  for (const auto& [name, n] : active_) out.push_back(name);
  for (const auto& [name, at] : left_)
    if (!active_.count(name) && now - at <= window) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

limiter::limiter(base::Clock& clock) : clock_(clock) {}

base::Error limiter::wait(const base::Context& ctx, int64_t n) {
  const int64_t rate = rate_.load();
  if (rate < 1 || n < 1) return {};
  base::Duration delay;
  {
    std::lock_guard<std::mutex> l(mu_);
    const base::MonoTime now = clock_.Mono();
    // Idle time earns no credit for a later burst.
    if (next_ < now) next_ = now;
    // In nanoseconds: 256 KiB at 64 KiB/s adds 4 s.
    next_ += base::Duration(static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(rate) * 1e9));
    delay = next_ - now;
  }
  if (delay <= base::Duration::zero()) return {};
  // The cap shortens the sleep only; next_ keeps the whole debt for later callers.
  return clock_.Sleep(ctx, std::min(delay, kMaxSleep));
}

}  // namespace games
