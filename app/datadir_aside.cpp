// What the start sets aside in the data folder, the names it gives them, and
// the earlier set-asides that give way.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/datadir.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

const base::Error ErrBesideTheirDatabase = base::NewError("при базе, в которой есть чужие файлы");

namespace {

// The random part of the names the start gives what it sets aside where no
// name of its own is free: letters and digits, as many as kAsideRandom.
constexpr std::string_view kAsideLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kAsideRandom = 12;

// Whether `name` is `prefix` with a random part as the start gives.
bool asideShape(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kAsideRandom || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size()))
    if (kAsideLetters.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

namespace detail {

// `prefix` and a random part: no one can tell it beforehand.
base::Error randomName(const std::string& prefix, std::string* out) {
  unsigned char b[kAsideRandom];
  ssize_t n;
  do {
    n = ::getrandom(b, sizeof b, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof b)) return base::Errorf("getrandom: %w", base::Errno(n < 0 ? errno : EIO));
  *out = prefix;
  for (const unsigned char c : b) out->push_back(kAsideLetters[c % kAsideLetters.size()]);
  return {};
}

// Renames `from` of the folder open as `src` to `to` in the folder open as
// `dst`, never over what stands there (RENAME_NOREPLACE): 0 or the errno.
int renameFree(int src, const char* from, int dst, const char* to) {
  return ::renameat2(src, from, dst, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// The failure of renameFree for `shown`: a file system that does not take
// the flag (EINVAL) gets no plain rename instead, and is named for it.
base::Error renameErr(const std::string& shown, int err) {
  if (err == EINVAL)
    return base::Errorf("%w: файловая система не переименовывает, не заменяя (RENAME_NOREPLACE)",
                        base::PathErr("rename", shown, err));
  return base::PathErr("rename", shown, err);
}

// Renames `from` of the folder open as `src` into the folder open as `dst`
// to a name of its own there, `prefix` and a random part (*to gets it): one
// that is taken (EEXIST) is drawn anew. 0 or the errno.
int renameAside(int src, const char* from, int dst, const std::string& prefix, std::string* to) {
  int err = EEXIST;
  for (int n = 0; n < kAsideTries && err == EEXIST; n++) {
    if (randomName(prefix, to)) return EAGAIN;
    err = renameFree(src, from, dst, to->c_str());
  }
  return err;
}

// The removals of earlier set-asides of one start share one bound:
// closeDataDir sets it anew, tidyDataDir goes on with what is left.
base::RemovalBound startBound{kMaxRemovalEntries, kMaxRemovalDepth, 0};

}  // namespace detail

bool isAsideName(std::string_view name) {
  if (asideShape(name, kAsideWithin)) return true;
  return name.size() > 5 && name.front() == '.' && (name.ends_with(".bad") || name.find(".bad.") != name.npos);
}

namespace {

// Whether `name` is one a set-aside beside an earlier `bad` in the data
// folder gets (`bad`, "-" and a random part) or got from earlier versions
// ("<bad>.<n>").
bool besideName(std::string_view name, const std::string& bad) {
  if (asideShape(name, bad + "-")) return true;
  if (name.size() <= bad.size() + 1 || !name.starts_with(bad + ".")) return false;
  return name.substr(bad.size() + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the user's own earlier set-asides beside `bad` in the data folder
// open as `fd` (`dir`) within the start's bound, each told on *gaveWay (what
// does not go too); another user's, or a link, at such a name is not the
// start's and stays.
void removeBeside(int fd, const std::string& dir, const std::string& bad, std::vector<SetAside>* gaveWay) {
  base::Fd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = own ? ::fdopendir(own.get()) : nullptr;
  if (!d) return;  // none found: the new one goes beside all the same
  own.release();   // closed with the stream
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (besideName(e->d_name, bad) && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_uid == ::geteuid() && !S_ISLNK(st.st_mode))
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    SetAside g;
    const std::string shown = base::JoinPath(dir, n);
    if (base::Error e = base::RemoveTreeWithin(fd, n, shown, &startBound)) {
      g.earlier = shown;
      g.earlierErr = e;
    } else {
      g.removed = shown;
    }
    gaveWay->push_back(std::move(g));
  }
}

// Moves the earlier set-aside `bad` of the data folder open as `fd` (`dir`),
// which did not go within the start's bound, out of the way to kLeftover,
// one name kept from start to start for that: the one there from an earlier
// start goes first, as far as what is left of the bound goes (told on
// *gaveWay, whether it went or not). True when moved.
bool leaveAside(int fd, const std::string& dir, const std::string& bad, std::vector<SetAside>* gaveWay) {
  struct stat st;
  if (::fstatat(fd, kLeftover, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    SetAside g;
    const std::string shown = base::JoinPath(dir, kLeftover);
    if (base::Error e = base::RemoveTreeWithin(fd, kLeftover, shown, &startBound)) {
      g.earlier = shown;
      g.earlierErr = e;
      gaveWay->push_back(std::move(g));
      return false;
    }
    g.removed = shown;
    gaveWay->push_back(std::move(g));
  }
  return renameFree(fd, bad.c_str(), fd, kLeftover) == 0;
}

}  // namespace

namespace detail {

// Makes room in the data folder open as `fd` (`dir`; only the user may write
// in it) for a set-aside named `bad`. Whatever stands there (an earlier
// set-aside, or what another user put there while they could) is removed
// within the start's bound (a->removed); what does not go is moved out of
// the way to kLeftover, as leaveAside does (a->earlier, earlierErr and
// earlierTo tell it). Where that fails too, the new set-aside goes beside
// it, at a name of its own: answers "" then, else `bad`, free now. Either
// way the user's own earlier ones beside it (from starts when it stayed)
// give way. *gaveWay gets what else gave way, or did not.
std::string makeRoom(int fd, const std::string& dir, const std::string& bad, SetAside* a,
                     std::vector<SetAside>* gaveWay) {
  struct stat st;
  if (::fstatat(fd, bad.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return bad;
    removeBeside(fd, dir, bad, gaveWay);  // what stands there cannot be told
    return "";
  }
  const std::string shown = base::JoinPath(dir, bad);
  base::Error e = base::RemoveTreeWithin(fd, bad, shown, &startBound);
  if (!e) {
    a->removed = shown;
    return bad;
  }
  a->earlier = shown;
  a->earlierErr = e;
  const bool left = leaveAside(fd, dir, bad, gaveWay);
  removeBeside(fd, dir, bad, gaveWay);  // from starts when it stayed
  if (!left) return "";
  a->earlierTo = base::JoinPath(dir, kLeftover);
  return bad;
}

// Moves `name` of the data folder open as `fd` (`dir`) aside to its name
// with ".bad" appended, room made as makeRoom does, or beside an earlier one
// that stays; what was wrong is `why`. The move goes on *out for the log
// (after what gave way for it); false when it could not be done.
bool setAside(int fd, const std::string& dir, const std::string& name, const base::Error& why, bool theirs,
              std::vector<SetAside>* out) {
  const std::string shown = base::JoinPath(dir, name), bad = name + ".bad";
  SetAside a{shown, "", why, {}, theirs, {}, {}, {}, {}};
  std::vector<SetAside> gaveWay;
  std::string to = makeRoom(fd, dir, bad, &a, &gaveWay);
  const int err = to.empty() ? renameAside(fd, name.c_str(), fd, bad + "-", &to)
                             : renameFree(fd, name.c_str(), fd, to.c_str());
  if (err != 0)
    a.err = renameErr(shown, err);
  else
    a.to = base::JoinPath(dir, to);
  out->insert(out->end(), std::make_move_iterator(gaveWay.begin()), std::make_move_iterator(gaveWay.end()));
  out->push_back(std::move(a));
  return !out->back().err;
}

// Whether the entry of the data folder open as `fd` is another user's.
bool othersEntry(int fd, const char* name) {
  struct stat st;
  return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid();
}

}  // namespace detail

namespace {

// The library's database at the data folder's top, and the files SQLite
// keeps beside it, which belong to it alone.
constexpr const char* kDatabaseFiles[] = {"app.db", "app.db-wal", "app.db-shm", "app.db-journal"};

}  // namespace

namespace detail {

// Where another user's entry stands at any of the database's names in the
// data folder open as `fd` (`dir`), the database refuses to open at every
// start, or would read what they wrote (a journal rolled back, a log
// replayed into the user's records): each of theirs is set aside, as
// setAside does. The user's own database stays, with its own files beside
// it. Only where the database itself is theirs do the user's own files
// beside it go too, once all of theirs went: they belong to the database
// that goes (SQLite would drop a log or journal beside a new database), and
// the start makes a new one. When all of them are the user's own, nothing
// moves.
void setAsideTheirDatabase(int fd, const std::string& dir, std::vector<SetAside>* out) {
  std::vector<std::pair<const char*, base::Error>> theirs;  // and why
  std::vector<const char*> own;
  bool theirDatabase = false;
  for (const char* name : kDatabaseFiles) {
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // none there
    if (st.st_uid == ::geteuid()) {
      own.push_back(name);
    } else {
      theirs.emplace_back(name, base::OwnEntry(st, base::JoinPath(dir, name)));
      theirDatabase = theirDatabase || std::string_view(name) == "app.db";
    }
  }
  if (theirs.empty()) return;
  bool allWent = true;
  for (const auto& [name, why] : theirs) {
    allWent = setAside(fd, dir, name, why, true, out) && allWent;
    out->back().database = theirDatabase ? SetAside::Database::replaced : SetAside::Database::kept;
  }
  if (!theirDatabase || !allWent) return;  // the user's own database stays, or the one refused as it stands keeps them
  for (const char* name : own) {
    const std::string shown = base::JoinPath(dir, name);
    setAside(fd, dir, name, base::Errorf("%s: %w", shown, ErrBesideTheirDatabase), false, out);
    out->back().database = SetAside::Database::replaced;
  }
}

}  // namespace detail

}  // namespace app
