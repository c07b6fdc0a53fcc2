#include "app/appdata.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>

#include "app/instance.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

const base::Error ErrDataDirRefused = base::NewError("запуск отменён");
const base::Error ErrDataDirParent = base::NewError("папку данных может подменить другой пользователь");
const base::Error ErrDataDirRelative = base::NewError("папка данных задана не полным путём");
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

// A name for messages: the user's or the group's name, or its number when
// it has none.
std::string userName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}
std::string groupName(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

// Every entry of the account or group database, from every source the
// system reads them from (getpwent_r / getgrent_r, `T` passwd or group), to
// `each`; an enumeration that fails is its error (a source that cannot be
// read leaves its entries unknown).
template <typename T>
base::Error eachEntry(const char* what, void (*open)(), void (*end)(), int (*next)(T*, char*, size_t, T**),
                      const std::function<void(const T&)>& each) {
  open();
  std::vector<char> buf(4096);
  int err = 0;
  for (;;) {
    T entry, *got = nullptr;
    err = next(&entry, buf.data(), buf.size(), &got);
    if (err == ERANGE && buf.size() < (size_t{1} << 24)) {  // a longer entry than the buffer: again, larger
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || !got) break;
    each(*got);
  }
  end();
  if (err == ENOENT || err == 0) return {};  // the end of the entries
  return base::Errorf("%s: %w", what, base::Errno(err));
}

// Whether no one but this user is in the group: a user-private group, named
// as the user, with no other member: none listed, no account but the
// user's with it as its primary group (kept in the accounts, not in the
// group's list) and no other group entry with its number (whose members get
// it at login). A group merely being the user's primary one says nothing (a
// shared "users" group is the primary group of many). For a group named as
// the user, *others says who else is in it, or that it could not be
// learned: then it is not taken for private ("" for any other group).
bool onlyTheUsersGroup(gid_t gid, std::string* others) {
  others->clear();
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) return false;
  const std::string user = pw->pw_name;
  const group* gr = ::getgrgid(gid);
  if (!gr || user != gr->gr_name) return false;
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  base::Error err = eachEntry<passwd>("getpwent", ::setpwent, ::endpwent, ::getpwent_r, [&](const passwd& p) {
    if (p.pw_gid == gid && p.pw_uid != ::geteuid()) add(p.pw_name);
  });
  if (!err) {
    err = eachEntry<group>("getgrent", ::setgrent, ::endgrent, ::getgrent_r, [&](const group& g) {
      if (g.gr_gid != gid) return;
      if (user != g.gr_name) add("группа " + std::string(g.gr_name));
      for (char** m = g.gr_mem; m && *m; ++m)
        if (user != *m) add(*m);
    });
  }
  std::string text;
  if (err) {
    text = "кто ещё в ней, не узнать: " + err.Message();
  } else if (!names.empty()) {
    text = "в ней также " + names.front();
    for (size_t i = 1; i < names.size(); ++i) text += ", " + names[i];
  }
  *others = text;
  return text.empty();
}

// Who else may write in a folder, by its mode and its access ACL.
struct Writer {
  enum Kind { None, Others, Group, AclUser, AclGroup } kind = None;
  uid_t uid = 0;  // AclUser
  gid_t gid = 0;  // Group, AclGroup
  std::string others;  // Group, AclGroup: who else is in a group named as the user ("" not known of)
};

// The write bit of an ACL entry's permission set.
bool aclWrites(acl_entry_t entry) {
  acl_permset_t perms;
  return ::acl_get_permset(entry, &perms) == 0 && ::acl_get_perm(perms, ACL_WRITE) == 1;
}

// Who else may write in the folder open as `fd` (O_PATH will do), `st` its
// status: others by the mode; the owning group, unless it is the user's
// private one; and with an access ACL, a named user other than the user (or
// root) or a named group other than the user's private one whose entry
// allows writing under the mask (the mode's group bits are then the mask,
// and the owning group's own bits are in its entry). An ACL that cannot be
// read counts as none where the file system keeps none.
base::Error otherWriter(int fd, const struct stat& st, const std::string& shown, Writer* out) {
  *out = {};
  if (st.st_mode & S_IWOTH) {
    out->kind = Writer::Others;
    return {};
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  acl_t acl = ::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS);
  if (!acl && errno != ENOTSUP) {  // without /proc: through a descriptor of its own, where it may be read
    const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (readable >= 0) {
      acl = ::acl_get_fd(readable);
      ::close(readable);
    }
  }
  if (!acl) {
    const int err = errno;
    if (err != ENOTSUP && err != ENODATA) return base::PathErr("acl", shown, err);
    std::string others;
    if ((st.st_mode & S_IWGRP) && !onlyTheUsersGroup(st.st_gid, &others))
      *out = {Writer::Group, 0, st.st_gid, others};
    return {};
  }
  bool masked = false, maskWrites = true;
  std::vector<Writer> writers;
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    const bool writes = aclWrites(entry);
    if (tag == ACL_MASK) {
      masked = true;
      maskWrites = writes;
    } else if (std::string others; tag == ACL_GROUP_OBJ && writes && !onlyTheUsersGroup(st.st_gid, &others)) {
      writers.push_back({Writer::Group, 0, st.st_gid, others});
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = ::acl_get_qualifier(entry);
      if (!q) continue;
      const id_t id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
      ::acl_free(q);
      if (!writes) continue;
      if (tag == ACL_USER && id != ::geteuid() && id != 0) writers.push_back({Writer::AclUser, id, 0, {}});
      if (std::string others; tag == ACL_GROUP && !onlyTheUsersGroup(id, &others))
        writers.push_back({Writer::AclGroup, 0, id, others});
    }
  }
  ::acl_free(acl);
  // Without a mask entry (no named entries) the owning group's entry stands alone.
  if (!writers.empty() && (!masked || maskWrites)) *out = writers.front();
  return {};
}

// What lets another user swap the entries of the folder open as `fd`
// (`shown`, a folder the way to the data folder passes through; `st` its
// status): it is theirs, or they may rename in it. The sticky bit leaves
// each entry to its owner. *why gets the reason (none: the folder is safe),
// *fix what the user can do about it; the error is a folder whose ACL could
// not be read.
base::Error mayBeSwapped(int fd, const struct stat& st, const std::string& shown, std::string* why,
                         std::string* fix) {
  why->clear();
  fix->clear();
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *why = "папка " + shown + " принадлежит другому пользователю (владелец " + userName(st.st_uid) + ")";
    return {};
  }
  if (st.st_mode & S_ISVTX) return {};
  Writer w;
  if (base::Error e = otherWriter(fd, st, shown, &w)) return e;
  const std::string mode = " (права " + base::OctalMode(st.st_mode) + ")",
                    others = w.others.empty() ? "" : " (" + w.others + ")";
  switch (w.kind) {
    case Writer::None:
      return {};
    case Writer::Others:
      *why = "папка " + shown + " открыта для записи другим пользователям без бита sticky" + mode;
      break;
    case Writer::Group:
      *why = "папка " + shown + " открыта для записи группе " + groupName(w.gid) + ", не личной группе пользователя" +
             others + ", без бита sticky" + mode;
      break;
    case Writer::AclUser:
      *why = "папка " + shown + " открыта для записи пользователю " + userName(w.uid) +
             " по списку доступа (ACL) без бита sticky" + mode;
      break;
    case Writer::AclGroup:
      *why = "папка " + shown + " открыта для записи группе " + groupName(w.gid) +
             " по списку доступа (ACL), не личной группе пользователя" + others + ", без бита sticky" + mode;
      break;
  }
  *fix = "или закройте папку " + shown + " для записи другим (chmod go-w " + shown +
         (w.kind == Writer::AclUser || w.kind == Writer::AclGroup ? "; записи ACL убирает setfacl -b " + shown : "") +
         ")";
  return {};
}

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

}  // namespace

std::string DataDirRefusal::Message() const { return ErrDataDirRefused.Message() + ": " + cause_ + "; " + fix_; }

std::vector<base::Error> DataDirRefusal::Unwrap() const { return {ErrDataDirRefused, why_}; }

namespace {

// The refusal of the start: its cause (naming the folder), the error it
// stands for, and what the user can do about it: name a folder of their own
// through the variable the data folder comes from, or what `fix` says.
base::Error refuse(const std::string& cause, const base::Error& why, const std::string& fix) {
  const std::string local = base::Getenv("LOCALAPPDATA");
  const std::string var = !local.empty() && local[0] == '/' ? "LOCALAPPDATA" : "XDG_DATA_HOME";
  std::string text = "задайте в " + var + " полным путём папку, писать в которую может только этот пользователь";
  if (!fix.empty()) text += ", " + fix;
  return base::MakeError<DataDirRefusal>(cause, why, text);
}

// The data folder `dir` could be swapped by another user: `why` says how.
base::Error swapRefused(const std::string& dir, const std::string& why, const std::string& fix) {
  return refuse("папку данных " + dir + " может подменить другой пользователь: " + why,
                base::Errorf("%w: %s", ErrDataDirParent, why), fix);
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
    return refuse("папка данных " + (dir.empty() ? std::string("не задана") : dir + " задана не полным путём"),
                  ErrDataDirRelative, "");
  std::deque<std::string> parts;
  splitPath(dir, &parts);
  if (parts.empty() || parts.back() == "..") return base::PathErr("mkdir", dir, EINVAL);

  int cur = -1;
  std::string shown;
  struct Closer {
    int* fd;
    ~Closer() {
      if (*fd >= 0) ::close(*fd);
    }
  } closeCur{&cur};
  // Goes on in the folder open as `next`, named `name`, once judged.
  auto enter = [&](int next, std::string name, int err) -> base::Error {
    if (next < 0) return base::PathErr("open", name, err);
    if (cur >= 0) ::close(cur);
    cur = next;
    shown = std::move(name);
    struct stat cst;
    if (::fstat(cur, &cst) != 0) return base::PathErr("stat", shown, errno);
    std::string why, fix;
    if (base::Error e = mayBeSwapped(cur, cst, shown, &why, &fix))
      return refuse("права папки " + shown + " на пути к папке данных " + dir + " не прочитаны", e, "");
    return why.empty() ? base::Error() : swapRefused(dir, why, fix);
  };
  // The start ends where the data folder is another user's, whatever it is.
  auto theirs = [&](const struct stat& at, const std::string& path) {
    return refuse("папка данных " + dir + " принадлежит другому пользователю (владелец " + userName(at.st_uid) + ")",
                  base::OwnEntry(at, path), "");
  };
  // Names on the way changed at more than kMissingTries looks.
  auto changing = [&](const std::string& path) {
    return refuse("путь к папке данных " + dir + " не пройти: " + path + " всё время меняется (попыток: " +
                      std::to_string(kMissingTries) + ")",
                  base::Errorf("%s: всё время меняется", path), "");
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
      const int f = ::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (base::Error e = enter(f, base::DirName(shown), errno)) return e;
      continue;
    }
    const std::string path = base::JoinPath(shown, part);
    struct stat pst;
    if (::fstatat(cur, part.c_str(), &pst, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err != ENOENT) return base::PathErr("stat", path, err);
      // Made here, at the name in the folder just judged; whatever stands
      // there then is looked at again as it is.
      if (++missingTries > kMissingTries) return changing(path);  // before a folder is made for nothing
      if (::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErr("mkdir", path, errno);
      parts.push_front(part);
      continue;
    }
    if (S_ISLNK(pst.st_mode)) {
      if (last)
        return refuse("папка данных " + dir + " — символическая ссылка",
                      base::Errorf("%s: %w", path, base::ErrLinkRefused), "");
      if (pst.st_uid != ::geteuid() && pst.st_uid != 0) {
        return swapRefused(dir, "ссылка " + path + " принадлежит другому пользователю (владелец " +
                                    userName(pst.st_uid) + ")", "");
      }
      // As the system's own lookup: past 40 links it is ELOOP.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(cur, part.c_str(), target, sizeof target);
      if (n < 0) return base::PathErr("readlink", path, errno);
      if (++links > 40 || n == 0 || static_cast<size_t>(n) >= sizeof target)
        return refuse("путь к папке данных " + dir + " не пройти: на нём больше 40 ссылок или ссылки по кругу (" +
                          path + ")",
                      base::PathErr("open", path, ELOOP), "или уберите лишние ссылки на пути");
      const std::string_view to(target, static_cast<size_t>(n));
      splitPath(to, &parts);
      if (to.front() == '/')
        if (base::Error e = openRoot()) return e;
      continue;
    }
    // Judged from the look before the open: one of another user's folders
    // closed to the user would not open, nor a file or a pipe of theirs.
    if (last && pst.st_uid != ::geteuid()) return theirs(pst, path);
    if (!S_ISDIR(pst.st_mode)) return base::PathErr("mkdir", path, ENOTDIR);
    if (last) {
      if (looked) looked();
      const int f = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (f < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) {  // changed since it was looked at
          if (++missingTries > kMissingTries) return changing(path);
          parts.push_front(part);
          continue;
        }
        return base::PathErr("mkdir", path, err);
      }
      if (::fstat(f, st) != 0) {
        const int err = errno;
        ::close(f);
        return base::PathErr("mkdir", path, err);
      }
      if (st->st_uid != ::geteuid()) {
        ::close(f);
        return theirs(*st, path);
      }
      *fd = f;
      return {};
    }
    const int f = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) {  // changed since it was looked at
      if (++missingTries > kMissingTries) return changing(path);
      parts.push_front(part);
      continue;
    }
    if (base::Error e = enter(f, path, errno)) return e;
  }
  return base::PathErr("mkdir", dir, EINVAL);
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

base::Error openDataDir(const std::string& dir, int* fd, struct stat* st, const std::function<void()>& looked) {
  *fd = -1;
  return walkTo(dir, fd, st, looked);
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
  // Walked to again, as closeDataDir did: nothing is reached by path.
  int fd;
  struct stat st;
  if (base::Error e = openDataDir(dir, &fd, &st)) {
    if (base::Is(e, ErrDataDirRefused)) return e;
    return base::Errorf("каталог журнала: %w", e);
  }
  if ((st.st_mode & 07777) != 0700) {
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
