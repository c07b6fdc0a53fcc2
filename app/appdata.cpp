#include "app/appdata.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include "app/instance.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

const base::Error ErrDataDirRefused = base::NewError("запуск отменён: папка данных не принадлежит пользователю");
const base::Error ErrDataDirParent = base::NewError("папку данных может подменить другой пользователь");
const base::Error ErrNotLookedThrough = base::NewError("не просмотрена до конца");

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

// Whether users other than this one may add, rename or remove entries in
// the folder: others at all, or a group that is not the user's own. The
// sticky bit leaves each entry to its owner.
bool othersMayRename(const struct stat& st) {
  if (st.st_mode & S_ISVTX) return false;
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
}

// What lets another user swap the entries of the folder `shown` (a folder the
// way to the data folder passes through): it is theirs, or they may rename
// in it.
base::Error swappable(const struct stat& st, const std::string& shown) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return base::Errorf("%w: папка %s принадлежит другому пользователю (владелец %d)", ErrDataDirParent, shown,
                        st.st_uid);
  if (!othersMayRename(st)) return {};
  if (st.st_mode & S_IWOTH)
    return base::Errorf("%w: папка %s открыта для записи другим пользователям без бита sticky (права %s)",
                        ErrDataDirParent, shown, base::OctalMode(st.st_mode));
  return base::Errorf("%w: папка %s открыта для записи группе %d, не своей группе пользователя, без бита sticky (права %s)",
                      ErrDataDirParent, shown, st.st_gid, base::OctalMode(st.st_mode));
}

// Checks each folder the way to `dir` passes through, by descriptor from
// "/", so that what is judged is what the path leads through: the folders
// above it and, for a link on the way, the link itself (its owner) and the
// folders its target leads through. The data folder itself is not judged
// here (openDataDir does). The walk ends quietly where the path cannot be
// followed (a missing folder is made by this user; anything else fails the
// open of the data folder with its own error).
base::Error checkWayTo(const std::string& dir) {
  std::deque<std::string> parts;
  auto push = [&parts](std::string_view path) {
    std::deque<std::string> more;
    for (size_t at = 0; at <= path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(at, end - at);
      if (!part.empty() && part != ".") more.emplace_back(part);
      at = end + 1;
    }
    parts.insert(parts.begin(), more.begin(), more.end());
  };
  push(dir);
  if (parts.empty()) return {};
  parts.pop_back();  // the data folder itself

  int cur = -1;
  std::string shown;
  // Goes on in the folder open as `next` (a failed open ends the walk).
  auto enter = [&](int next, std::string name) -> base::Error {
    if (cur >= 0) ::close(cur);
    cur = next;
    shown = std::move(name);
    struct stat st;
    if (cur >= 0 && ::fstat(cur, &st) != 0) {
      ::close(cur);
      cur = -1;
    }
    return cur >= 0 ? swappable(st, shown) : base::Error();
  };
  auto openRoot = [&]() { return enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/"); };
  base::Error why = openRoot();
  int links = 0;
  while (!why && cur >= 0 && !parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == "..") {
      why = enter(::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), base::DirName(shown));
      continue;
    }
    const std::string path = base::JoinPath(shown, part);
    struct stat st;
    if (::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = base::Errorf("%w: ссылка %s принадлежит другому пользователю (владелец %d)", ErrDataDirParent, path,
                           st.st_uid);
        break;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(cur, part.c_str(), target, sizeof target);
      // As the system's own lookup: past 40 links it is ELOOP.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > 40) break;
      const std::string_view to(target, static_cast<size_t>(n));
      push(to);
      if (to.front() == '/') why = openRoot();
      continue;
    }
    if (!S_ISDIR(st.st_mode)) break;
    why = enter(::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
  }
  if (cur >= 0) ::close(cur);
  return why;
}

// What another user could have put below the web view's profile (the folder
// open as `dir`, named `shown`; taken over and closed here): an entry of
// theirs, a folder they may write in, or a link (the web view makes none,
// and it follows them wherever they lead). `depth` is the level of `dir`'s
// entries, `left` how many more entries may be looked at.
base::Error looseBelow(int dir, const std::string& shown, int depth, int* left) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    const int err = errno;
    ::close(dir);
    return base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, err));
  }
  base::Error why;
  while (!why) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err != 0) why = base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("read", shown, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = base::JoinPath(shown, name);
    if (--*left < 0) {
      why = base::Errorf("%s: %w (больше %d записей)", path, ErrNotLookedThrough, kMaxProfileEntries);
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("stat", path, err));
      continue;  // gone meanwhile
    }
    if (st.st_uid != ::geteuid()) {
      why = base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, st.st_uid);
    } else if (S_ISLNK(st.st_mode)) {
      why = base::Errorf("%s: %w", path, base::ErrLinkRefused);
    } else if (S_ISDIR(st.st_mode)) {
      if (othersMayRename(st)) {
        why = base::Errorf("%s: %w (права %s)", path, base::ErrOpenToOthers, base::OctalMode(st.st_mode));
      } else if (depth >= kMaxProfileDepth) {
        why = base::Errorf("%s: %w (глубже %d уровней)", path, ErrNotLookedThrough, kMaxProfileDepth);
      } else {
        const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int err = errno;
        if (sub < 0)
          why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, err));
        else
          why = looseBelow(sub, path, depth + 1, left);
      }
    }
  }
  ::closedir(d);
  return why;
}

}  // namespace

base::Error openDataDir(const std::string& dir, int* fd, struct stat* st) {
  *fd = -1;
  if (base::Error why = checkWayTo(dir)) return base::Errorf("%w: %s: %w", ErrDataDirRefused, dir, why);
  if (base::Error e = base::OpenOwnFolder(dir, 0700, fd, st)) {
    if (base::Is(e, base::ErrLinkRefused) || base::Is(e, base::ErrNotOwn))
      return base::Errorf("%w: %w", ErrDataDirRefused, e);
    return e;
  }
  return {};
}

base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out) {
  out->clear();
  // Through the folder's own descriptor, so that what is changed is what was looked at.
  int fd;
  struct stat st;
  if (base::Error e = openDataDir(dir, &fd, &st)) {
    if (base::Is(e, ErrDataDirRefused)) return e;
    return base::Errorf("каталог журнала: %w", e);  // the log's folder is made in it
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return {};  // still open to others: whatever is set aside could come back
  }
  auto setAside = [&](const std::string& name, const std::string& shown, const base::Error& why) {
    const std::string bad = name + ".bad";
    // An older one there (of either kind) gives way.
    std::error_code ec;
    std::filesystem::remove_all(base::JoinPath(dir, bad), ec);
    base::Error err;
    if (::renameat(fd, name.c_str(), fd, bad.c_str()) != 0) err = base::PathErr("rename", shown, errno);
    out->push_back({shown, why, err});
  };
  for (const char* name : kOwnEntries) {
    const std::string shown = base::JoinPath(dir, name);
    if (base::Error why = stray(fd, name, shown)) setAside(name, shown, why);
  }
  // The web view's profile as it stands now (unless just set aside): a real
  // folder of the user's, which it follows everything below.
  const std::string profileShown = base::JoinPath(dir, "webview");
  bool setAsideAlready = false;
  for (const SetAside& a : *out) setAsideAlready = setAsideAlready || a.path == profileShown;
  const int profile =
      setAsideAlready ? -1 : ::openat(fd, "webview", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat pst;
  if (profile >= 0 && ::fstat(profile, &pst) == 0 && pst.st_uid == ::geteuid()) {
    int left = kMaxProfileEntries;
    if (base::Error why = looseBelow(profile, profileShown, 1, &left)) setAside("webview", profileShown, why);
  } else if (profile >= 0) {
    ::close(profile);
  }
  ::close(fd);
  return {};
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
