// The look below the web view's profile: what is narrowed in place, and what
// is found to be set aside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "app/datadir.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

const base::Error ErrNotLookedThrough = base::NewError("не просмотрена до конца");

namespace {

// The user's own entry at `path` whose mode could not be changed (`err`):
// it stays where it is, since the data folder is closed to others by now.
void unchanged(ProfileLook* look, const std::string& path, mode_t mode, int err) {
  look->t->unchanged.push_back(path);
  if (!look->t->unchangedErr)
    look->t->unchangedErr =
        base::Errorf("%s (права %s): %w", path, base::OctalMode(mode), base::PathErr("chmod", path, err));
}

}  // namespace

namespace detail {

// Opens for reading the user's folder `name` in the folder open as `at`
// (`path` for the texts) for the look; what is opened is what is judged. One
// that denies its owner reading, writing or entering gets that back (u+rwx),
// and one others may write in is narrowed to no group or other write, both
// through its descriptor (fchmod; for one that cannot be read, an O_PATH
// one, changed as base::ChangeMode can). Where its mode cannot be changed it
// stays as it is (t->unchanged), looked through where it can be read. None
// with *why set: it is not the user's or cannot be looked through; none with
// no *why: it is gone meanwhile, or it can be neither read nor opened up.
base::Fd openForLook(int at, const char* name, const std::string& path, ProfileLook* look, base::Error* why) {
  *why = {};
  base::Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  base::Fd held;  // the folder, where it cannot be read
  if (!fd && errno == EACCES) held.reset(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int got = fd ? fd.get() : held.get();
  auto fail = [&](base::Error e) {
    *why = std::move(e);
    return base::Fd();
  };
  if (got < 0) {
    if (errno != ENOENT)  // else removed meanwhile
      *why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, errno));
    return {};
  }
  struct stat st;
  if (::fstat(got, &st) != 0)
    return fail(base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("stat", path, errno)));
  if (st.st_uid != ::geteuid()) return fail(base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, st.st_uid));
  const mode_t mode = st.st_mode & 07777, want = (mode | S_IRWXU) & ~(S_IWGRP | S_IWOTH);
  if (want != mode) {
    if (const int err = base::ChangeMode(got, want); err != 0) {
      // One the look cannot read that its owner may pass through: the web
      // view would open what is in it by name, unlooked at.
      if (!fd && (mode & S_IXUSR))
        return fail(base::Errorf("%s: %w (права %s): %w", path, ErrNotLookedThrough, base::OctalMode(mode),
                                 base::PathErr("chmod", path, err)));
      unchanged(look, path, mode, err);
      return fd;  // none where neither the look nor the web view can enter it
    }
    if (mode & (S_IWGRP | S_IWOTH)) look->t->narrowed.push_back(path);
    if ((mode & S_IRWXU) != S_IRWXU) look->t->opened.push_back(path);
  }
  if (!fd) {
    fd.reset(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    const int err = errno;
    if (!fd) *why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, err));
  }
  return fd;
}

}  // namespace detail

namespace {

// Narrows the user's file `name` in the folder open as `at` (`path`; `st`
// its status as the look saw it), which others may write in, through a
// descriptor of its own that is checked to be the file looked at (opened for
// reading where its owner may read it, for fchmod; else O_PATH, changed as
// base::ChangeMode can): to no group or other write, and with a second name
// (which whoever could write in it may have made, outside the data folder
// closed to others; the network cache's records are second names of its
// blobs) to the owner alone, so that the other name reaches nothing. Where
// its mode cannot be changed (a read-only or immutable file, no way to
// change it through the descriptor) it stays as it is, in the data folder
// closed to others (t->unchanged).
void narrowFile(int at, const char* name, const struct stat& st, const std::string& path, ProfileLook* look) {
  const mode_t mode = st.st_mode & 07777, want = st.st_nlink > 1 ? mode & S_IRWXU : mode & ~(S_IWGRP | S_IWOTH);
  base::Fd fd(mode & S_IRUSR ? ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
  if (!fd && (!(mode & S_IRUSR) || errno != ENOENT)) fd.reset(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) unchanged(look, path, mode, errno);  // else removed meanwhile
    return;
  }
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) {
    unchanged(look, path, mode, errno);
  } else if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    if (const int err = base::ChangeMode(fd.get(), want); err != 0)
      unchanged(look, path, mode, err);
    else
      look->t->narrowedFiles.push_back(path);
  }  // else replaced meanwhile, by the user's own (only they may write in the folder): a new file
}

}  // namespace

namespace detail {

// Looks through the folder open as `dir` (taken over and closed here),
// `rel` below the profile ("" the top), its entries at level `depth`: what
// another user could have put there (an entry of theirs, a link: the web
// view makes none, and follows them wherever they lead) and what cannot be
// looked through go to look->found, narrowly, and the look goes on around
// them; the user's folders and files open to others are narrowed in place,
// and a folder that denies its owner access is given it back. In the network
// cache the first such thing ends the look instead and is returned: the
// cache is set aside whole.
base::Error looseBelow(base::Fd dir, const std::string& rel, int depth, ProfileLook* look) {
  const std::string shown = rel.empty() ? look->top : base::JoinPath(look->top, rel);
  // What is wrong with `at` (below the profile): noted, or in the cache the end of the look.
  auto wrong = [look](const std::string& at, base::Error why) -> base::Error {
    if (look->inCache) return why;
    look->found.emplace_back(at, std::move(why));
    return {};
  };
  DIR* d = ::fdopendir(dir.get());
  if (!d) {
    const int err = errno;
    return wrong(rel, base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, err)));
  }
  dir.release();  // closed with the stream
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
    // At a name the web view never uses: the user's own, an earlier start's
    // set-aside, gives way when another one is made in its folder; another
    // user's stays out of the web view's way, told. A link there is judged
    // as any link.
    if (isAsideName(name) && !S_ISLNK(st.st_mode)) {
      if (st.st_uid == ::geteuid())
        look->earlier.push_back(at);
      else
        look->t->passedOver.push_back(path);
      continue;
    }
    if (st.st_uid != ::geteuid()) {
      why = wrong(at, base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, st.st_uid));
    } else if (S_ISLNK(st.st_mode)) {
      why = wrong(at, base::Errorf("%s: %w", path, base::ErrLinkRefused));
    } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH))) {
      narrowFile(::dirfd(d), e->d_name, st, path, look);
    } else if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxProfileDepth) {
        why = wrong(at, base::Errorf("%s: %w (глубже %d уровней)", path, ErrNotLookedThrough, kMaxProfileDepth));
        continue;
      }
      if (!look->inCache && at == kNetworkCache) {
        look->cacheSeen = true;
        continue;
      }
      base::Error bad;
      base::Fd sub = openForLook(::dirfd(d), e->d_name, path, look, &bad);
      if (sub)
        why = looseBelow(std::move(sub), at, depth + 1, look);
      else if (bad)
        why = wrong(at, bad);
    }
  }
  ::closedir(d);
  return why;
}

// Opens the folder `rel` below the folder open as `at` (O_PATH), one
// element at a time, following no link; with `make`, the missing ones are
// made (for the owner only). None with errno on failure.
base::Fd openBelow(int at, const std::string& rel, bool make) {
  base::Fd cur(::dup(at));
  for (size_t from = 0; cur && from < rel.size();) {
    size_t end = rel.find('/', from);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(from, end - from);
    from = end + 1;
    if (make && ::mkdirat(cur.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return {};  // errno kept
    cur = base::Fd(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

}  // namespace detail

}  // namespace app
