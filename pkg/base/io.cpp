/*
 * Implements byte streams over memory and over file descriptors, plus helpers that work on any
 * Reader or Writer. The helpers loop over single Read calls and tell a normal end from a failure
 * by testing for ErrEOF. File owns its descriptor: -1 means closed, moving hands the descriptor
 * over, and the I/O methods return an EBADF error with the path once it is closed.
 */
#include "pkg/base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/files.h"

namespace base {

const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
const base::Error ErrClosedPipe = base::NewError("io: read/write on closed pipe");

base::Error ReadFull(Reader& r, char* buf, size_t len, size_t* n) {
  size_t got = 0;
  base::Error err;
  // A read that gives no bytes and no error is simply repeated; only a full buffer or an error
  // ends the loop.
  while (got < len) {
    size_t k = 0;
    err = r.Read(buf + got, len - got, &k);
    got += k;
    if (err) break;
  }
  *n = got;
  // A full buffer counts as success even if an error came with the last bytes. With len 8, an end
  // after 3 bytes gives ErrUnexpectedEOF, and after 0 bytes ErrEOF.
  if (got == len) return {};
  if (base::Is(err, ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
  return err;
}

base::Error CopyBuffer(Writer& w, Reader& r, char* buf, size_t bufLen, int64_t* n) {
  *n = 0;
  for (;;) {
    size_t k = 0;
    base::Error rerr = r.Read(buf, bufLen, &k);
    // Bytes are written before rerr is looked at, since the last ones may arrive together with
    // ErrEOF and would otherwise be lost.
    if (k > 0) {
      if (base::Error werr = w.Write(buf, k)) return werr;
      *n += static_cast<int64_t>(k);
    }
    if (rerr) {
      if (base::Is(rerr, ErrEOF)) return {};
      return rerr;
    }
  }
}

base::Error StringReader::Read(char* buf, size_t len, size_t* n) {
  if (pos_ >= s_.size()) {
    *n = 0;
    return ErrEOF;
  }
  size_t k = std::min(len, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  *n = k;
  return {};
}

base::Error LimitReader::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  if (left_ <= 0) return ErrEOF;
  // With 10 bytes left and a 4096-byte buffer, only 10 are requested, so r_ is not read past the
  // limit.
  if (static_cast<int64_t>(len) > left_) len = static_cast<size_t>(left_);
  base::Error err = r_.Read(buf, len, n);
  left_ -= static_cast<int64_t>(*n);
  return err;
}

// ---- File ---------------------------------------------------------------------

base::Error File::Open(const std::string& path, File* out) { return OpenFile(path, O_RDONLY, 0, out); }

base::Error File::OpenFile(const std::string& path, int flags, unsigned mode, File* out) {
  // open(2) stops at the first NUL, so such a path would open a different, shorter name.
  if (path.find('\0') != std::string::npos) return base::PathErr("open", path, EINVAL);
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathErr("open", path, errno);
  *out = FromFD(fd, path);
  return {};
}

File File::FromFD(int fd, std::string path) {
  File f;
  f.fd_ = fd;
  f.path_ = std::move(path);
  return f;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so just one of the two objects closes it.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

base::Error File::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  if (fd_ < 0) return base::PathErr("read", path_, EBADF);
  // A zero-length read(2) returns 0, which would be taken for the end of the file below.
  if (len == 0) return {};
  for (;;) {
    ssize_t k = ::read(fd_, buf, len);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", path_, errno);
    }
    if (k == 0) return ErrEOF;
    *n = static_cast<size_t>(k);
    return {};
  }
}

base::Error File::ReadAt(char* buf, size_t len, int64_t off, size_t* n) {
  *n = 0;
  if (fd_ < 0) return base::PathErr("read", path_, EBADF);
  if (off < 0) return base::PathErr("read", path_, EINVAL);
  size_t got = 0;
  while (got < len) {
    // pread leaves the file position alone, so ReadAt does not disturb Read. After 30 bytes from
    // offset 100 it continues at 130.
    ssize_t k = ::pread(fd_, buf + got, len - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (k < 0) {
      if (errno == EINTR) continue;
      *n = got;
      return base::PathErr("read", path_, errno);
    }
    if (k == 0) {
      *n = got;
      return ErrEOF;
    }
    got += static_cast<size_t>(k);
  }
  *n = got;
  return {};
}

base::Error File::Write(const char* data, size_t len) {
  if (fd_ < 0) return base::PathErr("write", path_, EBADF);
  if (int err = base::WriteAll(fd_, std::string_view(data, len))) return base::PathErr("write", path_, err);
  return {};
}

base::Error File::Sync() {
  if (fd_ < 0) return base::PathErr("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return base::PathErr("sync", path_, errno);
  return {};
}

base::Error File::Close() {
  if (fd_ < 0) return base::PathErr("close", path_, EBADF);
  int fd = fd_;
  // Cleared before closing, whatever the result, so neither a second Close nor the destructor
  // closes a number the system may have reused.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::PathErr("close", path_, errno);
  return {};
}

}  // namespace base
