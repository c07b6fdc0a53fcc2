/*
 * Asks statvfs for a volume's free and total bytes; a failure is wrapped with the path and leaves
 * *out untouched.
 */
#include "pkg/diskspace/diskspace.h"

#include <errno.h>
#include <sys/statvfs.h>

#include "pkg/base/format.h"

namespace diskspace {
namespace {

// The system-specific part: statvfs on Linux.
base::Error usage(const std::string& path, Usage* out) {
  // c_str() ends at the first NUL for the system call, so "a\0b" would query "a".
  if (path.find('\0') != std::string::npos) return base::Errno(EINVAL);
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errno(errno);
  // Blocks are counted in f_frsize units; both factors are widened before multiplying.
  out->Free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  out->Total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
  return {};
}

}  // namespace

base::Error Of(const std::string& path, Usage* out) {
  Usage u;
  if (base::Error err = usage(path, &u)) return base::Errorf("diskspace: %s: %w", path, err);
  *out = u;
  return {};
}

}  // namespace diskspace
