#include "app/exposure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "app/appdata.h"
#include "app/instance.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/siphash.h"
#include "pkg/base/strings.h"

namespace app {


std::string NewRenewingName() {
  const base::HashKey k = base::RandomHashKey();
  char bytes[16];
  std::memcpy(bytes, &k.k0, 8);
  std::memcpy(bytes + 8, &k.k1, 8);
  return kRenewingPrefix + base::Hex(std::string_view(bytes, sizeof bytes));
}

namespace {

// The data folder's files the program reads at its top, each with the
// files of its database that go with it.
const std::vector<std::vector<std::string>> kTopFiles = {
    {"settings.json"},
    {"package-folders.json"},
    {"library-move.json"},
    {"app.db", "app.db-wal", "app.db-shm", "app.db-journal"},
};
// The program's folders in the data folder, walked below.
constexpr const char* kOwnFolders[] = {"logs", "media", "scan", "webview"};
// What keeps its inode there: the update's log, which the supervisor of an
// update just installed holds open while the new version starts (what it
// writes then would go to a file no one reads); the program reads none of it.
constexpr std::pair<std::string_view, std::string_view> kKeptAsIs[] = {{"logs", "update.log"}};

// A file or folder as a look saw it.
struct ID {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const ID&) const = default;
};
ID idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The names a set-aside within its folder takes (isAsideName), which the
// look passes over as well: nothing uses them.
bool asideName(std::string_view name) { return isAsideName(name); }

// Whether `name` is one of this start's temporary files (or an earlier one's).
bool renewingName(std::string_view name) {
  const std::string_view prefix = kRenewingPrefix;
  if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The database a file of the folder goes with: its name without "-wal",
// "-shm" or "-journal" (so a database and its journals are one group).
std::string groupOf(const std::string& name) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return name;
}

// Whether the mark stands in the data folder open as `data`: a regular file
// of the user's, with no other name, closed to others.
bool markThere(int data) {
  struct stat st;
  return ::fstatat(data, kRenewedMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// Removes the start's temporary file `name` of the folder open as `dir`.
void dropTemp(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0)
    base::Drop(base::Errno(errno), "one that stays is removed by the walk of the next start that does the work");
}

// Makes a new 0600 file of the user's in the folder open as `dir` (`shownDir`)
// under a temporary name of the start's own, never through a link, never an
// existing file: *name gets the name (empty when nothing was made).
base::Error makeTemp(int dir, const std::string& shownDir, std::string* name, base::File* out) {
  name->clear();
  for (int tries = 0; tries < 8; tries++) {
    const std::string n = NewRenewingName();
    const int fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    const std::string shown = base::JoinPath(shownDir, n);
    if (fd < 0) return base::PathErr("open", shown, errno);
    *name = n;
    *out = base::File::FromFD(fd, shown);
    // As 0600 whatever the umask took of the owner's bits.
    if (::fchmod(fd, 0600) != 0) return base::PathErr("chmod", shown, errno);
    return {};
  }
  return base::PathErr("open", base::JoinPath(shownDir, kRenewingPrefix), EEXIST);
}

// Copies the `was.st_size` bytes `from` had into `to` (cut to nothing
// first), its holes left as holes (so that a file another user made sparse
// and vast through a descriptor they keep costs no room and no time), and
// flushes `to` where `flush`. 0, or the errno with *op naming the step.
int copyAll(int from, int to, const struct stat& was, std::vector<char>& buf, bool flush, const char** op) {
  *op = "truncate";
  if (::ftruncate(to, 0) != 0) return errno;
  for (off_t at = 0; at < was.st_size;) {
    // The next stretch of data, and where it ends; where the file system
    // cannot tell, all of it is data.
    *op = "lseek";
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    if (data < 0 && errno != EINVAL) return errno;
    if (data < 0) data = at;
    off_t end = ::lseek(from, data, SEEK_HOLE);
    if (end < 0 && errno != EINVAL && errno != ENXIO) return errno;
    if (end < 0 || end > was.st_size) end = was.st_size;
    for (at = data; at < end;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), end - at));
      const ssize_t n = ::pread(from, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      *op = "read";
      if (n < 0) return errno;
      if (n == 0) break;  // shorter meanwhile: the look after the copy tells
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        *op = "write";
        if (w < 0) return errno;
        done += w;
      }
      at += n;
    }
    if (at < end) break;
  }
  *op = "truncate";
  if (::ftruncate(to, was.st_size) != 0) return errno;
  *op = "fsync";
  return !flush || ::fsync(to) == 0 ? 0 : errno;
}

// Whether the file is still as it was before its copy: the same size and
// change time (a write through any descriptor changes it).
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One file being given a new inode.
struct Copy {
  std::string name, shown;
  base::File from;  // the old file, open for reading
  struct stat was;  // its status once it was closed to others
  base::File to;    // the new one
  std::string tmp;  // the new one's name while it is written ("" none made)
};

// The work of one start below the data folder.
class Renewal {
 public:
  explicit Renewal(Renewed* r) : r_(r), buf_(size_t{1} << 20) {}

  // Gives the files `names` of the folder open as `dir` (`shownDir`), a
  // database's files or one file, a new inode each, all or none; each
  // flushed before it is put in place where `flush`. A name that is missing,
  // or is not a regular file of the user's, is left out. Answers whether any
  // was put in place.
  bool renew(int dir, const std::string& shownDir, const std::vector<std::string>& names, bool flush = true);

  // Closes the user's folder `name` of the folder open as `parent` (`shown`,
  // `rel` below the data folder) to the owner alone and goes through it: its
  // files, then its folders. `depth`: the level of its entries below the
  // top folder it is in.
  void folder(int parent, const std::string& name, const std::string& shown, const std::string& rel, int depth);

  // Removes the temporary files an earlier start's copies left in the
  // folder open as `dir` among `names`.
  static void removeLeftovers(int dir, const std::vector<std::string>& names);

  // `n` more entries looked at in the folder `rel` (below the data folder);
  // spent: the walk has gone through as many there as one start looks at.
  // The web view's network cache has a budget of its own, the look's bound
  // (the look sets a larger one aside whole): a cache the look kept leaves
  // the rest its whole budget.
  void count(const std::string& rel, size_t n) {
    int& left = inCache(rel) ? cacheLeft_ : left_;
    left -= static_cast<int>(std::min<size_t>(n, kMaxRenewEntries + 1));
  }
  bool spent(const std::string& rel) const { return (inCache(rel) ? cacheLeft_ : left_) < 0; }
  // Whether `rel` is the web view's network cache or a folder in it.
  static bool inCache(const std::string& rel) {
    const std::string cache = std::string("webview/") + kNetworkCache;
    return rel == cache || rel.starts_with(cache + "/");
  }

 private:
  void keep(const std::string& path, base::Error why, bool folder = false) {
    r_->kept.push_back({path, std::move(why), folder});
  }
  base::Error openOld(int dir, Copy* c, bool* skip);
  base::Error copyOne(int dir, const std::string& shownDir, Copy* c, bool flush);
  base::Error openFolder(int parent, const std::string& name, const std::string& shown, const struct stat& seen,
                         base::File* out);

  Renewed* r_;
  bool noRoom_ = false;  // a copy found no room: the rest are not tried
  std::vector<char> buf_;
  int left_ = kMaxRenewEntries;
  int cacheLeft_ = kMaxProfileEntries;
};

// Opens the file c->name of the folder `dir` for reading, without following
// a link; one its owner may not read is given that back first, through a
// descriptor of its own. *skip: it is gone, or it is not a regular file of
// the user's (not the start's to copy).
base::Error Renewal::openOld(int dir, Copy* c, bool* skip) {
  *skip = false;
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dir, c->name.c_str(), kRead);
  if (fd < 0 && errno == EACCES) {
    const int held = ::openat(dir, c->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return errno == ENOENT ? (*skip = true, base::Error()) : base::PathErr("open", c->shown, errno);
    base::File hold = base::File::FromFD(held, c->shown);
    struct stat st;
    if (::fstat(held, &st) != 0) return base::PathErr("stat", c->shown, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return *skip = true, base::Error();
    if (const int err = base::ChangeMode(held, (st.st_mode & 0700) | S_IRUSR))
      return base::PathErr("chmod", c->shown, err);
    fd = ::openat(dir, c->name.c_str(), kRead);
    struct stat now;
    if (fd >= 0 && (::fstat(fd, &now) != 0 || idOf(now) != idOf(st))) {
      ::close(fd);
      return base::Errorf("%s: файл сменился, пока его открывали", c->shown);
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return *skip = true, base::Error();  // gone meanwhile
    return base::PathErr("open", c->shown, errno);
  }
  c->from = base::File::FromFD(fd, c->shown);
  if (::fstat(fd, &c->was) != 0) return base::PathErr("stat", c->shown, errno);
  if (!S_ISREG(c->was.st_mode) || c->was.st_uid != ::geteuid()) return *skip = true, base::Error();
  // Closed to others at once, through the descriptor: no one opens it anew
  // through another name while it is copied. What they hold stays theirs
  // (that is why it is copied), so a failure here stops nothing.
  if ((c->was.st_mode & 077) && ::fchmod(fd, c->was.st_mode & 0700) == 0 && ::fstat(fd, &c->was) != 0)
    return base::PathErr("stat", c->shown, errno);
  return {};
}

// Copies c->from into a new file beside it (c->to, c->tmp), taken only when
// the old one did not change meanwhile, at most kCopyTries times (the last
// taken all the same).
base::Error Renewal::copyOne(int dir, const std::string& shownDir, Copy* c, bool flush) {
  if (base::Error e = makeTemp(dir, shownDir, &c->tmp, &c->to)) return e;
  for (int tries = 1;; tries++) {
    const char* op = "";
    if (const int err = copyAll(c->from.fd(), c->to.fd(), c->was, buf_, flush, &op)) {
      const std::string_view step = op;
      return base::PathErr(op, step == "read" || step == "lseek" ? c->shown : c->to.path(), err);
    }
    struct stat now;
    if (::fstat(c->from.fd(), &now) != 0) return base::PathErr("stat", c->shown, errno);
    if (unchanged(c->was, now)) return {};
    // Nothing of the program's writes it now (the lock is this start's):
    // who does, writes through a descriptor kept from then, and keeping the
    // file would keep it theirs. The last copy is what the file held while
    // they wrote.
    if (tries == kCopyTries) {
      r_->churned.push_back(c->shown);
      return {};
    }
    c->was = now;
  }
}

bool Renewal::renew(int dir, const std::string& shownDir, const std::vector<std::string>& names, bool flush) {
  if (noRoom_) {  // the folders are still closed; no copy is tried
    r_->notTried += static_cast<int64_t>(names.size());
    return false;
  }
  std::vector<Copy> copies;
  base::Error why;
  std::string failed;
  for (const std::string& name : names) {
    Copy c;
    c.name = name;
    c.shown = base::JoinPath(shownDir, name);
    bool skip = false;
    if (base::Error e = openOld(dir, &c, &skip)) {
      why = e;
      failed = c.shown;
      break;
    }
    if (skip) continue;
    copies.push_back(std::move(c));
    if (base::Error e = copyOne(dir, shownDir, &copies.back(), flush)) {
      why = e;
      failed = copies.back().shown;
      break;
    }
  }
  // Each still at its name, as it was looked at (no one else may write in
  // the folder, but the user may have): else nothing is put in place.
  for (const Copy& c : copies) {
    if (why) break;
    struct stat now;
    if (::fstatat(dir, c.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || idOf(now) != idOf(c.was)) {
      why = base::Errorf("%s: файл сменился, пока его копировали", c.shown);
      failed = c.shown;
    }
  }
  bool put = false;
  for (Copy& c : copies) {
    if (!why && ::renameat(dir, c.tmp.c_str(), dir, c.name.c_str()) == 0) {
      c.tmp.clear();
      put = true;
      r_->files++;
      continue;
    }
    if (!why) {  // the first that could not be put in place: the rest are not tried
      why = base::PathErr("rename", c.to.path(), errno);
      failed = c.shown;
    }
  }
  for (const Copy& c : copies)
    if (!c.tmp.empty()) dropTemp(dir, c.tmp);
  if (why) {
    const int err = base::ErrnoOf(why);
    noRoom_ = err == ENOSPC || err == EDQUOT;
    keep(failed, why);
  }
  return put;
}

void Renewal::removeLeftovers(int dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    struct stat st;
    if (!renewingName(n) || ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    dropTemp(dir, n);
  }
}

// Opens the user's folder `name` of `parent` (`seen` its look) for reading,
// closed to the owner alone (0700) first where it is not: one its owner may
// not read or enter is changed through a descriptor of its own.
base::Error Renewal::openFolder(int parent, const std::string& name, const std::string& shown,
                                const struct stat& seen, base::File* out) {
  constexpr int kList = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kList);
  bool closed = false;
  if (fd < 0 && errno == EACCES) {
    const int held = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return base::PathErr("open", shown, errno);
    base::File hold = base::File::FromFD(held, shown);
    struct stat st;
    if (::fstat(held, &st) != 0) return base::PathErr("stat", shown, errno);
    if (idOf(st) != idOf(seen)) return base::Errorf("%s: папка сменилась, пока её открывали", shown);
    if (const int err = base::ChangeMode(held, 0700)) return base::PathErr("chmod", shown, err);
    closed = true;
    fd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return base::PathErr("open", shown, errno);
  *out = base::File::FromFD(fd, shown);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", shown, errno);
  if (idOf(st) != idOf(seen)) return base::Errorf("%s: папка сменилась, пока её открывали", shown);
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd, 0700) != 0) return base::PathErr("chmod", shown, errno);
    closed = true;
  }
  if (closed) r_->folders++;
  return {};
}

void Renewal::folder(int parent, const std::string& name, const std::string& shown, const std::string& rel,
                     int depth) {
  if (spent(rel)) return;
  struct stat seen;
  if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) keep(shown, base::PathErr("stat", shown, errno), true);
    return;
  }
  // Another user's folder is set aside, not entered; a link is not followed.
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return;
  base::File dir;
  if (base::Error e = openFolder(parent, name, shown, seen, &dir)) {
    keep(shown, e, true);  // not closed: nothing in it is copied into it
    return;
  }
  std::vector<std::string> names;
  const char* op = "";
  if (const int err = base::ListNames(dir.fd(), &names, &op)) {
    keep(shown, base::PathErr(op, shown, err), true);
    return;
  }
  count(rel, names.size());
  if (spent(rel)) {
    r_->unfinished = base::Errorf("%s: %w (больше %d записей)", shown, ErrNotLookedThrough,
                                  inCache(rel) ? kMaxProfileEntries : kMaxRenewEntries);
    return;
  }
  std::sort(names.begin(), names.end());
  removeLeftovers(dir.fd(), names);
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> folders;
  for (const std::string& n : names) {
    struct stat st;
    if (asideName(n) || renewingName(n)) continue;
    const std::string path = base::JoinPath(shown, n);
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(path, base::PathErr("stat", path, errno));
      continue;
    }
    if (st.st_uid != ::geteuid()) continue;  // another user's: set aside, never the start's to copy
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(n);
    } else if (S_ISREG(st.st_mode) &&
               std::find(std::begin(kKeptAsIs), std::end(kKeptAsIs), std::pair<std::string_view, std::string_view>(
                                                                         rel, n)) == std::end(kKeptAsIs)) {
      groups[groupOf(n)].push_back(n);
    }
  }
  // The network cache is the web view's to make anew where a file of it is
  // lost: its many files are not flushed one by one (the file system is,
  // once, before the mark is written).
  const bool flush = !inCache(rel);
  bool put = false;
  for (const auto& [group, members] : groups) put = renew(dir.fd(), shown, members, flush) || put;
  if (put && flush && ::fsync(dir.fd()) != 0) keep(shown, base::PathErr("fsync", shown, errno), true);
  for (const std::string& n : folders) {
    const std::string path = base::JoinPath(shown, n);
    if (depth >= kMaxProfileDepth) {
      keep(path, base::Errorf("%s: %w (глубже %d уровней)", path, ErrNotLookedThrough, kMaxProfileDepth), true);
      continue;
    }
    folder(dir.fd(), n, path, rel + "/" + n, depth + 1);
  }
}

// Walks to the data folder again, as tidyDataDir does.
base::Error openData(const std::string& dir, base::File* out, struct stat* st) {
  int fd = -1;
  if (base::Error e = openDataDir(dir, &fd, st)) {
    if (base::Is(e, ErrDataDirRefused)) return e;
    return base::Errorf("каталог журнала: %w", e);
  }
  *out = base::File::FromFD(fd, dir);
  return {};
}

// The data folder's own files (the first half), in the data folder open as `data`.
void renewTop(int data, const std::string& dir, Renewal* w, Renewed* r) {
  std::vector<std::string> names;
  const char* op = "";
  if (const int err = base::ListNames(data, &names, &op)) {
    r->kept.push_back({dir, base::PathErr(op, dir, err), true});
    return;
  }
  w->count("", names.size());
  Renewal::removeLeftovers(data, names);
  bool put = false;
  for (const std::vector<std::string>& group : kTopFiles) put = w->renew(data, dir, group) || put;
  if (put && ::fsync(data) != 0) r->kept.push_back({dir, base::PathErr("fsync", dir, errno), true});
  r->topDone = true;
}

// Writes the mark in the data folder open as `data`: a new file flushed and
// renamed over its name, the folder flushed.
base::Error writeMark(int data, const std::string& dir) {
  std::string tmp;
  base::File f;
  base::Error e = makeTemp(data, dir, &tmp, &f);
  if (!e && ::fsync(f.fd()) != 0) e = base::PathErr("fsync", f.path(), errno);
  if (!e && ::renameat(data, tmp.c_str(), data, kRenewedMark) != 0)
    e = base::PathErr("rename", base::JoinPath(dir, kRenewedMark), errno);
  if (e) {
    if (!tmp.empty()) dropTemp(data, tmp);
    return e;
  }
  if (::fsync(data) != 0) return base::PathErr("fsync", dir, errno);
  return {};
}

}  // namespace

base::Error recordExposure(int fd, const struct stat& was, const std::string& dir) {
  if (!(was.st_mode & 077)) return {};
  if (::unlinkat(fd, kRenewedMark, 0) == 0 || errno == ENOENT) return {};
  const int err = errno;
  struct stat st;
  // A folder at its name is no mark, and none can become one.
  if (::fstatat(fd, kRenewedMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Errorf("папка данных была открыта другим, и это не записано: %w",
                      base::PathErr("unlink", base::JoinPath(dir, kRenewedMark), err));
}

base::Error renewTopFiles(const std::string& dir, Renewed* r) {
  *r = {};
  base::File data;
  struct stat st;
  if (base::Error e = openData(dir, &data, &st)) return e;
  if (st.st_mode & 077) {  // open again since closeDataDir
    if (::fchmod(data.fd(), 0700) != 0) {
      // tidyDataDir refuses the start, saying why.
      r->unfinished = base::PathErr("chmod", dir, errno);
      return {};
    }
    if (base::Error e = recordExposure(data.fd(), st, dir)) return e;
  }
  r->due = !markThere(data.fd());
  if (!r->due) return {};
  Renewal w(r);
  renewTop(data.fd(), dir, &w, r);
  return {};
}

base::Error renewBelow(const std::string& dir, Renewed* r, const std::function<base::Error()>& renewLock) {
  base::File data;
  struct stat st;
  if (base::Error e = openData(dir, &data, &st)) return e;
  if (st.st_mode & 077) {  // opened again during the start
    if (::fchmod(data.fd(), 0700) != 0)
      return base::Errorf("папка данных %s снова открыта другим, и закрыть её не удалось: %w", dir,
                          base::PathErr("chmod", dir, errno));
    if (base::Error e = recordExposure(data.fd(), st, dir)) return e;
  }
  if (!r->due) r->due = !markThere(data.fd());
  if (!r->due) return {};
  Renewal w(r);
  if (!r->topDone) renewTop(data.fd(), dir, &w, r);
  // The lock's file, which a descriptor kept from then could lock while no
  // instance runs, holding off every start after.
  if (renewLock)
    if (base::Error e = renewLock()) r->kept.push_back({base::JoinPath(dir, Instance::kLockName), e, false});
  for (const char* name : kOwnFolders) w.folder(data.fd(), name, base::JoinPath(dir, name), name, 1);
  if (!r->unfinished && !r->kept.empty()) r->unfinished = r->kept.front().why;
  if (r->unfinished) return {};
  // All that was copied on the disk before the mark says so.
  if (::syncfs(data.fd()) != 0) {
    r->unfinished = base::PathErr("syncfs", dir, errno);
    return {};
  }
  if (base::Error e = writeMark(data.fd(), dir)) r->unfinished = e;
  return {};
}

void logRenewed(const base::Logger& log, const Renewed& r) {
  if (r.files > 0 || r.folders > 0)
    log.Info("папка данных: то, что могли открыть другие, взято назад: файлы заменены копиями, папки закрыты",
             {{"files", r.files}, {"folders", r.folders}});
  for (size_t i = 0; i < r.kept.size() && i < kLoggedKept; i++) {
    const Renewed::Kept& k = r.kept[i];
    log.Err(k.folder ? "папка данных: папка, которую могли открыть другие, осталась как была"
                     : "папка данных: файл, который могли открыть другие, не заменён копией",
            {{"path", k.path}, {"err", k.why}});
  }
  for (size_t i = 0; i < r.churned.size() && i < kLoggedKept; i++)
    log.Warn("папка данных: файл менялся, пока его копировали, взята последняя копия",
             {{"path", r.churned[i]}, {"tries", kCopyTries}});
  if (r.churned.size() > kLoggedKept)
    log.Warn("папка данных: и ещё файлы менялись, пока их копировали",
             {{"count", static_cast<int64_t>(r.churned.size() - kLoggedKept)}});
  if (r.kept.size() > kLoggedKept)
    log.Err("папка данных: и ещё осталось как было", {{"count", static_cast<int64_t>(r.kept.size() - kLoggedKept)}});
  if (r.notTried > 0)
    log.Err("папка данных: места на диске нет, остальные файлы не заменены копиями", {{"count", r.notTried}});
  if (r.unfinished)
    log.Err("папка данных: открытое другим взято назад не до конца, следующий запуск повторит это",
            {{"err", r.unfinished}});
}

}  // namespace app
