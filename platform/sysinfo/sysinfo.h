// What this machine tells about itself: its host name and the name of its
// operating system, as the device name of a sign-in shows them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace platform::sysinfo {

// The machine's host name; an error when the system reports none.
base::Error HostName(std::string* out);

// The operating system's name with its version, e.g. "Debian GNU/Linux 12
// (bookworm)": from /etc/os-release (or /usr/lib/os-release), else the
// kernel's name and release from uname.
std::string SystemName();

// The system name that an os-release text gives: PRETTY_NAME, else NAME and
// VERSION_ID; empty when it names neither.
std::string OSReleaseName(std::string_view text);

}  // namespace platform::sysinfo
