#include "app/appdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "app/datadir.h"
#include "app/instance.h"
#include "client/settings/settings.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

namespace {

// The data folder's own folders and files (a log after its folder).
constexpr const char* kOwnEntries[] = {"logs",          "webview",         "media",        "scan",
                                       "settings.json", "package-folders.json", "library-move.json",
                                       "logs/app.log",  "logs/update.log", Instance::kLockName, kRenewedMark};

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

// Closes the data folder open as `fd` (`dir`, `st` its status) to others
// (0700); one that cannot be closed is a refusal that says so.
base::Error closeToOthers(int fd, const struct stat& st, const std::string& dir) {
  if ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0) return {};
  const base::Error e = base::PathErr("chmod", dir, errno);
  const std::string mode = base::OctalMode(st.st_mode);
  if (!(st.st_mode & 077))  // closed to others already, but not as the start keeps it
    return refuse({"права папки данных " + dir + " (" + mode + ") не сделать 0700: " + e.Message(),
                   "the mode of the data folder " + dir + " (" + mode + ") could not be set to 0700: " + e.Message()},
                  e, {});
  return refuse({"папка данных " + dir + " открыта другим (права " + mode + "), и закрыть её не удалось: " + e.Message(),
                 "the data folder " + dir + " is open to others (mode " + mode + ") and could not be closed: " +
                     e.Message()},
                e, {});
}

}  // namespace

base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out) {
  out->clear();
  startBound = {kMaxRemovalEntries, kMaxRemovalDepth, 0};  // a start's removals begin here
  // Through the folder's own descriptor, so that what is changed is what was looked at.
  int fd;
  struct stat st;
  if (base::Error e = openDataDir(dir, &fd, &st)) {
    if (base::Is(e, ErrDataDirRefused)) return e;
    return base::Errorf("каталог журнала: %w", e);  // the log's folder is made in it
  }
  const base::Fd held(fd);
  if (base::Error e = closeToOthers(fd, st, dir))
    return e;  // still open to others: whatever is set aside could come back
  // That it was open is recorded at once: what others opened meanwhile is
  // taken back by the start that holds the lock (exposure.h).
  if (base::Error e = recordExposure(fd, st, dir)) return e;
  // Only what the lock needs: its file, which a running instance keeps as its own.
  const std::string shown = base::JoinPath(dir, Instance::kLockName);
  if (base::Error why = stray(fd, Instance::kLockName, shown))
    setAside(fd, dir, Instance::kLockName, why, othersEntry(fd, Instance::kLockName), out);
  return {};
}

namespace {

// tidyDataDir but for what others could have opened.
base::Error tidyLeftovers(const std::string& dir, std::vector<SetAside>* out, Tidied* t) {
  *t = {};
  struct Looked {
    Tidied* t;
    ~Looked() { t->removalLooked = startBound.looked; }
  } looked{t};
  // Walked to again, as closeDataDir did: nothing is reached by path.
  int fd;
  struct stat st;
  if (base::Error e = openDataDir(dir, &fd, &st)) {
    if (base::Is(e, ErrDataDirRefused)) return e;
    return base::Errorf("каталог журнала: %w", e);
  }
  const base::Fd held(fd);
  // As closeDataDir left it, or whatever is set aside could come back.
  if (base::Error e = closeToOthers(fd, st, dir)) return e;
  const std::string top = base::JoinPath(dir, "webview");
  for (const char* name : kOwnEntries) {
    if (std::string_view(name) == Instance::kLockName) continue;  // closeDataDir's
    const std::string shown = base::JoinPath(dir, name);
    base::Error why = stray(fd, name, shown);
    // The profile of the user's own is narrowed and looked through below.
    if (why && std::string_view(name) == "webview" && base::Is(why, base::ErrOpenToOthers)) continue;
    if (why && !setAside(fd, dir, name, why, othersEntry(fd, name), out) && std::string_view(name) == "webview")
      t->withoutProfile = base::Errorf("%s: %w", top, out->back().err);
  }
  setAsideTheirDatabase(fd, dir, out);
  if (t->withoutProfile) return {};
  // The web view's profile as it stands now (unless just set aside): a real
  // folder of the user's, which it follows everything below.
  ProfileLook look;
  look.top = top;
  look.t = t;
  base::Error topWhy;
  base::Fd profile = openForLook(fd, "webview", look.top, &look, &topWhy);
  if (!profile && !topWhy) return {};  // none yet
  const base::Fd from(::openat(fd, "webview", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int movesFrom = from.get();
  if (topWhy)
    look.found.emplace_back("", topWhy);
  else
    base::Drop(looseBelow(std::move(profile), "", 1, &look), "nothing is returned outside the network cache");
  if (look.cacheSeen) {
    look.inCache = true;
    const std::string shown = base::JoinPath(look.top, kNetworkCache);
    base::Error why;
    const std::string_view cachePath = kNetworkCache;
    const size_t slash = cachePath.rfind('/');
    const base::Fd parent = openBelow(movesFrom, std::string(cachePath.substr(0, slash)), false);
    if (!parent) {
      if (errno != ENOENT)  // else removed meanwhile
        why = base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, errno));
    } else {
      base::Fd cache =
          openForLook(parent.get(), std::string(cachePath.substr(slash + 1)).c_str(), shown, &look, &why);
      if (cache) why = looseBelow(std::move(cache), kNetworkCache, 3, &look);  // takes it over
    }
    if (why) look.found.emplace_back(kNetworkCache, why);
  }
  // What was found goes below "webview.bad", to the place it had below the
  // profile; what cannot leave its folder (a folder of another user's moves
  // to another folder only for one who may write in it) is renamed within
  // it; what can go neither way keeps the profile from being used.
  base::Fd bad;
  bool badMade = false, intoBad = false;
  std::string badName, badTop;
  SetAside room;                  // an earlier "webview.bad" that gave way, for the log
  std::vector<SetAside> gaveWay;  // what else gave way for it, for the log
  const size_t first = out->size();
  std::set<std::string> moved;  // below the profile, what went (with all below it)
  for (auto& [rel, why] : look.found) {
    // Looked up by each folder above it, not against all that went: another
    // user may have left tens of thousands of entries.
    bool gone = false;
    for (size_t at = rel.find('/'); !gone && at != std::string::npos; at = rel.find('/', at + 1))
      gone = moved.contains(rel.substr(0, at));
    if (gone) continue;  // it went with a folder above it
    if (rel.empty()) {   // the profile's top itself
      if (!setAside(fd, dir, "webview", why, false, out))
        t->withoutProfile = base::Errorf("%s: %w", top, out->back().err);
      break;
    }
    SetAside a{base::JoinPath(look.top, rel), "", why, {}, base::Is(why, base::ErrNotOwn), {}, {}, {}, {}};
    if (!badMade) {  // once a start, with the first; the log says what gave way
      badMade = true;
      badName = makeRoom(fd, dir, kProfileSetAside, &room, &gaveWay);
      bool made = !badName.empty() && ::mkdirat(fd, badName.c_str(), 0700) == 0;
      // Beside an earlier one that stays: at a name no one made beforehand.
      for (int n = 0; badName.empty() && !made && n < kAsideTries; n++) {
        if (randomName(std::string(kProfileSetAside) + "-", &badName)) break;
        made = ::mkdirat(fd, badName.c_str(), 0700) == 0;
        if (!made && errno == EEXIST) badName.clear();
      }
      if (made) {
        bad.reset(::openat(fd, badName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        badTop = base::JoinPath(dir, badName);
      }
    }
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash),
                      name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const base::Fd src = openBelow(movesFrom, parent, false);
    if (!src && errno == ENOENT) continue;  // removed meanwhile
    if (!src) {
      a.err = base::PathErr("open", base::DirName(a.path), errno);
    } else {
      bool done = false;
      int err = 0;
      if (bad) {
        const base::Fd dst = openBelow(bad.get(), parent, true);
        if (!dst) {
          err = errno;
        } else {
          err = renameFree(src.get(), name.c_str(), dst.get(), name.c_str());
          done = intoBad = err == 0;
        }
        if (done) a.to = base::JoinPath(badTop, rel);
      }
      struct stat now;
      if (!done && ::fstatat(src.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        continue;  // removed meanwhile
      if (!done) {  // within its own folder, to a name the web view never uses
        // The user's own earlier ones there go first, as an earlier "webview.bad" does.
        for (auto e = look.earlier.begin(); e != look.earlier.end();) {
          const size_t cut = e->rfind('/');
          if ((cut == std::string::npos ? std::string() : e->substr(0, cut)) != parent) {
            ++e;
            continue;
          }
          SetAside g;
          const std::string shown = base::JoinPath(look.top, *e);
          const std::string earlierName = cut == std::string::npos ? *e : e->substr(cut + 1);
          if (base::Error gone = base::RemoveTreeWithin(src.get(), earlierName, shown, &startBound)) {
            g.earlier = shown;
            g.earlierErr = gone;
          } else {
            g.removed = shown;
          }
          out->push_back(std::move(g));
          e = look.earlier.erase(e);
        }
        std::string within;
        err = renameAside(src.get(), name.c_str(), src.get(), std::string(kAsideWithin), &within);
        if (err == 0) {
          done = true;
          a.to = base::JoinPath(base::DirName(a.path), within);
        }
      }
      if (!done) a.err = renameErr(a.path, err);
    }
    if (a.err) {
      if (!t->withoutProfile) t->withoutProfile = base::Errorf("%s: %w", a.path, a.err);
    } else {
      moved.insert(rel);
    }
    out->push_back(std::move(a));
  }
  if (intoBad && badName != kProfileSetAside) room.to = badTop;  // beside the earlier one
  if (!room.removed.empty() || !room.earlier.empty()) out->insert(out->begin() + first, std::move(room));
  out->insert(out->begin() + first, std::make_move_iterator(gaveWay.begin()), std::make_move_iterator(gaveWay.end()));
  if (bad && !intoBad)  // nothing went in: only the empty folders made for it
    base::Drop(base::RemoveTree(fd, badName, badTop),
               "an empty set-aside of this start's own that stays is no fault");
  return {};
}

}  // namespace

base::Error tidyDataDir(const std::string& dir, std::vector<SetAside>* out, Tidied* t,
                        const std::function<base::Error()>& renewLock) {
  // What others could have opened while the data folder was open to them is
  // taken back around the rest (exposure.h): the files of its top first, so
  // that one of the user's with a second name is kept as a new file rather
  // than set aside; the folders below once what others left is set aside
  // (nothing of theirs is copied).
  Renewed renewed;
  if (base::Error e = renewTopFiles(dir, &renewed)) return e;
  if (base::Error e = tidyLeftovers(dir, out, t)) return e;
  t->renewed = std::move(renewed);
  return renewBelow(dir, &t->renewed, renewLock);
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
