// The request guard of the page's asset server: only the main window's own
// web view may load the page and reach the routes behind it.
//
// The shell adds to every asset request the id of the window whose view made
// it (shell::kWindowHeader, a header a page cannot set itself). A request
// passes when that id is the main window's and the fetch metadata does not
// name another site; every other request gets 403 "forbidden".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/shell/shell.h"

namespace guard {

class Guard {
 public:
  // Stores the id, then marks the guard ready, so that a request that sees
  // it ready also sees the id.
  void SetMainWindow(uint64_t id);
  bool Allowed(const platform::shell::Request& r) const;
  platform::shell::Handler Middleware(platform::shell::Handler next) const;

 private:
  std::atomic<uint64_t> mainID_{0};
  std::atomic<bool> ready_{false};
};

// A guard that refuses every request until SetMainWindow.
std::unique_ptr<Guard> New();

}  // namespace guard
