// One running application per user and data folder.
//
// The first process takes an exclusive lock on a file of its own (in
// $XDG_RUNTIME_DIR, else beside the data folder; never a file of the data
// folder itself) before anything touches the data folder, and listens on a
// Unix socket beside the lock. A later process finds the lock taken, asks the
// running one over the socket to show its window and ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/error.h"

namespace app {

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes the lock for the data folder. *first is false when another
  // process holds it (*out is then empty).
  static base::Error Acquire(const std::string& dataDir, std::unique_ptr<Instance>* out, bool* first);
  // Asks the process that holds the lock to show its window; waits for its
  // answer (at most a few seconds).
  static base::Error AskToShow(const std::string& dataDir);

  // Listens for such requests; `show` runs on the listener's thread for
  // each request from a process of this user.
  base::Error Listen(std::function<void()> show);

  // The lock and socket paths for a data folder.
  static std::string LockPath(const std::string& dataDir);
  static std::string SocketPath(const std::string& dataDir);

 private:
  Instance() = default;
  void serve();

  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::string socketPath_;
  std::function<void()> show_;
  std::thread thread_;
};

}  // namespace app
