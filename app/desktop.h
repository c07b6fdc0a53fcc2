// The small desktop functions of the core, in forms the tests can drive.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The mount points of /proc/self/mountinfo text that are local volumes a
// user can keep files on: a file system on a block device ("/dev/..."),
// mounted whole (not a bind mount of a subfolder), read-write, and writable
// for this user (`writable`). Sorted, without repeats.
std::vector<std::string> localVolumes(std::string_view mountinfo,
                                      const std::function<bool(const std::string&)>& writable);

// Whether a desktop handler is registered for "tg" links: a non-empty entry
// for "x-scheme-handler/tg" in the user's or the system's mimeapps.list
// (default or added associations) or in a mimeinfo.cache of the desktop's
// application folders. The folders come from the XDG variables.
bool tgHandlerRegistered();

// "file://" and the absolute path, percent-escaped.
std::string fileURI(const std::string& absolute);

// The first executable of that name on $PATH, or "".
std::string findProgram(const std::string& name);

}  // namespace app
