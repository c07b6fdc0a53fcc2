/*
 * Turns the command line into LaunchFlags in one pass: each argument is matched against the known
 * prefixes, unknown ones are skipped, and a repeated flag keeps its last value.
 */
#include "app/launch.h"

#include <charconv>
#include <string_view>

namespace app {

LaunchFlags ParseLaunch(const std::vector<std::string>& args) {
  LaunchFlags f;
  for (const std::string& a : args) {
    std::string_view s = a;
    auto value = [&](std::string_view key, std::string* out) {
      if (!s.starts_with(key)) return false;
      *out = std::string(s.substr(key.size()));
      return true;
    };
    std::string pid;
    if (s == "--update-supervisor") {
      f.supervisor = true;
    } else if (value("--pid=", &pid)) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
      // The whole text must be a positive number: "412" gives 412, while "412x", "-5" and an empty
      // value give 0.
      f.pid = (ec == std::errc() && p == pid.data() + pid.size() && n > 0) ? n : 0;
    } else if (value("--from=", &f.from) || value("--to=", &f.to) || value("--updated-from=", &f.updatedFrom) ||
               value("--update-failed=", &f.updateFailed)) {
    }
  }
  return f;
}

}  // namespace app
