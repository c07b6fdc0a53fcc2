// The core's desktop functions: showing a folder, the local volumes and the
// test for a "tg" link handler.
#include "app/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/service.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "platform/fs/fs.h"

namespace app {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as octal escapes.
std::string unoctal(std::string_view s) {
  // Digits stop at 7, so a backslash followed by an 8 or 9 is left as plain text.
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string o;
  for (size_t i = 0; i < s.size(); i++) {
    // The bound keeps the three digits inside the view; a backslash too near the end is copied as
    // it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      o.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    o.push_back(s[i]);
  }
  return o;
}

// Splits at runs of blanks, so no field is empty. The fields are views into `line` and must not
// outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// Compares whole items between commas, so "ro" is not found in "errors=remount-ro".
bool hasOption(std::string_view opts, std::string_view want) {
  size_t i = 0;
  while (i <= opts.size()) {
    size_t j = opts.find(',', i);
    if (j == std::string_view::npos) j = opts.size();
    if (opts.substr(i, j - i) == want) return true;
    // After the last item this is size + 1, which ends the loop: "rw,noatime" goes 0, 3, 11.
    i = j + 1;
  }
  return false;
}

// An unset variable and an empty one both take the fallback. Empty parts are dropped, so "/a::/b"
// gives two folders.
std::vector<std::string> splitList(const char* v, const char* fallback) {
  std::string s = (v && *v) ? v : fallback;
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ':'))
    if (!part.empty()) out.push_back(part);
  return out;
}

// True when the file has, in one of the sections, a non-empty value for key.
bool listsHandler(const std::string& path, const std::vector<std::string>& sections, const std::string& key) {
  std::string text;
  // A file that cannot be read counts as one with no handler, and the caller goes on to the next.
  if (base::ReadFile(path, &text)) return false;
  std::stringstream ss(text);
  std::string line;
  bool inSection = false;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // The whole line is compared, brackets included. Any other header ends the section.
      inSection = std::find(sections.begin(), sections.end(), line) != sections.end();
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(eq + 1);
    // Only whether something is left matters: "a.desktop;" still names a handler, while ";"
    // becomes empty and the search goes on.
    std::erase_if(v, [](char c) { return c == ' ' || c == '\t' || c == ';'; });
    if (!v.empty()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> localVolumes(std::string_view mountinfo,
                                      const std::function<bool(const std::string&)>& writable) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < mountinfo.size()) {
    size_t j = mountinfo.find('\n', i);
    if (j == std::string_view::npos) j = mountinfo.size();
    std::vector<std::string_view> f = fields(mountinfo.substr(i, j - i));
    // Moved on before the checks below, so that a skipped line cannot stall the loop.
    i = j + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // Guards the indexing below: f[5] needs six fields, and the source is two past the dash. The
    // dash is searched for because the optional fields vary in number. In "36 35 98:0 / /mnt rw -
    // ext4 /dev/sda1 rw" it is f[6], so the source is f[8].
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
    std::string_view root = f[3], options = f[5], source = *(dash + 2);
    if (root != "/" || !source.starts_with("/dev/") || hasOption(options, "ro")) continue;
    // Decoded only after the split, since a decoded blank would have cut the field in two, and
    // before `writable`, which needs the real name.
    std::string point = unoctal(f[4]);
    if (!writable(point)) continue;
    out.push_back(point);
  }
  // unique drops only neighbours that are equal, so the sort must come first; one point can appear
  // on several lines.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool tgHandlerRegistered() {
  const std::string key = "x-scheme-handler/tg";
  const char* home = std::getenv("HOME");
  const std::string homeDir = home ? home : "";
  std::vector<std::string> configDirs;
  // An empty variable counts as unset. Without HOME as well, only the system's folders are
  // searched.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    configDirs.push_back(c);
  else if (!homeDir.empty())
    configDirs.push_back(homeDir + "/.config");
  for (auto& d : splitList(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) configDirs.push_back(d);
  std::vector<std::string> dataDirs;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d)
    dataDirs.push_back(d);
  else if (!homeDir.empty())
    dataDirs.push_back(homeDir + "/.local/share");
  for (auto& d : splitList(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) dataDirs.push_back(d);

  const std::vector<std::string> assoc = {"[Default Applications]", "[Added Associations]"};
  for (const auto& d : configDirs)
    if (listsHandler(d + "/mimeapps.list", assoc, key)) return true;
  for (const auto& d : dataDirs) {
    if (listsHandler(d + "/applications/mimeapps.list", assoc, key)) return true;
    if (listsHandler(d + "/applications/mimeinfo.cache", {"[MIME Cache]"}, key)) return true;
  }
  return false;
}

std::string fileURI(const std::string& absolute) {
  return "file://" + base::PercentEncode(absolute, "/");
}

std::string findProgram(const std::string& name) {
  for (const auto& d : splitList(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin")) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::vector<std::string> AppService::fixedDrives() {
  std::string text;
  // Without the mount table the list is empty, and the caller gets no error.
  if (base::ReadFile("/proc/self/mountinfo", &text)) return {};
  return localVolumes(text, [](const std::string& p) { return ::access(p.c_str(), W_OK) == 0; });
}

bool AppService::telegramInstalled() { return tgHandlerRegistered(); }

base::Error AppService::openFolder(const std::string& path) {
  // A std::string can hold a null character, but system calls stop at it and would see a shorter,
  // different path.
  if (path.find('\0') != std::string::npos)
    return base::Errorf("путь папки: %w", base::NewError("в пути есть нулевой символ"));
  std::error_code ec;
  // Resolved against this process's current folder, because the opener is started in "/".
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Errorf("путь папки: %w", base::NewError(ec.message()));
  // The folder goes to the desktop's opener as a file address, so that no
  // path can read as an option of the opener.
  const std::string uri = fileURI(abs.lexically_normal().string());
  for (const char* opener : {"xdg-open", "gio"}) {
    std::string program = findProgram(opener);
    if (program.empty()) continue;
    std::vector<std::string> args;
    // gio takes its action as the first argument; xdg-open takes just the address.
    if (std::string_view(opener) == "gio") args.push_back("open");
    args.push_back(uri);
    // The first opener found decides the result: if it fails to start, its error is returned and
    // the next is not tried.
    return platform::fs::StartProgram(program, args, "/");
  }
  return base::NewError("не найдена программа, открывающая папки (xdg-open, gio)");
}

}  // namespace app
