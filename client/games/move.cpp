#include "client/games/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "client/games/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/unicode.h"
#include "pkg/base/strings.h"
#include "pkg/cas/cas.h"
#include "pkg/manifest/manifest.h"
#include "platform/fs/fs.h"

namespace games {

namespace {

const base::Logger& quietLogger() {
  static const base::Logger l;
  return l;
}

std::string join(const std::string& a, const std::string& b) { return base::JoinPath(a, b); }

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Same folder, or one inside the other.
bool nested(const std::string& a, const std::string& b) {
  return a == b || inside(a, b) || inside(b, a);
}

// The path exists and is a folder (a final link is not followed).
bool dirExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in the folder open as `fd` (`dir` names it), in byte order.
base::Error listDirAt(int fd, const std::string& dir, std::vector<std::string>* out) {
  out->clear();
  base::Fd rfd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rfd) return base::PathErr("open", dir, errno);
  DIR* d = ::fdopendir(rfd.get());
  if (!d) return base::PathErr("open", dir, errno);  // the descriptor closes, errno kept
  rfd.release();  // the folder's stream owns it now
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out->push_back(std::move(n));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::PathErr("readdir", dir, err);
  std::sort(out->begin(), out->end());
  return {};
}

// Removes the folder when it is empty; failures are ignored.
void removeIfEmpty(const std::string& dir) { ::rmdir(dir.c_str()); }

base::Error problem(std::string_view code, const std::string& detail) {
  return NewProblem(code, detail);
}

// The folder at a path, a final link followed, held open to be looked at
// (O_PATH: looking takes no right on it); -1 and errno when none opens.
int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the folder open as `fd` is the folder `want` or lies below it:
// the walk goes up through ".." from the folder itself, so that a link, a
// bind mount or a path that names it another way tells nothing, and ends at
// the top of the tree (a folder that is its own parent).
base::Error within(int fd, const struct stat& want, bool* in) {
  *in = false;
  base::Fd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return base::Errno(errno);
  auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
  base::Error err;
  for (;;) {
    struct stat st, ust;
    if (::fstat(cur.get(), &st) != 0) {
      err = base::Errno(errno);
      break;
    }
    if (same(st, want)) {
      *in = true;
      break;
    }
    base::Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
      err = base::Errno(errno);
      break;
    }
    if (::fstat(up.get(), &ust) != 0) err = base::Errno(errno);
    if (err || same(ust, st)) break;  // a folder that is its own parent is the top
    cur = std::move(up);
  }
  return err;
}

// The folder a path names when it is one, a final link followed, else its
// nearest folder above: where a move would make it.
std::string nearestFolder(std::string p) {
  struct stat st;
  while (!(::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") break;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return p;
}

constexpr const char* kNested = "новая папка совпадает с папкой библиотеки или вложена в неё";

// The new folder, open as `newFd` (`there`: the folder itself; else its
// nearest folder above, `at`, where the move would make it), and the library
// are apart: neither is the other or lies inside it. Judged by the folders
// themselves, each opened once with a final link followed, not by their
// paths: a link into the library, or a bind mount of it, names it another way.
base::Error apart(const std::string& oldRoot, int newFd, const std::string& at, bool there) {
  auto unsure = [&](const std::string& folder, const base::Error& e) {
    return problem(kMoveTarget, base::Sprintf("не удалось сравнить папку %s с папкой библиотеки: %v", folder, e));
  };
  const int oldFd = openFolder(oldRoot);
  if (oldFd < 0) return moveError(base::PathErr("open", oldRoot, errno));
  const base::Fd oldClosed(oldFd);
  struct stat ost, nst;
  if (::fstat(oldFd, &ost) != 0) return unsure(oldRoot, base::Errno(errno));
  if (::fstat(newFd, &nst) != 0) return unsure(at, base::Errno(errno));
  bool in = false;
  if (base::Error e = within(newFd, ost, &in)) return unsure(at, e);
  if (in) return problem(kMoveTarget, kNested);
  // A folder yet to be made holds nothing, the library least of all.
  if (!there) return {};
  if (base::Error e = within(oldFd, nst, &in)) return unsure(at, e);
  if (in) return problem(kMoveTarget, kNested);
  return {};
}

// Why the new folder does not open as a folder (`code`, the open's errno):
// it is to be made (*made: the folder above it where it would be, open as
// *fd; no error), or it, or what stands on its way there, is a link to no
// folder (to nothing, to something else, round in a circle) or something
// else than a folder, or a folder or a link that cannot be opened for
// another reason, told as that error.
base::Error notOpened(const std::string& newRoot, int code, std::string* made, int* fd) {
  made->clear();
  *fd = -1;
  std::string p = newRoot;
  struct stat st;
  while (::lstat(p.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR && err != ELOOP) return moveError(base::PathErr("lstat", p, err));
    p = base::DirName(p);
  }
  if (p != newRoot) {
    *fd = openFolder(p);
    code = errno;
    if (*fd >= 0) {
      *made = p;
      return {};
    }
  }
  if (S_ISLNK(st.st_mode) && (code == ENOTDIR || code == ENOENT || code == ELOOP))
    return problem(kLinkNotFolder,
                   base::Sprintf("%s — ссылка на %s, %s", p, linkTarget(AT_FDCWD, p),
                                 code == ENOTDIR ? "а это не папка"
                                 : code == ELOOP ? "а по ней не дойти до папки: ссылки ведут по кругу или их слишком много"
                                                 : "а его нет"));
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return problem(kNotFolder, base::Sprintf("%s — не папка", p));
  return moveError(base::PathErr("open", p, code));
}

base::Error checkMove(const std::string& oldIn, const std::string& newIn, std::string* oldRoot,
                      std::string* newRoot) {
  if (!absolute(oldIn) || !absolute(newIn))
    return base::Errorf("%w: папки переноса не заданы", ErrInvalid);
  *oldRoot = base::CleanPath(oldIn);
  *newRoot = base::CleanPath(newIn);
  if (nested(*oldRoot, *newRoot)) return problem(kMoveTarget, kNested);
  if (!dirExists(join(*oldRoot, kGamesDir)))
    return problem(kDisk, base::Sprintf("в папке %s нет библиотеки", *oldRoot));
  // The new folder as the user named it, resolved once: a link to a folder
  // (one on another disk, say) is that folder, as the library is; a link to
  // anything else is told as a link. The path stays as named.
  int fd = openFolder(*newRoot);
  std::string at;  // the folder above a new folder yet to be made
  if (fd < 0)
    if (base::Error e = notOpened(*newRoot, errno, &at, &fd)) return e;
  const base::Fd fdClosed(fd);
  const bool missing = !at.empty();
  if (!missing) at = *newRoot;
  if (base::Error e = apart(*oldRoot, fd, at, !missing)) return e;
  if (missing) return {};
  std::vector<std::string> names;
  if (base::Error e = listDirAt(fd, *newRoot, &names)) return moveError(e);
  if (names.empty() || !readMarker(*newRoot).empty()) return {};
  return problem(kMoveTarget, base::Sprintf("в папке %s уже есть файлы", *newRoot));
}

// Free bytes at a path or, when it cannot be queried, at its nearest parent
// that can.
base::Error freeAt(const std::string& path,
                   const std::function<base::Error(const std::string&, diskspace::Usage*)>& usage,
                   uint64_t* free) {
  std::string p = path;
  base::Error last;
  for (;;) {
    diskspace::Usage u;
    last = usage(p, &u);
    if (!last) {
      *free = u.Free;
      return {};
    }
    const size_t slash = p.rfind('/');
    std::string parent = slash == 0 ? "/" : slash == std::string::npos ? p : p.substr(0, slash);
    if (parent == p) break;
    p = parent;
  }
  *free = 0;
  return last;
}

// The folder takes a new file: one is made and removed again. A folder on a
// read-only medium, or one the user may not write to, is refused as such; a
// full disk as one; anything else as the disk error it is.
base::Error writableFolder(const std::string& dir) {
  std::string probe = join(dir, ".tavrin-probe-XXXXXX");
  const base::Fd fd(::mkstemp(probe.data()));
  if (!fd) {
    const int err = errno;
    if (err == EROFS || err == EACCES || err == EPERM)
      return problem(kReadOnly, base::Sprintf("в папку %s нельзя записывать: %v", dir, base::Errno(err)));
    if (err == ENOSPC || err == EDQUOT)
      return problem(kNoSpace, base::Sprintf("в папке %s нет места: %v", dir, base::Errno(err)));
    return moveError(base::PathErr("create", probe, err));
  }
  ::unlink(probe.c_str());
  return {};
}

base::Error cacheMTimes(const base::Context& ctx, DB& db,
                        textMap<int64_t>* out) {
  base::Error err = db.run(ctx, [&](Conn& c) -> base::Error {
    Rows rows;
    if (base::Error e = c.Query("SELECT sha256, mtime FROM cache_blobs", {}, &rows)) return e;
    while (rows.Next()) {
      std::string h;
      int64_t t = 0;
      if (base::Error e = rows.Scan({&h, &t})) return e;
      (*out)[h] = t;
    }
    return rows.Err();
  });
  if (err) return base::Errorf("чтение записей кэша: %w", err);
  return {};
}

base::Error setGameDirs(Tx& t, const std::map<int64_t, std::string>& dirs) {
  for (const auto& [id, dir] : dirs)
    if (base::Error e = t.Exec("UPDATE games SET dir = ? WHERE id = ?", {dir, id}))
      return base::Errorf("запись о папке игры: %w", e);
  return {};
}

// The database names every game's new folder.
bool switched(const base::Context& ctx, DB& db, const std::map<int64_t, std::string>& dirs) {
  std::vector<Game> gs;
  if (db.Games(ctx, &gs) || gs.empty() || gs.size() != dirs.size()) return false;
  for (const Game& g : gs) {
    auto it = dirs.find(g.ID);
    if (it == dirs.end() || base::CleanPath(it->second) != base::CleanPath(g.Dir)) return false;
  }
  return true;
}

// The path of a blob relative to the library root; "" for a malformed hash.
std::string cacheRel(const std::string& hash) {
  if (!cas::ValidHash(hash)) return "";
  return std::string(kCacheDir) + "/blobs/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" +
         hash;
}

base::Error movedDirs(const std::string& oldRoot, const std::string& newRoot,
                      const std::vector<Game>& gs, std::map<int64_t, std::string>* out) {
  const std::string oldGames = join(oldRoot, kGamesDir), newGames = join(newRoot, kGamesDir);
  for (const Game& g : gs) {
    const std::string d = base::CleanPath(g.Dir);
    if (!absolute(g.Dir) || !inside(oldGames, d))
      return problem(kInternal, base::Sprintf("папка игры %s лежит вне библиотеки", g.Dir));
    (*out)[g.ID] = newGames + d.substr(oldGames.size());
  }
  return {};
}

// ---- walking below open folders -------------------------------------------------

// A folder as the scan saw it.
using ident = base::FolderWalk::ID;

// An entry that leads out of the library: a link, or a folder of another file
// system than the library's (a mount point, the counterpart of a junction or
// a mounted volume: a bind mount shows a folder of the same device once more,
// which only its mount tells apart). A mounted file is no folder and stays
// what it is. Refused as ErrUnsafePath naming `path`, a mount as the
// removal names one; a folder whose mount (or the library's) no way tells
// cannot be said to lie in the library, and is refused saying so, with its
// reason: no retry helps there.
base::Error leadsOut(const struct stat& st, const base::FileSystem& fs, const base::FileSystem& library,
                     const std::string& path) {
  if (S_ISLNK(st.st_mode) || redirects({}, st))
    return base::Errorf("%w: %s — ссылка на другую папку", ErrUnsafePath, path);
  if (!S_ISDIR(st.st_mode) || fs == library) return {};
  if (!fs.told || !library.told)
    return WithReason(kMountUnknown,
                      base::Errorf("%w: %s — не удалось узнать, на той же ли файловой системе папка, что и библиотека "
                                   "(система не сообщает точку монтирования)",
                                   ErrUnsafePath, path));
  return base::Errorf("%w: %s — папка другой файловой системы (точка монтирования)", ErrUnsafePath, path);
}

// What a walk of the move meets when a folder changed under it since it was
// looked at: another one put in its place, the folder moved away, a drive
// mounted over it (base::FolderWalk's ErrFolderMoved and
// ErrOtherFileSystem), or a link or a file put in its place (the open of a
// folder without following a link: ENOTDIR, ELOOP). Told in the words of the
// step that met it (`during`) and refused as a path that leads out of the
// library is, with its reason; any other error stays as it is.
base::Error changed(base::Error e, const std::string& path, const char* during) {
  const int code = base::ErrnoOf(e);
  const bool notFolder = base::As<base::PathError>(e) && (code == ENOTDIR || code == ELOOP);
  if (!base::Is(e, base::ErrFolderMoved) && !base::Is(e, base::ErrOtherFileSystem) && !notFolder) return e;
  return WithReason(kFolderChanged, base::Errorf("%w: %s — папка сменилась во время %s (её перенесли, подменили или "
                                                 "смонтировали на её место другой диск)",
                                                 ErrUnsafePath, path, during));
}
constexpr const char* kDuringScan = "подсчёта файлов библиотеки";
constexpr const char* kDuringCopy = "копирования";

// A recorded game folder that is no folder of the library (`st`, seen from
// the library open as `rootFd` at `rel`; `dir` its path): a link to one kept
// elsewhere (another disk, say), or a file in its place. A copy cannot carry
// it, and the game would be left without its files; refused as ErrUnsafePath
// naming it, with what to do.
base::Error notAFolder(int rootFd, const std::string& rel, const std::string& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || redirects(dir, st))
    return base::Errorf("%w: %s — папка игры здесь только ссылка (на %s), а перенос на другой диск по ссылкам не идёт: "
                        "игра осталась бы без файлов. Верните папку игры в библиотеку или уберите ссылку и повторите",
                        ErrUnsafePath, base::ShownPath(dir), linkTarget(rootFd, rel));
  return base::Errorf("%w: %s — на месте папки игры не папка, а файл: перенос на другой диск его не переносит. "
                      "Уберите его и повторите",
                      ErrUnsafePath, base::ShownPath(dir));
}

// ---- removal ------------------------------------------------------------------

// Removes a path with everything below it; a link is removed, never followed,
// and a folder of another file system is not entered. What stays is logged.
bool removeTree(const std::string& path, const base::Logger& log) {
  const std::string clean = base::CleanPath(path);
  base::Error err;
  {
    const base::Fd pfd(::open(base::DirName(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) return errno == ENOENT;
    err = base::RemoveTree(pfd.get(), clean.substr(clean.find_last_of('/') + 1), clean, platform::fs::IsLink);
  }
  // What is left is the path itself in a folder that denies writing:
  // removeFile opens that folder for the one removal.
  if (!err || (platform::fs::HasErrno(err, EACCES) && !removeFile(clean))) return true;
  log.Warn("папка переноса библиотеки удалена не вся", {{"dir", clean}, {"err", err}});
  return false;
}

bool discardCopy(const std::string& newRoot, const base::Logger& log) {
  const bool games = removeTree(join(newRoot, kGamesDir), log);
  const bool cache = removeTree(join(newRoot, kCacheDir), log);
  ::unlink(join(newRoot, std::string(kMoveMarker) + ".tmp").c_str());
  if (games && cache) ::unlink(join(newRoot, kMoveMarker).c_str());
  return games && cache;
}

// Two modification times of one file, written on volumes that may keep them
// with different precision (down to 2 s).
bool sameTime(int64_t a, int64_t b) {
  const int64_t d = a > b ? a - b : b - a;
  return d < int64_t{2000000000};
}

// What the clean-up of the old library left: how many entries, and the first.
struct keptEntries {
  int64_t count = 0;
  std::string first;
  void add(std::string path) {
    if (count++ == 0) first = std::move(path);
  }
};

// Whether the regular file `st` in the folder open as `oldDir` was carried
// over: its counterpart `name` in `newDir` (-1: none) is a regular file of
// the same size and time.
bool carried(const struct stat& st, int newDir, const std::string& name) {
  struct stat nt;
  return S_ISREG(st.st_mode) && newDir >= 0 && ::fstatat(newDir, name.c_str(), &nt, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(nt.st_mode) && nt.st_size == st.st_size &&
         sameTime(platform::fs::MTimeNanos(nt), platform::fs::MTimeNanos(st));
}

// Removes from the old tree what the copy carried over: regular files whose
// counterpart in the new tree is a regular file of the same size and time,
// and folders left empty. Everything else stays and is counted in *kept;
// so does a folder of another file system, which is not entered. Both trees
// are walked below open folders, whatever their depth.
bool cleanTree(const std::string& oldPath, const std::string& newPath, keptEntries* kept) {
  struct stat st;
  base::FileSystem top;
  if (const int code = base::StatAt(AT_FDCWD, oldPath.c_str(), &st, &top)) {
    if (code == ENOENT) return true;
    kept->add(oldPath);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || platform::fs::IsLink(st)) {
    struct stat nt;
    const bool same = S_ISREG(st.st_mode) && ::lstat(newPath.c_str(), &nt) == 0 && S_ISREG(nt.st_mode) &&
                      nt.st_size == st.st_size &&
                      sameTime(platform::fs::MTimeNanos(nt), platform::fs::MTimeNanos(st));
    if (!same || removeFile(oldPath)) {
      kept->add(oldPath);
      return false;
    }
    return true;
  }
  base::FolderWalk o(true), n(false);
  if (o.Open(AT_FDCWD, oldPath, oldPath)) {
    kept->add(oldPath);
    return false;
  }
  // The new tree follows the old one level by level: below a folder it does
  // not have, `missing` counts the levels it lacks and nothing is carried.
  size_t missing = n.Open(AT_FDCWD, newPath, newPath) ? 1 : 0;
  bool lost = false;  // the new tree's walk lost its place: nothing more counts as carried
  for (;;) {
    base::FolderWalk::Level& l = o.Back();
    if (l.next == l.names.size()) {
      const bool failed = l.failed;
      const std::string name = l.name;
      const bool last = o.Depth() == 1;
      if (missing > 0) {
        --missing;
      } else if (n.Up()) {
        lost = true;
      }
      if (base::Error e = o.Up()) {
        kept->add(name);
        return false;
      }
      if (last) {
        if (failed) return false;
        if (removeFile(oldPath)) {
          kept->add(oldPath);
          return false;
        }
        return true;
      }
      if (failed) {
        o.Back().failed = true;
      } else if (base::RemoveEntryAt(o.Fd(), name.c_str(), AT_REMOVEDIR) != 0) {
        kept->add(o.Path(name));
        o.Back().failed = true;
      }
      continue;
    }
    const std::string name = l.names[l.next++];
    struct stat cst;
    base::FileSystem fs;
    if (const int code = base::StatAt(o.Fd(), name.c_str(), &cst, &fs)) {
      if (code != ENOENT) {
        kept->add(o.Path(name));
        l.failed = true;
      }
      continue;
    }
    if (S_ISDIR(cst.st_mode) && !platform::fs::IsLink(cst)) {
      const ident want{cst.st_dev, cst.st_ino};
      if (!(fs == top) || o.Down(name, &want, true)) {
        kept->add(o.Path(name));
        o.Back().failed = true;
        continue;
      }
      if (missing > 0 || lost || n.Down(name)) ++missing;
      continue;
    }
    if (missing > 0 || lost || !carried(cst, n.Fd(), name) || base::RemoveEntryAt(o.Fd(), name.c_str(), 0) != 0) {
      kept->add(o.Path(name));
      o.Back().failed = true;
    }
  }
}

// Removes the old library as far as the new one holds its content; true when
// nothing of "games" and "cache" is left.
bool cleanOld(const std::string& oldRoot, const std::string& newRoot, const base::Logger& log) {
  keptEntries kept;
  bool all = true;
  for (const char* name : {kGamesDir, kCacheDir})
    all = cleanTree(join(oldRoot, name), join(newRoot, name), &kept) && all;
  removeIfEmpty(oldRoot);
  if (kept.count > 0)
    log.Warn("в прежней папке библиотеки остались файлы, которые перенос не переносил",
             {{"dir", oldRoot}, {"count", kept.count}, {"first", kept.first}});
  return all;
}

// ---- the walk -------------------------------------------------------------------

// Called with each regular file of a walk, the path of its folder relative to
// the library root and its status; the file then joins the plan.
using visitor = std::function<base::Error(moveFile&, const std::string& folder, const struct stat&)>;

// Walks the folder `top` (a path relative to the library `root`, open as
// `rootFd`, on the file system `library`) into steps of the plan, in byte
// order of the names, below open folders.
base::Error walk(const base::Context& ctx, int rootFd, const std::string& root, const base::FileSystem& library,
                 const std::string& top, movePlan* plan, const visitor& visit) {
  if (base::Error e = ctx.Err()) return e;
  const std::string shown = join(root, top);
  struct stat st;
  base::FileSystem fs;
  if (const int code = base::StatAt(rootFd, top.c_str(), &st, &fs)) return base::PathErr("lstat", shown, code);
  if (base::Error e = leadsOut(st, fs, library, shown)) return e;
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%w: %s — не обычный файл", ErrUnsafePath, shown);
  base::FolderWalk w(true);
  const ident want{st.st_dev, st.st_ino};
  if (base::Error e = w.Open(rootFd, top, shown, &want)) return changed(e, shown, kDuringScan);
  std::string rel = top;  // of the open folder
  plan->steps.push_back({moveStep::Enter, rel, st.st_dev, st.st_ino, {}});
  while (!w.Empty()) {
    if (base::Error e = ctx.Err()) return e;
    base::FolderWalk::Level& l = w.Back();
    if (l.next == l.names.size()) {
      plan->steps.push_back({moveStep::Leave, {}, 0, 0, {}});
      if (w.Depth() > 1) rel.resize(rel.size() - l.name.size() - 1);
      if (base::Error e = w.Up()) return changed(e, w.Path(), kDuringScan);
      continue;
    }
    const std::string name = l.names[l.next++];
    struct stat cst;
    if (const int code = base::StatAt(w.Fd(), name.c_str(), &cst, &fs))
      return base::PathErr("lstat", w.Path(name), code);
    if (base::Error e = leadsOut(cst, fs, library, w.Path(name))) return e;
    if (S_ISDIR(cst.st_mode)) {
      const ident sub{cst.st_dev, cst.st_ino};
      if (base::Error e = w.Down(name, &sub, true)) return changed(e, w.Path(name), kDuringScan);
      rel.append("/").append(name);
      plan->steps.push_back({moveStep::Enter, name, cst.st_dev, cst.st_ino, {}});
      continue;
    }
    if (!S_ISREG(cst.st_mode)) return base::Errorf("%w: %s — не обычный файл", ErrUnsafePath, w.Path(name));
    moveStep s{moveStep::File, {}, 0, 0, {}};
    s.file.name = name;
    s.file.size = cst.st_size;
    s.file.mod = platform::fs::MTimeNanos(cst);
    s.file.mode = cst.st_mode & 07777;
    if (base::Error e = visit(s.file, rel, cst)) return e;
    plan->steps.push_back(std::move(s));
    plan->files++;
  }
  return {};
}

// ---- copying ----------------------------------------------------------------------

// Copies the file f from the folder open in `from` to the same name in the
// folder open in `to`; `src` and `dst` name the two in messages (shortened as
// base::ShownPath does).
base::Error copyTo(const base::Context& ctx, const base::FolderWalk& from, const base::FolderWalk& to,
                   const std::string& src, const std::string& dst, bool readOnly,
                   const std::function<void(int64_t)>& block, const moveFile& f, char* buf) {
  const int ifd = ::openat(from.Fd(), f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (ifd < 0) return base::PathErr("open", src, errno);
  base::File in = base::File::FromFD(ifd, src);
  const int ofd = ::openat(to.Fd(), f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           platform::fs::kWritableMode);
  if (ofd < 0) {
    const int code = errno;
    base::Drop(in.Close(), "cleanup");
    return base::PathErr("open", dst, code);
  }
  base::File out = base::File::FromFD(ofd, dst);
  countingReader r(ctx, in, block);
  int64_t n = 0;
  base::Error err = base::CopyBuffer(out, r, buf, kCopyBuffer, &n);
  if (!err && n != f.size) err = base::NewError(base::Sprintf("файл %s изменился во время переноса", src));
  // No flush per file: one flush of the whole new volume puts every copied
  // file on the disk before the switch names them, and until the switch the
  // copy counts for nothing.
  base::Error closeErr = out.Close();
  if (!err) err = closeErr;
  base::Drop(in.Close(), "cleanup");
  if (err) return err;
  const struct timespec times[2] = {{f.mod / 1000000000, f.mod % 1000000000},
                                    {f.mod / 1000000000, f.mod % 1000000000}};
  if (::utimensat(to.Fd(), f.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathErr("utimensat", dst, errno);
  if (readOnly && ::fchmodat(to.Fd(), f.name.c_str(), platform::fs::kReadOnlyMode, 0) != 0)
    return base::PathErr("chmod", dst, errno);
  return {};
}

struct gameKey {
  int64_t game;
  std::string key;
  bool operator<(const gameKey& o) const {
    return game != o.game ? game < o.game : key < o.key;
  }
};

base::Error moveByCopy(const base::Context& ctx, DB& db, const std::string& oldRoot,
                       const std::string& newRoot, const std::map<int64_t, std::string>& dirs,
                       const std::vector<Game>& gs, MoveOptions& o, MoveResult* res) {
  const base::Logger& log = *o.Log;
  MoveProgress p;
  p.Phase = "scan";
  o.Progress(p);
  movePlan plan;
  if (base::Error e = scanLibrary(ctx, db, oldRoot, gs, &plan)) return moveError(e);
  if (plan.notCopied) return moveError(plan.notCopied);
  const bool links = o.canLink(newRoot);
  const int64_t toWrite = plan.bytes + (links ? 0 : plan.linked);
  uint64_t free = 0;
  if (base::Error e = freeAt(newRoot, o.usage, &free)) return moveError(e);
  if (toWrite > 0 && free < static_cast<uint64_t>(toWrite + kMoveMargin))
    return problem(kNoSpace, base::Sprintf("для переноса нужно %d МБ, на диске свободно %d МБ",
                                           (toWrite + kMoveMargin) / 1048576,
                                           static_cast<int64_t>(free / 1048576)));
  if (base::Error e = writeMarker(newRoot, kStageCopying, oldRoot, o.flush)) return moveError(e);

  // From here on a failure discards the copy, unless the switch was made.
  bool done = false;
  struct guard {
    const std::string& root;
    bool& done;
    const base::Logger& log;
    ~guard() {
      if (!done) discardCopy(root, log);
    }
  } discard{newRoot, done, log};

  p.Phase = "copy";
  p.Files = plan.files;
  p.Bytes = toWrite;
  o.Progress(p);
  // The folders every library has, whatever the walks found.
  const std::string cache = kCacheDir;
  for (const std::string& d : {std::string(kGamesDir), cache + "/blobs", cache + "/tmp"})
    if (base::Error e = base::MkdirAll(join(newRoot, d), platform::fs::kFolderMode)) return moveError(e);
  // Links to the copied blobs are made below the new root's descriptor.
  // (The new folder may be named through a link, as the library may.)
  const int newFd = ::open(newRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (newFd < 0) return moveError(base::PathErr("open", newRoot, errno));
  const base::Fd newFdClosed(newFd);

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::map<gameKey, int64_t> fileTimes;
  std::map<std::string, int64_t> blobTimes;
  std::vector<gameKey> unlinked;
  auto block = [&](int64_t n) {
    p.BytesDone += n;
    o.Progress(p);
  };
  // The steps are replayed folder by folder: the old folder open in `from`,
  // its copy in `to`, each entered by its name, whatever the depth.
  base::FolderWalk from(false), to(false);
  std::string rel;  // of the folder the steps stand in, relative to the roots
  for (const moveStep& s : plan.steps) {
    if (s.kind == moveStep::Enter) {
      const ident want{s.dev, s.ino};
      base::Error e;
      if (from.Empty()) {
        rel = s.name;
        e = base::MkdirAll(join(newRoot, rel), platform::fs::kFolderMode);
        const std::string src = join(oldRoot, rel), dst = join(newRoot, rel);
        if (!e) e = changed(from.Open(AT_FDCWD, src, src, &want), src, kDuringCopy);
        if (!e) e = changed(to.Open(AT_FDCWD, dst, dst), dst, kDuringCopy);
      } else {
        if (::mkdirat(to.Fd(), s.name.c_str(), platform::fs::kFolderMode) != 0 && errno != EEXIST) {
          const int code = errno;
          e = base::PathErr("mkdir", to.Path(s.name), code);
        }
        if (!e && (e = from.Down(s.name, &want))) e = changed(e, from.Path(s.name), kDuringCopy);
        if (!e && (e = to.Down(s.name))) e = changed(e, to.Path(s.name), kDuringCopy);
        rel.append("/").append(s.name);
      }
      if (e) return moveError(e);
      continue;
    }
    if (s.kind == moveStep::Leave) {
      if (from.Depth() > 1) rel.resize(rel.size() - from.Back().name.size() - 1);
      base::Error e;
      if ((e = from.Up())) e = changed(e, from.Path(), kDuringCopy);
      if (!e && (e = to.Up())) e = changed(e, to.Path(), kDuringCopy);
      if (e) return moveError(e);
      continue;
    }
    const moveFile& f = s.file;
    if (base::Error e = ctx.Err()) return e;
    bool placed = false;
    if (!f.blob.empty() && links) placed = ::linkat(newFd, f.blob.c_str(), to.Fd(), f.name.c_str(), 0) == 0;
    if (!placed) {
      const bool readOnly = f.blob.empty() && !(f.mode & S_IWUSR);
      const std::string file = rel + "/" + f.name;
      base::Error e = copyTo(ctx, from, to, base::ShownPath(join(oldRoot, file)), base::ShownPath(join(newRoot, file)),
                             readOnly, block, f, buf.get());
      if (e) return moveError(e);
      res->bytes += f.size;
      if (!f.blob.empty()) unlinked.push_back({f.gameID, f.key});
    }
    if (o.copied) o.copied(join(newRoot, rel + "/" + f.name));
    struct stat st;
    if (::fstatat(to.Fd(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      return moveError(base::PathErr("lstat", to.Path(f.name), code));
    }
    const int64_t mod = platform::fs::MTimeNanos(st);
    if (f.known != 0 && f.known == f.mod && mod != f.known) {
      if (!f.hash.empty()) blobTimes[f.hash] = mod;
      else if (!f.key.empty()) fileTimes[{f.gameID, f.key}] = mod;
    }
    p.FilesDone++;
    o.Progress(p);
  }
  if (base::Error e = ctx.Err()) return e;
  res->files = plan.files;
  p.Phase = "switch";
  o.Progress(p);

  // The copy reaches the disk before the database names it.
  if (base::Error e = o.flushVolume(newRoot)) return moveError(e);
  const base::Context bg = base::Context::Background();
  base::Error txErr = db.tx(bg, [&](Tx& t) -> base::Error {
    if (base::Error e = setGameDirs(t, dirs)) return e;
    for (const auto& [k, mod] : fileTimes)
      if (base::Error e = t.Exec("UPDATE game_files SET mtime = ? WHERE game_id = ? AND key = ?",
                                 {mod, k.game, k.key}))
        return e;
    for (const gameKey& k : unlinked)
      if (base::Error e = t.Exec("UPDATE game_files SET flags = flags & ~4 WHERE game_id = ? AND key = ?",
                                 {k.game, k.key}))
        return e;
    for (const auto& [h, mod] : blobTimes)
      if (base::Error e = t.Exec("UPDATE cache_blobs SET mtime = ? WHERE sha256 = ?", {mod, h})) return e;
    if (base::Error e = writeMarker(newRoot, kStageSwitched, oldRoot, o.flush)) return e;
    if (o.switching) o.switching();
    return {};
  });
  if (txErr && !switched(bg, db, dirs)) return moveError(txErr);
  done = true;

  p.Phase = "cleanup";
  o.Progress(p);
  // Nothing of the old library goes before the switch and the marker are on
  // the disk: a commit alone stays in the write-ahead log, which the disk
  // may not hold yet.
  base::Error durable = db.Checkpoint(bg);
  if (!durable) durable = o.flush(join(newRoot, kMoveMarker));
  if (!durable) durable = o.flush(newRoot);
  if (durable) {
    log.Warn("прежняя папка библиотеки пока не удалена: переключение не записано на диск",
             {{"dir", oldRoot}, {"err", durable}});
    res->leftover = true;
    return {};
  }
  if (o.cleaning) o.cleaning();
  res->leftover = !cleanOld(oldRoot, newRoot, log);
  return {};
}

// `made`: the folders the move made for the new root, the new root first.
base::Error moveByRename(const base::Context& ctx, DB& db, const std::string& oldRoot,
                         const std::string& newRoot, const std::map<int64_t, std::string>& dirs,
                         const std::vector<std::string>& made, MoveOptions& o, bool* moved) {
  *moved = false;
  if (base::Error e = ctx.Err()) return e;
  std::vector<std::string> done;
  auto rollback = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      if (base::Error e = o.rename(join(newRoot, *it), join(oldRoot, *it)))
        o.Log->Err("папка библиотеки не возвращена на место", {{"dir", *it}, {"err", e}});
  };
  for (const char* name : {kCacheDir, kGamesDir}) {
    if (!exists(join(oldRoot, name))) continue;
    if (base::Error e = o.rename(join(oldRoot, name), join(newRoot, name))) {
      rollback();
      if (platform::fs::IsCrossDevice(e)) return {};
      return moveError(e);
    }
    done.push_back(name);
  }
  // The renames reach the disk before the database names the new folders:
  // a switch whose renames a power loss took away would point every game at
  // a folder that is not there. So does the new root itself when the move
  // made it: each folder made is flushed in the one that holds it, up to the
  // first that was there.
  if (!done.empty()) {
    std::vector<std::string> flushed{newRoot};
    for (const std::string& m : made) flushed.push_back(base::DirName(m));
    flushed.push_back(oldRoot);
    for (const std::string& folder : flushed)
      if (base::Error e = o.flush(folder)) {
        rollback();
        return moveError(e);
      }
  }
  MoveProgress p;
  p.Phase = "switch";
  o.Progress(p);
  const base::Context bg = base::Context::Background();
  base::Error txErr = db.tx(bg, [&](Tx& t) { return setGameDirs(t, dirs); });
  if (!txErr || switched(bg, db, dirs)) {
    *moved = true;
    return {};
  }
  rollback();
  return txErr;
}

}  // namespace

// ---- options ------------------------------------------------------------------------

void MoveOptions::defaults() {
  if (!Progress) Progress = [](MoveProgress) {};
  if (!Log) Log = &quietLogger();
  if (!rename)
    rename = [](const std::string& from, const std::string& to) -> base::Error {
      if (::rename(from.c_str(), to.c_str()) != 0) return base::PathErr("rename", from, errno);
      return {};
    };
  if (!usage) usage = diskspace::Of;
  if (!canLink) canLink = games::canLink;
  if (!running) running = runningIn;
  if (!flush) flush = platform::fs::SyncPath;
  if (!flushVolume) flushVolume = platform::fs::SyncVolume;
}

// ---- marker ---------------------------------------------------------------------------

// The most a marker file may hold: a stage and a path, with room.
constexpr size_t kMaxMarker = 64 * 1024;

std::string readMarker(const std::string& folder) {
  std::string text;
  // A stage and one path: anything larger, or not a regular file, is no marker.
  if (base::ReadSmallFile(join(folder, kMoveMarker), kMaxMarker, &text)) return "";
  std::string_view s = base::TrimSpace(text);
  s = s.substr(0, s.find('\n'));
  return std::string(base::TrimSpace(s));
}

base::Error writeMarker(const std::string& folder, const std::string& stage,
                        const std::string& oldRoot,
                        const std::function<base::Error(const std::string&)>& flush) {
  const std::string tmp = join(folder, std::string(kMoveMarker) + ".tmp");
  const std::string text = stage + "\nfrom: " + oldRoot + "\n";
  base::File f;
  if (base::Error e = base::File::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                          platform::fs::kWritableMode, &f))
    return e;
  base::Error err = f.Write(text.data(), text.size());
  if (!err) err = f.Sync();
  base::Error closeErr = f.Close();
  if (!err) err = closeErr;
  if (err) return err;
  if (::rename(tmp.c_str(), join(folder, kMoveMarker).c_str()) != 0)
    return base::PathErr("rename", tmp, errno);
  // The rename is on the disk only once its folder is: what relies on the
  // new stage (the first copied file, the switch's commit) comes after.
  return flush ? flush(folder) : platform::fs::SyncPath(folder);
}

void FinishMove(const std::string& newRoot) { ::unlink(join(newRoot, kMoveMarker).c_str()); }

// ---- classification -------------------------------------------------------------------

base::Error moveError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  if (base::As<Problem>(err)) return err;
  const std::string detail = err.Message();
  if (base::Is(err, ErrUnsafePath)) return NewProblem(kUnsafePath, detail, reasonOf(err));
  if (isNoSpace(err)) return problem(kNoSpace, detail);
  if (isBusy(err) || platform::fs::HasErrno(err, EACCES) || platform::fs::HasErrno(err, EPERM))
    return problem(kBusyCode, detail);
  return problem(kDisk, detail);
}

// ---- scan -------------------------------------------------------------------------------

base::Error scanLibrary(const base::Context& ctx, DB& db, const std::string& root,
                        const std::vector<Game>& gs, movePlan* out) {
  textMap<int64_t> times;
  if (base::Error e = cacheMTimes(ctx, db, &times)) return e;
  // The library is the folder the user named, a link to it followed (a
  // library kept on another disk): its file system is that of the folder
  // open, and everything below is looked at from there. What leads out
  // below it is refused. (Held only to look from: reading it takes no right.)
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return base::PathErr("open", root, errno);
  const base::Fd rootClosed(rootFd);
  struct stat rst;
  base::FileSystem library;
  if (const int code = base::StatAt(rootFd, "", &rst, &library)) return base::PathErr("lstat", root, code);
  // A folder of the library, looked at from its root without following a
  // final link.
  auto folderAt = [rootFd](const std::string& rel) {
    struct stat st;
    return ::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  };
  textMap<ident> blobs;
  const std::string cache = kCacheDir;
  const std::string blobsDir = std::string(kCacheDir) + "/blobs";
  if (folderAt(cache)) {
    base::Error e = walk(ctx, rootFd, root, library, cache, out, [&](moveFile& f, const std::string& folder,
                                                               const struct stat& st) -> base::Error {
      if (folder == blobsDir || folder.starts_with(blobsDir + "/")) {
        f.hash = f.name;
        auto it = times.find(f.hash);
        f.known = it == times.end() ? 0 : it->second;
        // A blob lies two folders below "blobs": no other path names one.
        if (folder.size() == blobsDir.size() + 6) blobs[folder + "/" + f.name] = {st.st_dev, st.st_ino};
      }
      out->bytes += f.size;
      return {};
    });
    if (e) return e;
  }
  for (const Game& g : gs) {
    textMap<fileRec> recs;
    if (base::Error e = db.files(ctx, g.ID, &recs)) return e;
    const std::string dir = base::CleanPath(g.Dir);
    const std::string gameRel = dir.substr(root.size() + 1);
    // A game whose folder is gone moves as its record; one whose folder is
    // something else is not the copy's to carry.
    struct stat gst;
    if (::fstatat(rootFd, gameRel.c_str(), &gst, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      if (code == ENOENT) continue;
      return base::PathErr("lstat", dir, code);
    }
    if (!S_ISDIR(gst.st_mode) || redirects(dir, gst)) {
      if (!out->notCopied) out->notCopied = notAFolder(rootFd, gameRel, dir, gst);
      continue;
    }
    // No key is shorter than a third of its path: a path longer than
    // that many times the longest key has no record and is looked up by no
    // path (nor made, however deep it lies).
    size_t longest = 0;
    for (const auto& [k, r] : recs) longest = std::max(longest, k.size());
    base::Error e = walk(ctx, rootFd, root, library, gameRel, out, [&](moveFile& f, const std::string& folder,
                                                                        const struct stat& st) -> base::Error {
      const size_t len = folder.size() - gameRel.size() + f.name.size();
      auto it = recs.end();
      if (!recs.empty() && len <= manifest::kKeyShrink * longest) {
        const std::string path =
            folder.size() > gameRel.size() ? folder.substr(gameRel.size() + 1) + "/" + f.name : f.name;
        it = recs.find(manifest::Key(path));
      }
      if (it != recs.end()) {
        f.gameID = g.ID;
        f.key = it->first;
        f.known = it->second.MTime;
        if (it->second.Flags & kFileLinked) {
          const std::string rel = cacheRel(it->second.SHA256);
          auto b = rel.empty() ? blobs.end() : blobs.find(rel);
          if (b != blobs.end() && st.st_dev == b->second.dev && st.st_ino == b->second.ino) f.blob = rel;
        }
      }
      (f.blob.empty() ? out->bytes : out->linked) += f.size;
      return {};
    });
    if (e) return e;
  }
  return {};
}

// ---- operations ---------------------------------------------------------------------------

base::Error PlanMove(const base::Context& ctx, DB& db, const std::string& oldIn,
                     const std::string& newIn, MovePlan* out) {
  *out = MovePlan{};
  std::string oldRoot, newRoot;
  if (base::Error e = checkMove(oldIn, newIn, &oldRoot, &newRoot)) return e;
  // The move writes into the new folder, or creates it: a target that cannot
  // be written is refused here rather than by the move's first file.
  if (base::Error e = writableFolder(nearestFolder(newRoot))) return e;
  uint64_t a = 0, b = 1;
  out->SameDisk = !platform::fs::VolumeOf(oldRoot, &a) && !platform::fs::VolumeOf(newRoot, &b) && a == b;
  // The bytes a copy would write, counted as the copy counts them: the cache,
  // and every file in the game folders (the player's own files included),
  // linked ones only where the new folder's volume cannot link.
  std::vector<Game> gs;
  std::map<int64_t, std::string> dirs;
  if (base::Error e = db.Games(ctx, &gs)) return base::Errorf("подсчёт размера библиотеки: %w", e);
  if (base::Error e = movedDirs(oldRoot, newRoot, gs, &dirs)) return e;
  movePlan scanned;
  if (base::Error e = scanLibrary(ctx, db, oldRoot, gs, &scanned))
    return base::Errorf("подсчёт размера библиотеки: %w", moveError(e));
  // On one volume the folders are renamed, and a game folder kept elsewhere
  // goes as it is; a copy would leave it behind.
  if (scanned.notCopied && !out->SameDisk) return moveError(scanned.notCopied);
  out->Bytes = scanned.bytes + (scanned.linked > 0 && !canLink(nearestFolder(newRoot)) ? scanned.linked : 0);
  out->Needed = out->Bytes > 0 ? out->Bytes + kMoveMargin : 0;
  out->Enough = true;
  uint64_t free = 0;
  if (!freeAt(newRoot, diskspace::Of, &free)) {
    constexpr uint64_t cap = uint64_t{1} << 62;
    out->FreeBytes = static_cast<int64_t>(std::min(free, cap));
    out->Enough = out->SameDisk || free >= static_cast<uint64_t>(out->Needed);
  }
  return {};
}

base::Error MoveLibrary(const base::Context& ctx, DB& db, const std::string& oldIn,
                        const std::string& newIn, MoveOptions o, MoveResult* out) {
  *out = MoveResult{};
  o.defaults();
  std::string oldRoot, newRoot;
  if (base::Error e = checkMove(oldIn, newIn, &oldRoot, &newRoot)) return e;
  std::vector<Game> gs;
  if (base::Error e = db.Games(ctx, &gs)) return e;
  std::map<int64_t, std::string> dirs;
  if (base::Error e = movedDirs(oldRoot, newRoot, gs, &dirs)) return e;
  const std::string program = o.running(join(oldRoot, kGamesDir));
  if (!program.empty()) return problem(kBusyCode, base::Sprintf("запущена программа %s", program));
  if (!readMarker(newRoot).empty() && !discardCopy(newRoot, *o.Log))
    return problem(kDisk, base::Sprintf("в папке %s остались файлы прошлого переноса: стереть их не удалось",
                                        newRoot));
  std::vector<std::string> made;  // the folders MkdirAll is to make, the new root first
  for (std::string d = newRoot; d != "/" && !exists(d); d = base::DirName(d)) made.push_back(d);
  const bool existed = made.empty();
  if (base::Error e = base::MkdirAll(newRoot, platform::fs::kFolderMode)) return moveError(e);

  bool moved = false;
  base::Error err = moveByRename(ctx, db, oldRoot, newRoot, dirs, made, o, &moved);
  if (!err && moved) {
    removeIfEmpty(oldRoot);
    out->renamed = true;
    out->files = static_cast<int64_t>(gs.size());
    return {};
  }
  if (!err) err = moveByCopy(ctx, db, oldRoot, newRoot, dirs, gs, o, out);
  if (err && !existed) removeIfEmpty(newRoot);
  return err;
}

base::Error RecoverMove(const base::Context& ctx, DB& db, const std::string& oldIn,
                        const std::string& newIn, const base::Logger* logp, std::string* root,
                        bool* durable, Settling when) {
  const base::Logger& log = logp ? *logp : quietLogger();
  bool ignored = true;
  if (!durable) durable = &ignored;
  *durable = true;
  *root = oldIn;
  if (!absolute(oldIn) || !absolute(newIn))
    return base::Errorf("%w: папки переноса не заданы", ErrInvalid);
  const std::string oldRoot = base::CleanPath(oldIn), newRoot = base::CleanPath(newIn);
  *root = oldRoot;
  if (nested(oldRoot, newRoot)) return {};
  std::vector<Game> gs;
  if (base::Error e = db.Games(ctx, &gs)) return e;
  const std::string oldGames = join(oldRoot, kGamesDir), newGames = join(newRoot, kGamesDir);
  const std::string oldCache = join(oldRoot, kCacheDir), newCache = join(newRoot, kCacheDir);
  const size_t n = gs.size();
  size_t k = 0;
  std::map<int64_t, std::string> noted;
  for (const Game& g : gs) {
    const std::string d = base::CleanPath(g.Dir);
    if (inside(newGames, d)) ++k;
    if (inside(oldGames, d)) noted[g.ID] = newGames + d.substr(oldGames.size());
  }
  // The new library stands: make sure the database and the marker that say
  // so are on the disk before the sweep removes the old one.
  auto settle = [&] {
    base::Error e = db.Checkpoint(base::Context::Background());
    if (!e && exists(join(newRoot, kMoveMarker))) e = platform::fs::SyncPath(join(newRoot, kMoveMarker));
    if (!e) e = platform::fs::SyncPath(newRoot);
    if (e) {
      log.Warn("переключение библиотеки не записано на диск: прежняя папка пока остаётся", {{"err", e}});
      *durable = false;
    }
  };
  auto finished = [&] {
    if (when == Settling::AfterRestart)
      log.Info("перенос библиотеки доведён до конца после перезапуска", {{"dir", newRoot}});
  };
  const std::string stage = readMarker(newRoot);
  if (stage == kStageSwitched && k == n) {
    settle();
    finished();
    *root = newRoot;
    return {};
  }
  if (!stage.empty()) {
    log.Warn("перенос библиотеки прерван: действует прежняя папка", {{"dir", oldRoot}, {"stage", stage}});
    return {};
  }
  const bool oldGamesThere = exists(oldGames), newGamesThere = exists(newGames);
  if ((k != n || n == 0) && !(!oldGamesThere && newGamesThere)) {
    if (oldGamesThere && !newGamesThere && !exists(oldCache) && exists(newCache)) {
      if (::rename(newCache.c_str(), oldCache.c_str()) != 0)
        log.Warn("кэш не вернулся в прежнюю папку: файлы скачаются заново, когда понадобятся",
                 {{"err", base::PathErr("rename", newCache, errno)}});
      removeIfEmpty(newRoot);
    }
    return {};
  }
  if (!noted.empty()) {
    if (base::Error e = db.tx(ctx, [&](Tx& t) { return setGameDirs(t, noted); })) return e;
  }
  // The switch may have reached the disk while a rename did not: the games
  // follow the database as the cache does.
  if (exists(oldGames) && !exists(newGames)) {
    if (base::Error e = base::MkdirAll(newRoot, platform::fs::kFolderMode)) return e;
    if (::rename(oldGames.c_str(), newGames.c_str()) != 0)
      return base::PathErr("rename", oldGames, errno);
  }
  if (exists(oldCache) && !exists(newCache)) {
    if (::rename(oldCache.c_str(), newCache.c_str()) != 0)
      log.Warn("кэш не переехал вслед за играми: файлы скачаются заново, когда понадобятся",
               {{"err", base::PathErr("rename", oldCache, errno)}});
  }
  removeIfEmpty(oldRoot);
  settle();
  finished();
  *root = newRoot;
  return {};
}

void SweepMove(const std::string& oldIn, const std::string& newIn, const std::string& chosenIn,
               const base::Logger* logp) {
  const base::Logger& log = logp ? *logp : quietLogger();
  if (!absolute(oldIn) || !absolute(newIn)) return;
  const std::string oldRoot = base::CleanPath(oldIn), newRoot = base::CleanPath(newIn);
  if (nested(oldRoot, newRoot)) return;
  const std::string chosen = base::CleanPath(chosenIn);
  const std::string stage = readMarker(newRoot);
  if (chosen == newRoot) {
    // What stays of the old library was not carried over; the marker goes
    // all the same, since the new library is complete.
    if (stage == kStageSwitched) cleanOld(oldRoot, newRoot, log);
    FinishMove(newRoot);
  } else if (chosen == oldRoot && !stage.empty()) {
    if (discardCopy(newRoot, log)) removeIfEmpty(newRoot);
  }
}

std::string runningIn(const std::string& folder) {
  std::vector<platform::fs::Process> ps;
  if (platform::fs::ProgramsIn(folder, &ps)) return "";
  for (const auto& p : ps)
    if (p.Pid != 0) return p.Path;
  return "";
}

}  // namespace games
