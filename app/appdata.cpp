#include "app/appdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/instance.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

const base::Error ErrDataDirRefused = base::NewError("запуск отменён: папка данных не принадлежит пользователю");

namespace {

// The data folder's own folders and files (a log after its folder).
constexpr const char* kOwnEntries[] = {"logs",          "webview",         "media",        "scan",
                                       "settings.json", "package-folders.json", "library-move.json",
                                       "logs/app.log",  "logs/update.log", Instance::kLockName};

// What is wrong with `name` below the folder open as `at`, looked at without
// following a link: it is another user's, a file with a second name, or a
// folder of the user's that others may write in. Nothing for a missing entry
// or anything else of the user's own (a link or a wrong kind of entry the
// user made is refused where it is used).
base::Error stray(int at, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const bool own = st.st_uid == ::geteuid();
  if (S_ISLNK(st.st_mode))
    return own ? base::Error() : base::Errorf("%s: %w (владелец %d)", shown, base::ErrLinkRefused, st.st_uid);
  if (own && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)))
    return base::Errorf("%s: %w (права %s)", shown, base::ErrOpenToOthers, base::OctalMode(st.st_mode));
  if (own && !S_ISREG(st.st_mode)) return {};
  return base::OwnEntry(st, shown);
}

}  // namespace

base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out) {
  out->clear();
  // Through the folder's own descriptor, so that what is changed is what was looked at.
  int fd;
  struct stat st;
  if (base::Error e = base::OpenOwnFolder(dir, 0700, &fd, &st)) {
    if (base::Is(e, base::ErrLinkRefused) || base::Is(e, base::ErrNotOwn))
      return base::Errorf("%w: %w", ErrDataDirRefused, e);
    return base::Errorf("каталог журнала: %w", e);  // the log's folder is made in it
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return {};  // still open to others: whatever is set aside could come back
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
    out->push_back({shown, why, err});
  };
  for (const char* name : kOwnEntries) check(name);
  ::close(fd);
  return {};
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
