/*
 * Chooses the system and processor names at compile time from the compiler's predefined macros, so
 * they describe the build target and not the machine found at run time, and puts both into the
 * user agent string.
 */
#include "pkg/base/target.h"

#include "pkg/base/format.h"

namespace base {

std::string_view TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string UserAgent(std::string_view version) {
  return Sprintf("TavrinDesktop/%s (%s; %s)", version, TargetOS(), TargetArch());
}

}  // namespace base
