// An owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace base {

// Owns a descriptor (-1: none) and closes it when it goes, so that every way
// out of a function closes what it opened. It moves, never copies. Closing
// leaves errno as it was: the error of a call just made stays to be read.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      const int err = errno;
      ::close(fd_);
      errno = err;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace base
