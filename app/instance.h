// One running application per user and data folder.
//
// The first process takes an exclusive lock on a file of its own in the data
// folder (made ready by closeDataDir: a real folder of this user's that no
// one else may write in, so that no one else can make the lock's file first)
// before anything else touches the data folder, and at once listens on a
// Unix socket beside the lock, until the process ends. A later process
// finds the lock taken and asks the running one over the socket to show its
// window. The running one answers when its window is up ("ok": the later
// process ends), or tells it that it is ending ("bye": the later process
// waits for the lock and runs in its place).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/selfupdate/selfupdate.h"
#include "pkg/base/error.h"

namespace app {

// "запуск отменён: блокировка единственного экземпляра не взята".
extern const base::Error ErrNoLock;

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // How a start stands with the rule.
  struct Launch {
    std::unique_ptr<Instance> primary;  // this process holds the lock and listens
    bool shown = false;                 // the running instance has shown its window
  };
  // Takes the lock for the data folder and listens, or asks the process that
  // holds it to show its window: waits while that one starts, and takes its
  // place when it is ending. Only a listener of this user's counts as that
  // process. A lock file that cannot be opened or locked (a link, anything
  // but a regular file, or another user's file is never used), or one held
  // by a process that no listener of this user's answers for within a few
  // seconds (named when another user listens there), is ErrNoLock; a socket
  // that cannot listen is an error too (the lock is let go). A lock taken on
  // a file no longer at the lock's name is taken anew.
  // `step` (may be empty) is called with "asked" once the request is sent
  // and with "waiting" before the wait for an ending instance.
  static base::Error Start(const std::string& dataDir, const selfupdate::StepHook& step, Launch* out);

  // The application is up: `show` runs (on the listener's thread, or here
  // for the requests that came during the start) for every request, which
  // is then answered.
  void Ready(std::function<void()> show);
  // The application is ending: every request, waiting or later, is told so.
  void Leaving();

  // Gives the lock's file a new inode, locked before it takes the lock's
  // name (the one that was there stays locked until the end): a descriptor
  // of it another user kept from a time the data folder was open to them
  // then reaches a file no start locks (a start that takes the lock takes it
  // on the file at its name). The error: the file could not be made, locked
  // or put in place (nothing changed).
  base::Error RenewLock();

  // The names of the lock and the socket in the data folder.
  static constexpr const char* kLockName = "instance.lock";
  static constexpr const char* kSocketName = "instance.sock";
  // The lock and socket paths for a data folder.
  static std::string LockPath(const std::string& dataDir);
  static std::string SocketPath(const std::string& dataDir);

 private:
  enum class Phase { Starting, Up, Ending };

  Instance() = default;
  base::Error listen();
  void serve();

  int lockFd_ = -1;
  int renewedFrom_ = -1;  // the lock's file before RenewLock, still locked
  std::string lockPath_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::string socketPath_;
  std::thread thread_;

  std::mutex mu_;
  Phase phase_ = Phase::Starting;
  std::function<void()> show_;
  std::vector<int> waiting_;  // requests that came during the start
};

}  // namespace app
