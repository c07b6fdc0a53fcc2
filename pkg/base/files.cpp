#include "pkg/base/files.h"

#include "pkg/base/format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace base {

const Error ErrNotRegular = NewError("не обычный файл");
const Error ErrFileTooLarge = NewError("файл слишком большой");
const Error ErrLinkRefused = NewError("символическая ссылка, не открыта");
const Error ErrNotOwn = NewError("принадлежит другому пользователю или имеет другие имена");
const Error ErrOpenToOthers = NewError("открыта для записи другим пользователям");
const Error ErrFolderMoved = NewError("папка перемещена во время удаления");
const Error ErrOtherFileSystem = NewError("папка другой файловой системы (точка монтирования), в неё удаление не входит");
const Error ErrRemovalBound = NewError("удаление остановлено на пределе");
const Error ErrMountUnknown =
    NewError("не удалось узнать, на той же ли файловой системе папка (система не сообщает точку монтирования), в неё удаление не входит");

Error OwnEntry(const struct stat& st, const std::string& path) {
  const bool folder = S_ISDIR(st.st_mode);
  if (st.st_uid == ::geteuid() && (folder || st.st_nlink == 1)) return {};
  if (folder) return Errorf("%s: %w (владелец %d)", path, ErrNotOwn, st.st_uid);
  return Errorf("%s: %w (владелец %d, ссылок %d)", path, ErrNotOwn, st.st_uid, st.st_nlink);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return PathErr("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty())
      if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, err);
  }
  return {};
}

Error OpenOwnFolder(const std::string& path, mode_t mode, int* fd, struct stat* st) {
  *fd = -1;
  std::string parent = DirName(path);
  if (parent != path)
    if (Error e = MkdirAll(parent, mode)) return e;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathErr("mkdir", path, errno);
  const int f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) {
    const int err = errno;
    if (::lstat(path.c_str(), st) != 0) return PathErr("mkdir", path, errno);
    if (S_ISLNK(st->st_mode)) return Errorf("%s: %w", path, ErrLinkRefused);
    return PathErr("mkdir", path, S_ISDIR(st->st_mode) ? err : ENOTDIR);
  }
  Error e;
  if (::fstat(f, st) != 0) e = PathErr("mkdir", path, errno);
  if (!e) e = OwnEntry(*st, path);
  if (e) {
    ::close(f);
    return e;
  }
  *fd = f;
  return {};
}

Error MkdirOwn(const std::string& path, mode_t mode) {
  int fd;
  struct stat st;
  if (Error e = OpenOwnFolder(path, mode, &fd, &st)) return e;
  // Narrowed through its own descriptor, so that what is changed is what
  // was looked at.
  Error e;
  const mode_t extra = st.st_mode & 07777 & ~mode;
  // Others who may write in it may have left anything there already.
  if (extra & (S_IWGRP | S_IWOTH))
    e = Errorf("%s: %w (права %s)", path, ErrOpenToOthers, OctalMode(st.st_mode));
  else if (extra && ::fchmod(fd, st.st_mode & 07777 & mode) != 0)
    e = PathErr("chmod", path, errno);
  ::close(fd);
  return e;
}

std::string OctalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// Appends what fd holds up to its end to *out, which grows to at most
// `limit` bytes: past it *out is emptied and the answer is ErrFileTooLarge.
// The caller closes fd.
Error readToEnd(int fd, const std::string& path, size_t limit, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return PathErr("read", path, err);
    }
    if (n == 0) return {};
    if (static_cast<size_t>(n) > limit - out->size()) {
      out->clear();
      return Errorf("%s: %w", path, ErrFileTooLarge);
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Error ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  out->clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  Error err = readToEnd(fd, path, out->max_size(), out);
  ::close(fd);
  return err;
}

namespace {

// Opens `name` relative to the folder `at` (AT_FDCWD: as a plain path) with
// `flags` and without waiting on a pipe or a device, and keeps it only if it
// is a regular file; from then on the descriptor put into *fd blocks as usual
// and *st holds its status. With `checkFirst` what stands at `name` is looked
// at before opening, since opening some devices has effects of their own (a
// link there, when `flags` follow none, is the open's ELOOP), and the open
// file again, since it may have been swapped in between. A failed open is
// "open <shown>: <errno>", anything but a regular file "<shown>: " +
// ErrNotRegular.
Error openRegularAt(int at, const char* name, int flags, mode_t mode, bool checkFirst, const std::string& shown,
                    int* fd, struct stat* st) {
  *fd = -1;
  if (checkFirst) {
    const bool nofollow = (flags & O_NOFOLLOW) != 0;
    if (::fstatat(at, name, st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) return PathErr("open", shown, errno);
    if (S_ISLNK(st->st_mode)) return PathErr("open", shown, ELOOP);
    if (!S_ISREG(st->st_mode)) return Errorf("%s: %w", shown, ErrNotRegular);
  }
  int f;
  do {
    f = ::openat(at, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return PathErr("open", shown, errno);
  if (::fstat(f, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(f);
    return Errorf("%s: %w", shown, ErrNotRegular);
  }
  // Reads and writes of a regular file never wait anyway; the flag is only
  // cleared so that the descriptor behaves as any other.
  const int fl = ::fcntl(f, F_GETFL);
  if (fl >= 0) (void)::fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  *fd = f;
  return {};
}

}  // namespace

Error OpenFileBelow(int dir, std::string_view rel, const std::string& shown, File* out, struct stat* st) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return PathErr("open", shown, EINVAL);
  int at = dir;
  auto up = [&] {
    if (at != dir) ::close(at);
  };
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    if (name == "." || name == "..") {
      up();
      return PathErr("open", shown, EINVAL);
    }
    if (slash == std::string_view::npos) {
      int fd;
      Error e = openRegularAt(at, name.c_str(), O_RDONLY | O_NOFOLLOW, 0, true, shown, &fd, st);
      up();
      if (e) return e;
      *out = File::FromFD(fd, shown);
      return {};
    }
    int next;
    do {
      next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    const int err = errno;
    up();
    if (next < 0) return PathErr("open", shown, err);
    at = next;
    rel.remove_prefix(slash + 1);
  }
}

Error ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  int fd;
  struct stat st;
  if (Error e = openRegularAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, 0, true, path, &fd, &st)) {
    if (ErrnoOf(e) == ELOOP) return Errorf("%s: %w", path, ErrLinkRefused);
    return e;
  }
  if (Error e = OwnEntry(st, path)) {
    ::close(fd);
    return e;
  }
  out->clear();
  if (st.st_size > 0) out->reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  Error err = readToEnd(fd, path, limit, out);
  ::close(fd);
  return err;
}

Error OpenOwnFile(const std::string& path, int flags, mode_t mode, int* fd) {
  struct stat st;
  Error e = openRegularAt(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW, mode, false, path, fd, &st);
  // O_NOFOLLOW answers ELOOP for a link; a pipe without a reader, opened for
  // writing without blocking, ENXIO: both are named for what stands there.
  const int err = ErrnoOf(e);
  if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Errorf("%s: %w", path, ErrLinkRefused);
    if (!S_ISREG(st.st_mode)) return Errorf("%s: %w", path, ErrNotRegular);
  }
  if (e) return e;
  if (Error own = OwnEntry(st, path)) {
    ::close(*fd);
    *fd = -1;
    return own;
  }
  return {};
}

int ListNames(int fd, std::vector<std::string>* out, const char** op) {
  *op = "open";
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int code = errno;
    ::close(own);
    return code;
  }
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") out->emplace_back(n);
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  *op = "readdirent";
  return code;
}

namespace {

std::atomic<unsigned> withheldWays{0};

bool withheld(unsigned way) { return (withheldWays.load(std::memory_order_relaxed) & way) != 0; }

// The mount id of what is open as `fd` where statx gives none: its file
// handle's (asked with no room for the handle itself, the answer is
// EOVERFLOW with the mount id filled in), else the "mnt_id:" line of its
// fdinfo (Linux 3.15). False when neither tells it (a file system without
// file handles, no /proc, a filter).
bool mountOf(int fd, uint64_t* id) {
  if (!withheld(kWayFileHandle)) {
    struct file_handle fh {};
    int mnt = -1;
    if ((::name_to_handle_at(fd, "", &fh, &mnt, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) && mnt >= 0) {
      *id = static_cast<uint64_t>(mnt);
      return true;
    }
  }
  if (withheld(kWayFdinfo | kWayProcFd)) return false;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  // The lines before it ("pos:", "flags:") are short, and so is the whole.
  char buf[512];
  ssize_t n;
  do {
    n = ::read(f, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(f);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nmnt_id:");
  if (!line) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(line + 8, &end, 10);
  if (end == line + 8 || errno != 0 || (*end != '\n' && *end != '\0')) return false;
  *id = v;
  return true;
}

}  // namespace

unsigned WithholdSystemWays(unsigned ways) { return withheldWays.exchange(ways); }

bool SystemWayWithheld(unsigned ways) { return withheld(ways); }

int StatAt(int dir, const char* name, struct stat* st, FileSystem* fs) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  *fs = {};
  struct statx sx;
  const int got = withheld(kWayStatx) ? (errno = ENOSYS, -1)
                                      : ::statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx);
  if (got != 0) {
    // A system without statx (or a filter that refuses it).
    if (errno != ENOSYS && errno != EPERM) return errno;
    if (::fstatat(dir, name, st, flags) != 0) return errno;
  } else {
    *st = {};
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if ((sx.stx_mask & STATX_MNT_ID) && !withheld(kWayStatxMount)) {
      *fs = {st->st_dev, sx.stx_mnt_id, true};
      return 0;
    }
  }
  fs->dev = st->st_dev;
  // Only a folder's mount is asked for (a walk or a removal crosses into
  // folders only), so files cost no more than the look.
  if (!S_ISDIR(st->st_mode)) return 0;
  // The folder opened as itself, so that its status and its mount are of one
  // and the same folder, whatever stands at the name by now (O_PATH without
  // O_DIRECTORY triggers no automount).
  int fd = dir;
  if (*name) {
    do {
      fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    if (::fstat(fd, st) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
  }
  fs->dev = st->st_dev;
  fs->told = mountOf(fd, &fs->mount);
  if (fd != dir) ::close(fd);
  return 0;
}

int ChangeMode(int fd, mode_t mode, ModeWay* took) {
  ModeWay none = ModeWay::None;
  ModeWay& way = took ? *took : none;
  way = ModeWay::None;
  if (::fchmod(fd, mode) == 0) {
    way = ModeWay::Fchmod;
    return 0;
  }
  if (errno != EBADF) return errno;
  // An O_PATH descriptor: fchmodat2 (Linux 6.6) takes it as it is; before it,
  // its own name in /proc leads to the very file it holds.
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452;
#endif
  // EPERM may be a filter's refusal of the call, or the file's own (not
  // the owner's, immutable): /proc tells which where there is one.
  int refused = EOPNOTSUPP;
  if (!withheld(kWayFchmodat2)) {
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) {
      way = ModeWay::Fchmodat2;
      return 0;
    }
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
    if (errno == EPERM) refused = EPERM;
  }
  // Without /proc (a sandbox may mount none) no way is left.
  if (withheld(kWayProcFd)) return refused;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (::chmod(path, mode) != 0) return errno == ENOENT ? refused : errno;
  way = ModeWay::ProcFd;
  return 0;
}

int RemoveEntryAt(int dir, const char* name, int flags) {
  auto remove = [&] {
    if (flags != kAnyEntry) return ::unlinkat(dir, name, flags) == 0 || errno == ENOENT ? 0 : errno;
    // As rm does: a file, or else an empty folder (unlink answers EISDIR).
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
  };
  const int first = remove();
  struct stat st;
  if (first != EACCES || ::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return first;
  const mode_t mode = st.st_mode & 07777, open = mode | S_IWUSR | S_IXUSR;
  if (open == mode || ChangeMode(dir, open) != 0) return first;
  const int second = remove();
  // Given back through the same descriptor, to the same folder; a failure
  // leaves a folder its owner may write, which only gives back to the owner
  // what is its own.
  [[maybe_unused]] const int restored = ChangeMode(dir, mode);
  return second;
}

std::string ShownPath(std::string_view path) {
  constexpr size_t kLimit = 400, kPart = 180;
  if (path.size() <= kLimit) return std::string(path);
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(path[i]) & 0xC0) == 0x80; };
  // A character has at most three bytes after its first: a name that is
  // not UTF-8 (a run of such bytes) is cut where a character would end.
  size_t head = kPart, tail = path.size() - kPart;
  for (int i = 0; i < 3 && head > 0 && cont(head); i++) --head;
  for (int i = 0; i < 3 && tail < path.size() && cont(tail); i++) ++tail;
  std::string out(path.substr(0, head));
  out += "…";
  out += path.substr(tail);
  return out;
}

FolderWalk::~FolderWalk() {
  if (fd_ >= 0) ::close(fd_);
}

Error FolderWalk::Open(int at, const std::string& name, const std::string& shown, const ID* want) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErr("open", ShownPath(shown), errno);
  return push(fd, shown, want, false);
}

Error FolderWalk::Down(const std::string& name, const ID* want, bool sameFS, int via) {
  const int fd = via >= 0 ? ::openat(via, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return PathErr("open", Path(name), code);
  }
  return push(fd, name, want, sameFS);
}

Error FolderWalk::Up() {
  if (levels_.size() <= 1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    levels_.clear();
    return {};
  }
  const int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return PathErr("open", Path(".."), code);
  }
  struct stat st;
  const ID& above = levels_[levels_.size() - 2].id;
  if (::fstat(fd, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
    ::close(fd);
    return Errorf("%s: %w", Path(), ErrFolderMoved);
  }
  ::close(fd_);
  fd_ = fd;
  levels_.pop_back();
  return {};
}

std::string FolderWalk::Path(std::string_view child) const {
  std::string p;
  for (const Level& l : levels_) {
    if (!p.empty()) p.push_back('/');
    p += l.name;
  }
  if (!child.empty()) p.append("/").append(child);
  return ShownPath(p);
}

namespace {

// What a folder on `fs` below a tree on `top` is, when the two differ: one
// whose mount is not told cannot be said to lie elsewhere.
Error otherFileSystem(const std::string& path, const FileSystem& fs, const FileSystem& top) {
  return Errorf("%s: %w", path, fs.told && top.told ? ErrOtherFileSystem : ErrMountUnknown);
}

}  // namespace

Error FolderWalk::push(int fd, const std::string& name, const ID* want, bool sameFS) {
  // Built for a failure only: the path grows with the depth.
  auto shown = [&] { return levels_.empty() ? ShownPath(name) : Path(name); };
  struct stat st;
  FileSystem fs;
  if (const int code = StatAt(fd, "", &st, &fs)) {
    ::close(fd);
    return PathErr("open", shown(), code);
  }
  // What is open may have become a mount point, or been swapped, since it
  // was looked at.
  Error wrong;
  if (want && (st.st_dev != want->dev || st.st_ino != want->ino))
    wrong = Errorf("%s: %w", shown(), ErrFolderMoved);
  else if (sameFS && !levels_.empty() && !(fs == levels_.front().fs))
    wrong = otherFileSystem(shown(), fs, levels_.front().fs);
  if (wrong) {
    ::close(fd);
    return wrong;
  }
  std::vector<std::string> names;
  if (list_) {
    const char* op = "open";
    if (const int code = ListNames(fd, &names, &op)) {
      ::close(fd);
      return PathErr(op, shown(), code);
    }
    std::sort(names.begin(), names.end());
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  levels_.push_back({name, {st.st_dev, st.st_ino}, fs, std::move(names), 0, false});
  return {};
}

namespace {
std::atomic<RemovalWatch> removalWatch{nullptr};

Error removeTree(int parent, const std::string& name, const std::string& shown, bool (*isLink)(const struct stat&),
                 RemovalBound* bound) {
  // Within a bound: one more entry looked at, or the end, named at `path`.
  auto spent = [bound](const auto& path) -> Error {
    if (!bound) return {};
    if (bound->looked >= bound->entries)
      return Errorf("%s: %w (просмотрено записей: %d)", path(), ErrRemovalBound, bound->looked);
    bound->looked++;
    return {};
  };
  auto theirs = [bound](const struct stat& st) { return bound && st.st_uid != ::geteuid(); };
  auto link = [isLink](const struct stat& st) { return isLink ? isLink(st) : S_ISLNK(st.st_mode); };
  // A name that is not to be entered goes as it is: a folder that counts as
  // a link by rmdir, anything else by unlink.
  auto removeName = [](int at, const std::string& n, const struct stat& st) {
    return ::unlinkat(at, n.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
  };
  // A folder that denies its owner reading, writing or entering is opened up
  // first, through a descriptor of it (O_PATH needs no right on it) into *via,
  // which must hold a folder on `fs`: for a folder in the tree the tree's file
  // system; for the top, the folder `same` looked at (`fs` being its file
  // system). Else a mount or a folder put there since the look stays as it is
  // and is the answer. When opening it fails, or changing the mode, the walk's
  // own open tells what stands in the way. `path` makes the folder's path, for
  // a failure only (it grows with the depth).
  auto openUp = [](int at, const std::string& n, const struct stat& st, const FileSystem& fs,
                   const struct stat* same, const auto& path, int* via) -> Error {
    *via = -1;
    if ((st.st_mode & 0700) == 0700) return {};
    const int fd = ::openat(at, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat now;
    FileSystem nfs;
    Error wrong;
    if (const int code = StatAt(fd, "", &now, &nfs))
      wrong = PathErr("lstat", path(), code);
    else if (!(nfs == fs) && (!same || (nfs.told && fs.told)))
      wrong = otherFileSystem(path(), nfs, fs);
    else if (same && (now.st_dev != same->st_dev || now.st_ino != same->st_ino))
      wrong = Errorf("%s: %w", path(), ErrFolderMoved);
    if (wrong) {
      ::close(fd);
      return wrong;
    }
    if (ChangeMode(fd, (now.st_mode & 07777) | 0700) == 0) {
      *via = fd;
    } else {
      ::close(fd);
    }
    return {};
  };
  struct stat st;
  FileSystem fs;
  if (Error e = spent([&] { return ShownPath(shown); })) return e;
  if (const int code = StatAt(parent, name.c_str(), &st, &fs))
    return code == ENOENT ? Error() : PathErr("lstat", ShownPath(shown), code);
  if (!S_ISDIR(st.st_mode) || link(st)) {
    if (!removeName(parent, name, st)) return PathErr("remove", ShownPath(shown), errno);
    return {};
  }
  // Another user's folder goes only when empty: emptying it is theirs to do.
  if (theirs(st)) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return Errorf("%s: %w (владелец %d): в чужую папку удаление не входит", ShownPath(shown), ErrNotOwn, st.st_uid);
  }

  // From `name` down to the folder being emptied; a Level's `failed`: something
  // below it stays, so it stays too.
  FolderWalk w(true);
  Error first;
  auto fail = [&](Error e) {
    if (!first) first = std::move(e);
    if (!w.Empty()) w.Back().failed = true;
  };
  int via;
  if (Error e = openUp(parent, name, st, fs, &st, [&] { return ShownPath(shown); }, &via)) return e;
  Error opened = via >= 0 ? w.Open(via, ".", shown) : w.Open(parent, name, shown);
  if (via >= 0) ::close(via);
  if (opened) return ErrnoOf(opened) == ENOENT ? Error() : opened;
  const FileSystem top = w.Back().fs;  // the removal stays on it
  while (!w.Empty()) {
    FolderWalk::Level& l = w.Back();
    if (l.next < l.names.size()) {
      const std::string n = l.names[l.next++];
      struct stat cst;
      FileSystem cfs;
      if (Error e = spent([&] { return w.Path(n); })) {
        fail(std::move(e));
        return first;  // the rest stays
      }
      if (const int code = StatAt(w.Fd(), n.c_str(), &cst, &cfs); code != 0) {
        if (code != ENOENT) fail(PathErr("lstat", w.Path(n), code));
      } else if (S_ISDIR(cst.st_mode) && !link(cst)) {
        // A mount point: what it shows is not the tree's, and is left as it
        // is (not even opened up).
        int cvia;
        if (!(cfs == top)) {
          fail(otherFileSystem(w.Path(n), cfs, top));
        } else if (theirs(cst)) {
          if (::unlinkat(w.Fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            fail(Errorf("%s: %w (владелец %d): в чужую папку удаление не входит", w.Path(n), ErrNotOwn, cst.st_uid));
        } else if (bound && w.Depth() > bound->depth) {
          fail(Errorf("%s: %w (глубже %d уровней)", w.Path(n), ErrRemovalBound, bound->depth));
        } else if (Error e = openUp(w.Fd(), n, cst, top, nullptr, [&] { return w.Path(n); }, &cvia)) {
          fail(std::move(e));
        } else {
          Error down = w.Down(n, nullptr, true, cvia);
          if (cvia >= 0) ::close(cvia);
          if (down && ErrnoOf(down) != ENOENT) fail(std::move(down));
        }
      } else {
        if (const RemovalWatch watch = removalWatch.load(std::memory_order_relaxed)) watch();
        if (!removeName(w.Fd(), n, cst)) fail(PathErr("remove", w.Path(n), errno));
      }
      continue;
    }
    // Emptied (or not, when something below failed): back up to the folder
    // it was entered from, which must still be the one above it.
    const bool failed = l.failed;
    const std::string n = l.name;
    const bool top = w.Depth() == 1;
    if (Error e = w.Up()) {
      if (!first) first = std::move(e);
      return first;
    }
    if (failed) {
      if (!top) w.Back().failed = true;
      continue;
    }
    if (::unlinkat(top ? parent : w.Fd(), top ? name.c_str() : n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      fail(PathErr("remove", top ? ShownPath(shown) : w.Path(n), errno));
  }
  return first;
}

}  // namespace

RemovalWatch WatchRemovals(RemovalWatch watch) { return removalWatch.exchange(watch); }

Error RemoveTree(int parent, const std::string& name, const std::string& shown,
                 bool (*isLink)(const struct stat&)) {
  return removeTree(parent, name, shown, isLink, nullptr);
}

Error RemoveTreeWithin(int parent, const std::string& name, const std::string& shown, RemovalBound* bound) {
  return removeTree(parent, name, shown, nullptr, bound);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // Whatever a crash or another program left under the temporary name goes
  // first: a folder there would fail every save, and a link would lead the
  // write elsewhere. Nothing of ours lives there between saves.
  if (::unlink(tmp.c_str()) != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EPERM)) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathErr("open", tmp, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathErr(op, tmp, err);
  };
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathErr("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Wrap(Errno(err), "rename " + tmp + " " + path + ": " + Errno(err).Message());
  }
  // Make the rename itself durable.
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

FileState QueryFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::Exists;
  if (errno == ENOENT || errno == ENOTDIR) return FileState::Missing;
  return FileState::Unknown;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

}  // namespace base
