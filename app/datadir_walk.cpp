// The walk to the data folder by descriptor from "/".

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "app/datadir.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

namespace {

// The data folder's path, split into its names ("." left out).
void splitPath(std::string_view path, std::deque<std::string>* parts) {
  std::deque<std::string> more;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") more.emplace_back(part);
    at = end + 1;
  }
  parts->insert(parts->begin(), more.begin(), more.end());
}

// Walks to the data folder `dir` by descriptor from "/", judging each folder
// the way passes through (those above it and, for a link on the way, the
// link itself, its owner, and the folders its target leads through), makes
// the missing ones there (for the owner only: made at the name in the
// folder judged, opened without following and judged like every other),
// and opens the data folder itself from its judged parent, made when
// missing. Nothing is reached by path between the look and the open.
base::Error walkTo(const std::string& dir, int* fd, struct stat* st, const std::function<void()>& looked) {
  if (dir.empty() || dir[0] != '/')
    return refuse(dir.empty() ? RefusalText{"папка данных не задана", "the data folder is not set"}
                              : RefusalText{"папка данных " + dir + " задана не полным путём",
                                            "the data folder " + dir + " is not given as a full path"},
                  ErrDataDirRelative, {});
  std::deque<std::string> parts;
  splitPath(dir, &parts);
  if (parts.empty() || parts.back() == "..") return base::PathErr("mkdir", dir, EINVAL);

  base::Fd cur;
  std::string shown;
  // Goes on in the folder open as `next`, named `name`, once judged.
  auto enter = [&](int next, std::string name, int err) -> base::Error {
    if (next < 0) return base::PathErr("open", name, err);
    cur.reset(next);
    shown = std::move(name);
    struct stat cst;
    if (::fstat(cur.get(), &cst) != 0) return base::PathErr("stat", shown, errno);
    RefusalText why, fix;
    if (base::Error e = mayBeSwapped(cur.get(), cst, shown, &why, &fix))
      return refuse({"права папки " + shown + " на пути к папке данных " + dir + " не прочитаны",
                     "the permissions of the folder " + shown + " on the way to the data folder " + dir +
                         " could not be read"},
                    e, {});
    return why.empty() ? base::Error() : swapRefused(dir, why, fix);
  };
  // The start ends where the data folder is another user's, whatever it is.
  auto theirs = [&](const struct stat& at, const std::string& path) {
    const std::string owner = userName(at.st_uid);
    return refuse({"папка данных " + dir + " принадлежит другому пользователю (владелец " + owner + ")",
                   "the data folder " + dir + " belongs to another user (owner " + owner + ")"},
                  base::OwnEntry(at, path), {});
  };
  // Names on the way changed at more than kMissingTries looks.
  auto changing = [&](const std::string& path) {
    const std::string tries = std::to_string(kMissingTries);
    return refuse({"путь к папке данных " + dir + " не пройти: " + path + " всё время меняется (попыток: " + tries + ")",
                   "the way to the data folder " + dir + " cannot be walked: " + path + " keeps changing (" + tries +
                       " tries)"},
                  base::Errorf("%s: всё время меняется", path), {});
  };
  auto openRoot = [&]() {
    const int f = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return enter(f, "/", errno);
  };
  if (base::Error e = openRoot()) return e;
  int links = 0, missingTries = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    const bool last = parts.empty();
    if (part == "..") {
      const int f = ::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (base::Error e = enter(f, base::DirName(shown), errno)) return e;
      continue;
    }
    const std::string path = base::JoinPath(shown, part);
    struct stat pst;
    if (::fstatat(cur.get(), part.c_str(), &pst, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) return base::PathErr("stat", path, err);
      // Made here, at the name in the folder just judged; whatever stands
      // there then is looked at again as it is.
      if (++missingTries > kMissingTries) return changing(path);  // before a folder is made for nothing
      if (::mkdirat(cur.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErr("mkdir", path, errno);
      parts.push_front(part);
      continue;
    }
    if (S_ISLNK(pst.st_mode)) {
      if (last)
        return refuse({"папка данных " + dir + " — символическая ссылка",
                       "the data folder " + dir + " is a symbolic link"},
                      base::Errorf("%s: %w", path, base::ErrLinkRefused), {});
      if (pst.st_uid != ::geteuid() && pst.st_uid != 0) {
        const std::string owner = userName(pst.st_uid);
        return swapRefused(dir,
                           {"ссылка " + path + " принадлежит другому пользователю (владелец " + owner + ")",
                            "the link " + path + " belongs to another user (owner " + owner + ")"},
                           {});
      }
      // As the system's own lookup: past 40 links it is ELOOP.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(cur.get(), part.c_str(), target, sizeof target);
      if (n < 0) return base::PathErr("readlink", path, errno);
      if (++links > 40 || n == 0 || static_cast<size_t>(n) >= sizeof target)
        return refuse({"путь к папке данных " + dir + " не пройти: на нём больше 40 ссылок или ссылки по кругу (" +
                           path + ")",
                       "the way to the data folder " + dir +
                           " cannot be followed: it has more than 40 links or links in a loop (" + path + ")"},
                      base::PathErr("open", path, ELOOP),
                      {"или уберите лишние ссылки на пути", "or remove the extra links on the way"});
      const std::string_view to(target, static_cast<size_t>(n));
      splitPath(to, &parts);
      if (to.front() == '/')
        if (base::Error e = openRoot()) return e;
      continue;
    }
    // Judged from the look before the open: one of another user's folders
    // closed to the user would not open, nor a file or a pipe of theirs.
    if (last && pst.st_uid != ::geteuid()) return theirs(pst, path);
    if (!S_ISDIR(pst.st_mode)) {
      // Another user's file or pipe at the name of a folder on the way: they
      // may put a folder of theirs in its place at any time.
      if (pst.st_uid != ::geteuid() && pst.st_uid != 0) {
        const std::string owner = userName(pst.st_uid);
        const RefusalText what = entryKind(pst.st_mode);
        return swapRefused(dir,
                           {what.ru + " " + path + " принадлежит другому пользователю (владелец " + owner + ")",
                            what.en + " " + path + " belongs to another user (owner " + owner + ")"},
                           {});
      }
      return base::PathErr("mkdir", path, ENOTDIR);
    }
    if (last) {
      if (looked) looked();
      base::Fd f(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!f) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) {  // changed since it was looked at
          if (++missingTries > kMissingTries) return changing(path);
          parts.push_front(part);
          continue;
        }
        return base::PathErr("mkdir", path, err);
      }
      if (::fstat(f.get(), st) != 0) return base::PathErr("mkdir", path, errno);
      if (st->st_uid != ::geteuid()) return theirs(*st, path);
      *fd = f.release();
      return {};
    }
    const int f = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) {  // changed since it was looked at
      if (++missingTries > kMissingTries) return changing(path);
      parts.push_front(part);
      continue;
    }
    if (base::Error e = enter(f, path, errno)) return e;
  }
  return base::PathErr("mkdir", dir, EINVAL);
}

}  // namespace

base::Error openDataDir(const std::string& dir, int* fd, struct stat* st, const std::function<void()>& looked) {
  *fd = -1;
  return walkTo(dir, fd, st, looked);
}

}  // namespace app
