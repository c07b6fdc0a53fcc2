#include "app/appdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

namespace {

// The data folder's own folders and files (a log after its folder).
constexpr const char* kOwnEntries[] = {"logs",          "webview",         "media",        "scan",
                                       "settings.json", "package-folders.json", "library-move.json",
                                       "logs/app.log",  "logs/update.log"};

// What is wrong with `name` below the folder open as `at`, looked at without
// following a link: it is another user's, or a file with a second name.
// Nothing for a missing entry or anything else of the user's own (a link or
// a wrong kind of entry the user made is refused where it is used).
base::Error stray(int at, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const bool own = st.st_uid == ::geteuid();
  if (S_ISLNK(st.st_mode))
    return own ? base::Error() : base::Errorf("%s: %w (владелец %d)", shown, base::ErrLinkRefused, st.st_uid);
  if (own && !S_ISREG(st.st_mode)) return {};
  return base::OwnEntry(st, shown);
}

}  // namespace

std::vector<SetAside> closeDataDir(const std::string& dir) {
  std::vector<SetAside> out;
  // Through the folder's own descriptor, so that what is changed is what was looked at.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return out;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return out;  // still open to others: whatever is set aside could come back
  }
  auto check = [&](const std::string& name) {
    const std::string shown = base::JoinPath(dir, name);
    base::Error why = stray(fd, name, shown);
    if (!why) return;
    const std::string bad = name + ".bad";
    // An older one there (of either kind) gives way.
    std::error_code ec;
    std::filesystem::remove_all(base::JoinPath(dir, bad), ec);
    base::Error err;
    if (::renameat(fd, name.c_str(), fd, bad.c_str()) != 0) err = base::PathErr("rename", shown, errno);
    out.push_back({shown, why, err});
  };
  for (const char* name : kOwnEntries) check(name);
  ::close(fd);
  return out;
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
