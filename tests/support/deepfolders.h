// Folders nested deeper than a path can name (PATH_MAX), and the descriptors
// a walk of them holds: a walk that keeps one folder open per level runs the
// process out of descriptors, and one that recurses per level out of stack.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// The open descriptors of this process, or -1 when none is left to look.
inline int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent* de = ::readdir(d))
    if (de->d_name[0] != '.') n++;
  ::closedir(d);
  return n - 1;  // the listing's own
}

// Makes a chain of `levels` folders "d" below the folder `root`, `root` and
// every folder of the chain but the deepest holding a file "f" of one byte.
// Each step goes below the descriptor of the folder above, since the deepest
// paths are far longer than a path may be. False when a step fails.
inline bool MakeChain(const std::string& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; i++) {
    const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = f >= 0 && ::write(f, "f", 1) == 1;
    if (f >= 0) ::close(f);
    ok = ok && ::mkdirat(fd, "d", 0755) == 0;
    const int next = ok ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The chain MakeChain made below `root` is there whole: `levels` folders
// "d", `root` and each of them but the deepest holding the file "f" of one
// byte, the deepest nothing. Walked by descriptor, as it was made.
inline bool ChainWhole(const std::string& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; i++) {
    char c[2] = {0, 0};
    const int f = ::openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = f >= 0 && ::read(f, c, 2) == 1 && c[0] == 'f';
    if (f >= 0) ::close(f);
    const int next = ok ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  // The deepest folder is empty.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  int names = 0;
  while (const dirent* de = ::readdir(d))
    if (std::string(de->d_name) != "." && std::string(de->d_name) != "..") names++;
  ::closedir(d);
  return names == 0;
}

// Holds the process, for its lifetime, to the descriptors open when it was
// made and `headroom` more (the soft limit; the old one comes back after):
// code that keeps a descriptor per level of a deep folder fails at once,
// whatever the limit the tests run with, and what the code under test leaves
// free is what any other open in the process has meanwhile.
class DescriptorHeadroom {
 public:
  explicit DescriptorHeadroom(int headroom) {
    const int open = OpenDescriptors();
    if (open < 0 || ::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    // New descriptors take the lowest free numbers: below a limit of the
    // open ones and `headroom` more, at least `headroom` are free.
    const rlim_t want = static_cast<rlim_t>(open + headroom);
    if (want < low.rlim_cur) low.rlim_cur = want;
    set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorHeadroom() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorHeadroom(const DescriptorHeadroom&) = delete;
  DescriptorHeadroom& operator=(const DescriptorHeadroom&) = delete;

  // Whether the limit is in force.
  bool ok() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

}  // namespace testsupport
