/*
 * Wraps a handler so that it runs only for requests matching the window id that SetMainWindow
 * stored in atomics.
 */
#include "app/internal/guard/guard.h"

#include <string>

namespace guard {

void Guard::SetMainWindow(uint64_t id) {
  mainID_.store(id, std::memory_order_release);
  ready_.store(true, std::memory_order_release);
}

bool Guard::Allowed(const platform::shell::Request& r) const {
  if (!ready_.load(std::memory_order_acquire)) return false;
  if (!r.Has(platform::shell::kWindowHeader)) return false;
  // Compared as text: for id 7, "7" matches and "07" does not.
  if (r.Get(platform::shell::kWindowHeader) != std::to_string(mainID_.load(std::memory_order_acquire))) return false;
  // Only these two values refuse; "same-origin" and "none" pass.
  const std::string site = r.Get("Sec-Fetch-Site");
  return site != "same-site" && site != "cross-site";
}

platform::shell::Handler Guard::Middleware(platform::shell::Handler next) const {
  // Captures a bare `this`, so the guard must outlive the returned handler.
  return [this, next = std::move(next)](const platform::shell::Request& r) {
    if (!Allowed(r)) return platform::shell::Response::Text(403, "forbidden");
    return next(r);
  };
}

std::unique_ptr<Guard> New() { return std::make_unique<Guard>(); }

}  // namespace guard
