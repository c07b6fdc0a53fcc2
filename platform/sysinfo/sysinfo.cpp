/*
 * Reads the host name and a readable system name from the running machine. SystemName tries the
 * os-release files in order, lets OSReleaseName parse each text, and falls back to uname when
 * neither yields a name. The parser itself touches no files, so it can be run on plain text.
 */
#include "platform/sysinfo/sysinfo.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/files.h"
#include "pkg/base/unicode.h"

namespace platform::sysinfo {

base::Error HostName(std::string* out) {
  // Zeroed and one byte longer than the size passed on, so the text always ends in a zero byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return base::Errno(errno);
  std::string h(buf);
  // An empty name counts as a failure, and *out is left untouched on either error.
  if (h.empty()) return base::NewError("имя компьютера не задано");
  *out = std::move(h);
  return {};
}

namespace {

// One value of an os-release line: unquoted, or in single or double quotes
// (where a backslash escapes the next character).
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps what follows, so \" becomes ". A backslash at the very end
      // stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string OSReleaseName(std::string_view text) {
  std::string pretty, name, version;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Trimmed before unquoting so that the quotes stand at the ends, and again after it for blanks
    // inside them.
    std::string val = trim(unquote(trim(std::string_view(line).substr(eq + 1))));
    // A key given twice keeps its last value.
    if (key == "PRETTY_NAME") pretty = val;
    else if (key == "NAME") name = val;
    else if (key == "VERSION_ID") version = val;
  }
  if (!pretty.empty()) return pretty;
  if (name.empty()) return {};
  return version.empty() ? name : name + " " + version;
}

std::string SystemName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string text;
    // A file that cannot be read, or that names no system, passes the turn to the next source.
    if (base::ReadFile(path, &text)) continue;
    std::string n = OSReleaseName(text);
    if (!n.empty()) return n;
  }
  struct utsname u {};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Linux";
}

}  // namespace platform::sysinfo
