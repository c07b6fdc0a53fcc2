// Mounts that only one piece of a test sees. A mount made in the test's own
// mount namespace would stay visible to the whole machine (and stay behind
// when the test dies); one made on a thread that has a namespace of its own,
// with every mount in it private, reaches no other thread or process and goes
// with the thread.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/files.h"

namespace testsupport {

// Runs `fn` on a thread of its own in a private mount namespace and waits for
// it. Answers "" when `fn` ran, else why no such namespace could be had
// (unshare is refused without CAP_SYS_ADMIN, and in some containers), for the
// caller to skip with. GoogleTest's EXPECT_ work in `fn`; an ASSERT_ ends
// `fn` only.
inline std::string InPrivateMounts(const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    // The namespace is the calling thread's: the other threads of the
    // process keep theirs.
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return why;
}

// Why no private mount namespace can be had here ("" when one can): what a
// test that needs one asks before it starts, to skip whole with.
inline std::string WhyNoPrivateMounts() {
  return InPrivateMounts([] {});
}

// Mounts at `at` a bind mount of the folder or file `from`, or a small tmpfs when
// `from` is empty; 0 or the errno.
inline int MountOver(const std::string& at, const std::string& from) {
  const int r = from.empty() ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")
                             : ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
  return r == 0 ? 0 : errno;
}

// Withholds the system's ways in `ways` (base::SystemWay) while it lives,
// standing for a kernel or a filter without them.
class WithheldWays {
 public:
  explicit WithheldWays(unsigned ways) : before_(base::WithholdSystemWays(ways)) {}
  ~WithheldWays() { base::WithholdSystemWays(before_); }
  WithheldWays(const WithheldWays&) = delete;
  WithheldWays& operator=(const WithheldWays&) = delete;

 private:
  unsigned before_;
};

// The ways a folder's mount is told, each case with those before it
// withheld: a walk that stays on its file system does so in each.
struct MountWayCase {
  const char* name;
  unsigned withheld;
};
inline constexpr MountWayCase kMountWayCases[] = {
    {"statx's mount id", 0},
    {"the file handle: statx without the mount id", base::kWayStatxMount},
    {"the file handle: no statx", base::kWayStatx},
    {"fdinfo: statx without the mount id, no file handle", base::kWayStatxMount | base::kWayFileHandle},
    {"fdinfo: no statx, no file handle", base::kWayStatx | base::kWayFileHandle},
};

}  // namespace testsupport
