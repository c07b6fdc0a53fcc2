#include "app/appdata.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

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

// What the look below the web view's profile found and did.
struct ProfileLook {
  std::string top;                                        // the profile's path, for the texts
  std::vector<std::pair<std::string, base::Error>> found; // below the top, to be set aside, and why
  std::vector<std::string>* narrowed;                     // folders closed to others in place
  bool cacheSeen = false;                                 // the network cache is there, to be looked at last
  bool inCache = false;                                   // the look is in the network cache
  int left = kMaxProfileEntries;                          // entries of the network cache still to look at
};

// Narrows a folder of the user's that others may write in (open as `fd`,
// its status `st`, shown as `shown`) to no group or other write.
base::Error narrowOpen(int fd, const struct stat& st, const std::string& shown, ProfileLook* look) {
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
    return base::Errorf("%s: %w (права %s): %w", shown, base::ErrOpenToOthers, base::OctalMode(st.st_mode),
                        base::PathErr("chmod", shown, errno));
  look->narrowed->push_back(shown);
  return {};
}

// Looks through the folder open as `dir` (taken over and closed here),
// `rel` below the profile ("" the top), its entries at level `depth`: what
// another user could have put there (an entry of theirs, a link: the web
// view makes none, and follows them wherever they lead) and what cannot be
// looked through go to look->found, narrowly, and the look goes on around
// them. In the network cache the first such thing ends the look instead and
// is returned: the cache is set aside whole.
base::Error looseBelow(int dir, const std::string& rel, int depth, ProfileLook* look) {
  const std::string shown = rel.empty() ? look->top : base::JoinPath(look->top, rel);
  // What is wrong with `at` (below the profile): noted, or in the cache the end of the look.
  auto wrong = [look](const std::string& at, base::Error why) -> base::Error {
    if (look->inCache) return why;
    look->found.emplace_back(at, std::move(why));
    return {};
  };
  DIR* d = ::fdopendir(dir);
  if (!d) {
    const int err = errno;
    ::close(dir);
    return wrong(rel, base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, err)));
  }
  base::Error why;
  while (!why) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err != 0)
        why = wrong(rel, base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("read", shown, err)));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string at = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    const std::string path = base::JoinPath(look->top, at);
    if (look->inCache && --look->left < 0) {
      why = base::Errorf("%s: %w (больше %d записей)", base::JoinPath(look->top, kNetworkCache), ErrNotLookedThrough,
                         kMaxProfileEntries);
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT)  // else gone meanwhile
        why = wrong(at, base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("stat", path, err)));
      continue;
    }
    if (st.st_uid != ::geteuid()) {
      why = wrong(at, base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, st.st_uid));
    } else if (S_ISLNK(st.st_mode)) {
      why = wrong(at, base::Errorf("%s: %w", path, base::ErrLinkRefused));
    } else if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxProfileDepth) {
        why = wrong(at, base::Errorf("%s: %w (глубже %d уровней)", path, ErrNotLookedThrough, kMaxProfileDepth));
        continue;
      }
      if (!look->inCache && at == kNetworkCache) {
        look->cacheSeen = true;
        continue;
      }
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      const int err = errno;
      if (sub < 0) {
        if (err != ENOENT)  // else removed meanwhile
          why = wrong(at, base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, err)));
        continue;
      }
      // What is opened is what is judged: the user's folder, narrowed.
      struct stat sst;
      base::Error bad;
      if (::fstat(sub, &sst) != 0)
        bad = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("stat", path, errno));
      else if (sst.st_uid != ::geteuid())
        bad = base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, sst.st_uid);
      else
        bad = narrowOpen(sub, sst, path, look);
      if (bad) {
        ::close(sub);
        why = wrong(at, bad);
        continue;
      }
      why = looseBelow(sub, at, depth + 1, look);
    }
  }
  ::closedir(d);
  return why;
}

// Opens the folder `rel` below the folder open as `at` (O_PATH), one
// element at a time, following no link; with `make`, the missing ones are
// made (for the owner only). -1 with errno on failure.
int openBelow(int at, const std::string& rel, bool make) {
  int cur = ::dup(at);
  for (size_t from = 0; cur >= 0 && from < rel.size();) {
    size_t end = rel.find('/', from);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(from, end - from);
    from = end + 1;
    if (make && ::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(cur);
      errno = err;
      return -1;
    }
    const int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(cur);
    cur = next;
    errno = err;
  }
  return cur;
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

namespace {

// Moves `name` of the data folder open as `fd` (`dir`) aside to its name
// with ".bad" appended, an earlier one there removed first; what was wrong
// is `why`. The move goes on *out for the log.
void setAside(int fd, const std::string& dir, const std::string& name, const base::Error& why, bool theirs,
              std::vector<SetAside>* out) {
  const std::string bad = name + ".bad", shown = base::JoinPath(dir, name);
  SetAside a{shown, base::JoinPath(dir, bad), why, {}, theirs, {}};
  struct stat st;
  if (::fstatat(fd, bad.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // An older one there (of either kind) gives way, which the log says
    // (also when only part of it could go).
    a.removed = a.to;
    a.err = base::RemoveTree(fd, bad, a.to);
  }
  if (!a.err && ::renameat(fd, name.c_str(), fd, bad.c_str()) != 0) a.err = base::PathErr("rename", shown, errno);
  out->push_back(std::move(a));
}

// Whether the entry of the data folder open as `fd` is another user's.
bool othersEntry(int fd, const char* name) {
  struct stat st;
  return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid();
}

}  // namespace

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
  // Only what the lock needs: its file, which a running instance keeps as its own.
  const std::string shown = base::JoinPath(dir, Instance::kLockName);
  if (base::Error why = stray(fd, Instance::kLockName, shown))
    setAside(fd, dir, Instance::kLockName, why, othersEntry(fd, Instance::kLockName), out);
  ::close(fd);
  return {};
}

base::Error tidyDataDir(const std::string& dir, std::vector<SetAside>* out, std::vector<std::string>* narrowed) {
  narrowed->clear();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errorf("каталог журнала: %w", base::PathErr("open", dir, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return {};  // not as closeDataDir left it: whatever is set aside could come back
  }
  for (const char* name : kOwnEntries) {
    if (std::string_view(name) == Instance::kLockName) continue;  // closeDataDir's
    const std::string shown = base::JoinPath(dir, name);
    base::Error why = stray(fd, name, shown);
    // The profile of the user's own is narrowed and looked through below.
    if (why && std::string_view(name) == "webview" && base::Is(why, base::ErrOpenToOthers)) continue;
    if (why) setAside(fd, dir, name, why, othersEntry(fd, name), out);
  }
  // The web view's profile as it stands now (unless just set aside): a real
  // folder of the user's, which it follows everything below.
  ProfileLook look;
  look.top = base::JoinPath(dir, "webview");
  look.narrowed = narrowed;
  const int profile = ::openat(fd, "webview", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat pst;
  if (profile < 0 || ::fstat(profile, &pst) != 0 || pst.st_uid != ::geteuid()) {
    if (profile >= 0) ::close(profile);
    ::close(fd);
    return {};
  }
  const int movesFrom = ::openat(fd, "webview", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (base::Error why = narrowOpen(profile, pst, look.top, &look)) {
    look.found.emplace_back("", why);
    ::close(profile);
  } else {
    base::Drop(looseBelow(profile, "", 1, &look), "nothing is returned outside the network cache");
  }
  if (look.cacheSeen) {
    look.inCache = true;
    const std::string shown = base::JoinPath(look.top, kNetworkCache);
    base::Error why;
    const int cache = openBelow(movesFrom, kNetworkCache, false);
    if (cache < 0) {
      if (errno != ENOENT)  // else removed meanwhile
        why = base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, errno));
    } else {
      // For reading, through the descriptor of the path just followed.
      const int readable = ::openat(cache, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      struct stat cst;
      if (readable < 0 || ::fstat(readable, &cst) != 0)
        why = base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, errno));
      else if (cst.st_uid != ::geteuid())
        why = base::Errorf("%s: %w (владелец %d)", shown, base::ErrNotOwn, cst.st_uid);
      else
        why = narrowOpen(readable, cst, shown, &look);
      if (!why && readable >= 0)
        why = looseBelow(readable, kNetworkCache, 3, &look);  // takes it over
      else if (readable >= 0)
        ::close(readable);
      ::close(cache);
    }
    if (why) look.found.emplace_back(kNetworkCache, why);
  }
  // What was found goes below "webview.bad", to the place it had below the profile.
  int bad = -1;
  base::Error badErr;
  std::vector<std::string> moved;  // below the profile, what went (with all below it)
  for (auto& [rel, why] : look.found) {
    bool gone = false;
    for (const std::string& m : moved) gone = gone || rel.starts_with(m + "/");
    if (gone) continue;  // it went with a folder above it
    if (rel.empty()) {   // the profile's top itself
      setAside(fd, dir, "webview", why, false, out);
      break;
    }
    const std::string badTop = base::JoinPath(dir, kProfileSetAside);
    SetAside a{base::JoinPath(look.top, rel), base::JoinPath(badTop, rel), why, {}, base::Is(why, base::ErrNotOwn), {}};
    if (bad < 0 && !badErr) {
      struct stat bst;
      if (::fstatat(fd, kProfileSetAside, &bst, AT_SYMLINK_NOFOLLOW) == 0) {
        // An earlier one gives way, once a start, which the log says.
        a.removed = badTop;
        badErr = base::RemoveTree(fd, kProfileSetAside, badTop);
      }
      if (!badErr && ::mkdirat(fd, kProfileSetAside, 0700) != 0) badErr = base::PathErr("mkdir", badTop, errno);
      if (!badErr && (bad = ::openat(fd, kProfileSetAside, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        badErr = base::PathErr("open", badTop, errno);
    }
    if (badErr) {
      a.err = badErr;
      out->push_back(std::move(a));
      continue;
    }
    // Another user's folder moves to another folder only for one who may
    // write in it; without that, the user's folder that holds it goes (at
    // the top, the profile itself, as "webview.bad/webview").
    for (std::string at = rel;;) {
      const size_t slash = at.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : at.substr(0, slash),
                        name = slash == std::string::npos ? at : at.substr(slash + 1);
      int src, dst;
      if (at.empty()) {
        src = ::dup(fd);
        dst = ::dup(bad);
      } else {
        src = openBelow(movesFrom, parent, false);
        dst = src < 0 ? -1 : openBelow(bad, parent, true);
      }
      const int err = errno;
      const char* from = at.empty() ? "webview" : name.c_str();
      int rc = -1;
      if (src < 0 || dst < 0)
        a.err = base::PathErr("open", base::DirName(src < 0 ? a.path : a.to), err);
      else if ((rc = ::renameat(src, from, dst, from)) == 0)
        moved.push_back(at);
      const int renameErr = errno;
      if (src >= 0) ::close(src);
      if (dst >= 0) ::close(dst);
      if (rc == 0 || a.err) break;
      if ((renameErr == EACCES || renameErr == EPERM) && at == rel && !at.empty()) {
        at = parent;
        a.path = at.empty() ? look.top : base::JoinPath(look.top, at);
        a.to = base::JoinPath(badTop, at.empty() ? "webview" : at);
        continue;
      }
      a.err = base::PathErr("rename", a.path, renameErr);
      break;
    }
    out->push_back(std::move(a));
    if (!moved.empty() && moved.back().empty()) break;  // the whole profile went
  }
  if (bad >= 0) ::close(bad);
  if (movesFrom >= 0) ::close(movesFrom);
  ::close(fd);
  return {};
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
