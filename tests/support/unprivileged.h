// Runs a piece of a test as an unprivileged user. Under root, mode bits stop
// nothing, so a case about a read-only file or folder would pass without
// taking the path it tests; run in a child that dropped to "nobody", it
// does. Without root the test already runs unprivileged and the piece runs
// in a child all the same.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The user and group a root test hands its files to (chown) before
// RunUnprivileged; the test's own ids when not root.
struct Unprivileged {
  uid_t uid;
  gid_t gid;
};

inline Unprivileged UnprivilegedUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

// Runs `fn` in a forked child as the unprivileged user and returns what it
// returned (0 for success by convention), or -1 when the child could not
// drop its rights or did not end normally. `fn` must not use GoogleTest
// assertions: they would not reach the parent.
inline int RunUnprivileged(const std::function<int()>& fn);

// Starts `fn` in a forked child that runs as `uid` with the group `gid` and
// the supplementary groups `groups` (root only) and ends with its result;
// the caller waits for it (WaitRun). -1 when the fork failed.
inline pid_t StartAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
  if (uid != 0 && ::setuid(0) == 0) ::_exit(255);  // the drop did not hold
  ::_exit(fn() & 0xff);
}

// What the child of StartAs returned, or -1 when it could not take its ids
// or did not end normally.
inline int WaitRun(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// Runs `fn` as StartAs does and waits for its result (root only).
inline int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  return WaitRun(StartAs(uid, gid, groups, fn));
}

inline int RunUnprivileged(const std::function<int()>& fn) {
  if (::geteuid() != 0) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn() & 0xff);
    return WaitRun(pid);
  }
  const Unprivileged u = UnprivilegedUser();
  return RunAs(u.uid, u.gid, {}, fn);
}

// Hands a path to the unprivileged user (no change when not root).
inline bool GiveToUnprivileged(const std::string& path) {
  const Unprivileged u = UnprivilegedUser();
  if (::geteuid() != 0) return true;
  return ::lchown(path.c_str(), u.uid, u.gid) == 0;
}

// Sets or clears the immutable attribute (chattr +i / -i) of a file or
// folder: not even root may then change, rename or remove it, or change the
// entries of such a folder. With `flag` FS_APPEND_FL, the append-only one
// (chattr +a) instead: entries may be added to such a folder, none renamed
// or removed, and its mode stays. False when the file system or the rights
// do not allow it (the caller skips then).
inline bool SetImmutable(const std::string& path, bool on, int flag = FS_IMMUTABLE_FL) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Whether a folder made in `dir` takes the attribute `flag` (SetImmutable's)
// and gives it back: what a test that needs an immutable or append-only folder
// there asks before it starts, to skip whole where the file system or the
// rights do not allow it.
inline bool CanMakeImmutable(const std::string& dir, int flag = FS_IMMUTABLE_FL) {
  std::string probe = dir + "/.immutable-XXXXXX";
  if (!::mkdtemp(probe.data())) return false;
  const bool ok = SetImmutable(probe, true, flag) && SetImmutable(probe, false, flag);
  return ::rmdir(probe.c_str()) == 0 && ok;
}

}  // namespace testsupport
