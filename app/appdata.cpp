#include "app/appdata.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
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
const base::Error ErrBesideTheirDatabase = base::NewError("при базе, в которой есть чужие файлы");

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

// One account or group by its number (getpwuid_r / getgrgid_r), the buffer
// grown for a long entry as eachEntry grows it: 0 (*got null: none), or the
// lookup's error.
template <typename T, typename Id>
int lookUp(int (*by)(Id, T*, char*, size_t, T**), Id id, T* entry, std::vector<char>* buf, T** got) {
  buf->resize(4096);
  for (;;) {
    *got = nullptr;
    const int err = by(id, entry, buf->data(), buf->size(), got);
    if (err != ERANGE || buf->size() >= (size_t{1} << 24)) return err;
    buf->resize(buf->size() * 2);
  }
}

// Why an account or a group was not found, or a list left it out, for the
// refusals ("; " and the reason; nothing when none is seen): the error of
// the lookup `call` (`err`), else the file the system keeps them in, where it
// cannot be read (the lookups answer "not found" for a source they cannot
// read, when a later one has no such entry either).
RefusalText lookupWhy(const char* call, int err, const char* file) {
  if (err != 0 && err != ENOENT && err != ESRCH) {
    const std::string e = std::string(call) + ": " + base::Errno(err).Message();
    return {"; " + e, "; " + e};
  }
  const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const std::string e = base::PathErr("open", file, errno).Message();
  return {"; " + std::string(file) + " не прочитать: " + e, "; " + std::string(file) + " cannot be read: " + e};
}

// Whether no one but this user is in the group: a user-private group, named
// as the user, with no other member: none listed, no account but the
// user's with it as its primary group (kept in the accounts, not in the
// group's list) and no other group entry with its number (whose members get
// it at login). A group merely being the user's primary one says nothing (a
// shared "users" group is the primary group of many). For a group named as
// the user, *others says who else is in it, or that it could not be
// learned: then it is not taken for private ("" for any other group). When
// the user's account or the group cannot be found, *others says so, and why
// where it is seen: then no group can be told to be the user's alone.
bool onlyTheUsersGroup(gid_t gid, RefusalText* others) {
  *others = {};
  const RefusalText unknown{"кто ещё в ней, не узнать: ", "who else is in it cannot be learned: "};
  std::vector<char> buf;
  passwd pwEntry, *pw = nullptr;
  if (const int err = lookUp(::getpwuid_r, ::geteuid(), &pwEntry, &buf, &pw); !pw) {
    // Without the user's name no group can be told to be theirs alone.
    const std::string uid = std::to_string(::geteuid());
    *others = unknown + RefusalText{"учётная запись " + uid + " не найдена", "the account " + uid + " is not found"} +
              lookupWhy("getpwuid", err, "/etc/passwd");
    return false;
  }
  const std::string user = pw->pw_name;
  std::vector<char> groupBuf;
  group grEntry, *gr = nullptr;
  if (const int err = lookUp(::getgrgid_r, gid, &grEntry, &groupBuf, &gr); !gr) {
    const std::string number = std::to_string(gid);
    *others = unknown + RefusalText{"группа " + number + " не найдена", "the group " + number + " is not found"} +
              lookupWhy("getgrgid", err, "/etc/group");
    return false;
  }
  if (user != gr->gr_name) return false;
  std::vector<RefusalText> names;
  auto add = [&names](RefusalText name) {
    if (std::find_if(names.begin(), names.end(), [&](const RefusalText& n) { return n.ru == name.ru; }) == names.end())
      names.push_back(std::move(name));
  };
  // A source that answers lookups but does not list its entries (a
  // directory service may be set so) leaves out the user's own account or
  // group: then the lists are not whole, and who else is in it not known.
  bool userListed = false, groupListed = false;
  base::Error err = eachEntry<passwd>("getpwent", ::setpwent, ::endpwent, ::getpwent_r, [&](const passwd& p) {
    if (p.pw_uid == ::geteuid()) userListed = true;
    else if (p.pw_gid == gid) add({p.pw_name, p.pw_name});
  });
  if (!err) {
    err = eachEntry<group>("getgrent", ::setgrent, ::endgrent, ::getgrent_r, [&](const group& g) {
      if (g.gr_gid != gid) return;
      if (user == g.gr_name) groupListed = true;
      else add({"группа " + std::string(g.gr_name), "the group " + std::string(g.gr_name)});
      for (char** m = g.gr_mem; m && *m; ++m)
        if (user != *m) add({*m, *m});
    });
  }
  RefusalText text;
  if (err) {
    text = {"кто ещё в ней, не узнать: " + err.Message(), "who else is in it cannot be learned: " + err.Message()};
  } else if (!userListed || !groupListed) {
    text = userListed ? RefusalText{"кто ещё в ней, не узнать: в перечне групп нет группы " + user,
                                    "who else is in it cannot be learned: the list of groups lacks the group " + user} +
                            lookupWhy("", 0, "/etc/group")
                      : RefusalText{"кто ещё в ней, не узнать: в перечне учётных записей нет " + user,
                                    "who else is in it cannot be learned: the list of accounts lacks " + user} +
                            lookupWhy("", 0, "/etc/passwd");
  } else if (!names.empty()) {
    text = RefusalText{"в ней также ", "also in it: "} + names.front();
    for (size_t i = 1; i < names.size(); ++i) text = text + RefusalText{", ", ", "} + names[i];
  }
  *others = text;
  return text.empty();
}

// Who else may write in a folder, by its mode and its access ACL.
struct Writer {
  enum Kind { None, Others, Group, AclUser, AclGroup } kind = None;
  uid_t uid = 0;  // AclUser
  gid_t gid = 0;  // Group, AclGroup
  RefusalText others;  // Group, AclGroup: who else is in a group named as the user ("" not known of)
};

// The write bit of an ACL entry's permission set.
bool aclWrites(acl_entry_t entry) {
  acl_permset_t perms;
  return ::acl_get_permset(entry, &perms) == 0 && ::acl_get_perm(perms, ACL_WRITE) == 1;
}

// The access ACL of the folder open as `fd` (O_PATH will do; `st` its
// status), a folder the walk to the data folder passes through at `shown`:
// through a descriptor of its own where it may be read, else through its
// name in /proc, else, without /proc, through `shown`, a path of folders
// judged on the way that no one else may rename entries in, checked to
// lead to that folder before and after. Null with errno as acl_get_file
// leaves it (ENOTSUP: the file system keeps none).
acl_t accessAcl(int fd, const struct stat& st, const std::string& shown) {
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (readable >= 0) {
    acl_t acl = ::acl_get_fd(readable);
    const int err = errno;
    ::close(readable);
    errno = err;
    return acl;
  }
  if (errno != EACCES) return nullptr;
  if (!base::SystemWayWithheld(base::kWayProcFd)) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (acl_t acl = ::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS); acl || errno != ENOENT) return acl;
  }
  auto same = [&] {
    struct stat now;
    return ::lstat(shown.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  };
  if (!same()) {
    errno = ESTALE;
    return nullptr;
  }
  acl_t acl = ::acl_get_file(shown.c_str(), ACL_TYPE_ACCESS);
  if (acl && !same()) {
    ::acl_free(acl);
    errno = ESTALE;
    return nullptr;
  }
  return acl;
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
  acl_t acl = accessAcl(fd, st, shown);
  if (!acl) {
    const int err = errno;
    if (err != ENOTSUP && err != ENODATA) return base::PathErr("acl", shown, err);
    RefusalText others;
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
    } else if (RefusalText others; tag == ACL_GROUP_OBJ && writes && !onlyTheUsersGroup(st.st_gid, &others)) {
      writers.push_back({Writer::Group, 0, st.st_gid, others});
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = ::acl_get_qualifier(entry);
      if (!q) continue;
      const id_t id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
      ::acl_free(q);
      if (!writes) continue;
      if (tag == ACL_USER && id != ::geteuid() && id != 0) writers.push_back({Writer::AclUser, id, 0, {}});
      if (RefusalText others; tag == ACL_GROUP && !onlyTheUsersGroup(id, &others))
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
base::Error mayBeSwapped(int fd, const struct stat& st, const std::string& shown, RefusalText* why,
                         RefusalText* fix) {
  *why = {};
  *fix = {};
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    const std::string owner = userName(st.st_uid);
    *why = {"папка " + shown + " принадлежит другому пользователю (владелец " + owner + ")",
            "the folder " + shown + " belongs to another user (owner " + owner + ")"};
    return {};
  }
  if (st.st_mode & S_ISVTX) return {};
  Writer w;
  if (base::Error e = otherWriter(fd, st, shown, &w)) return e;
  const std::string mode = " (права " + base::OctalMode(st.st_mode) + ")",
                    modeEn = " (mode " + base::OctalMode(st.st_mode) + ")";
  const RefusalText others = w.others.empty() ? RefusalText{} : RefusalText{" (", " ("} + w.others + RefusalText{")", ")"};
  switch (w.kind) {
    case Writer::None:
      return {};
    case Writer::Others:
      *why = {"папка " + shown + " открыта для записи другим пользователям без бита sticky" + mode,
              "the folder " + shown + " is open for writing to other users without the sticky bit" + modeEn};
      break;
    case Writer::Group:
      *why = RefusalText{"папка " + shown + " открыта для записи группе " + groupName(w.gid) +
                             ", не личной группе пользователя",
                         "the folder " + shown + " is open for writing to the group " + groupName(w.gid) +
                             ", not the user's private group"} +
             others + RefusalText{", без бита sticky" + mode, ", without the sticky bit" + modeEn};
      break;
    case Writer::AclUser:
      *why = {"папка " + shown + " открыта для записи пользователю " + userName(w.uid) +
                  " по списку доступа (ACL) без бита sticky" + mode,
              "the folder " + shown + " is open for writing to the user " + userName(w.uid) +
                  " by its access list (ACL) without the sticky bit" + modeEn};
      break;
    case Writer::AclGroup:
      *why = RefusalText{"папка " + shown + " открыта для записи группе " + groupName(w.gid) +
                             " по списку доступа (ACL), не личной группе пользователя",
                         "the folder " + shown + " is open for writing to the group " + groupName(w.gid) +
                             " by its access list (ACL), not the user's private group"} +
             others + RefusalText{", без бита sticky" + mode, ", without the sticky bit" + modeEn};
      break;
  }
  const bool acl = w.kind == Writer::AclUser || w.kind == Writer::AclGroup;
  *fix = {"или закройте папку " + shown + " для записи другим (chmod go-w " + shown +
              (acl ? "; записи ACL убирает setfacl -b " + shown : "") + ")",
          "or close the folder " + shown + " to writing by others (chmod go-w " + shown +
              (acl ? "; setfacl -b " + shown + " removes the ACL entries" : "") + ")"};
  return {};
}

// What an entry that is not a folder is, for the refusals.
RefusalText entryKind(mode_t mode) {
  if (S_ISREG(mode)) return {"файл", "the file"};
  if (S_ISFIFO(mode)) return {"именованный канал", "the named pipe"};
  if (S_ISSOCK(mode)) return {"сокет", "the socket"};
  if (S_ISCHR(mode) || S_ISBLK(mode)) return {"файл устройства", "the device file"};
  return {"запись", "the entry"};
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

std::string DataDirRefusal::Message() const {
  return ErrDataDirRefused.Message() + ": " + cause_.ru + "; " + fix_.ru;
}

std::vector<base::Error> DataDirRefusal::Unwrap() const { return {ErrDataDirRefused, why_}; }

namespace {

// The refusal of the start: its cause (naming the folder), the error it
// stands for, and what the user can do about it: name a folder of their own
// through the variable the data folder comes from, or what `fix` says.
base::Error refuse(const RefusalText& cause, const base::Error& why, const RefusalText& fix) {
  const std::string local = base::Getenv("LOCALAPPDATA");
  const std::string var = !local.empty() && local[0] == '/' ? "LOCALAPPDATA" : "XDG_DATA_HOME";
  RefusalText text{"задайте в " + var + " полным путём папку, писать в которую может только этот пользователь",
                   "set " + var + " to the full path of a folder only this user can write in"};
  if (!fix.empty()) text = text + RefusalText{", ", ", "} + fix;
  return base::MakeError<DataDirRefusal>(cause, why, text);
}

// The data folder `dir` could be swapped by another user: `why` says how.
base::Error swapRefused(const std::string& dir, const RefusalText& why, const RefusalText& fix) {
  return refuse(RefusalText{"папку данных " + dir + " может подменить другой пользователь: ",
                            "another user can swap the data folder " + dir + ": "} +
                    why,
                base::Errorf("%w: %s", ErrDataDirParent, why.ru), fix);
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
    RefusalText why, fix;
    if (base::Error e = mayBeSwapped(cur, cst, shown, &why, &fix))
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
      const ssize_t n = ::readlinkat(cur, part.c_str(), target, sizeof target);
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
  std::vector<std::string> earlier;                       // below the top, the user's own earlier set-asides within a folder
  Tidied* t;                                              // what was narrowed or opened up in place
  bool cacheSeen = false;                                 // the network cache is there, to be looked at last
  bool inCache = false;                                   // the look is in the network cache
  int left = kMaxProfileEntries;                          // entries of the network cache still to look at
};

// The user's own entry at `path` whose mode could not be changed (`err`):
// it stays where it is, since the data folder is closed to others by now.
void unchanged(ProfileLook* look, const std::string& path, mode_t mode, int err) {
  look->t->unchanged.push_back(path);
  if (!look->t->unchangedErr)
    look->t->unchangedErr =
        base::Errorf("%s (права %s): %w", path, base::OctalMode(mode), base::PathErr("chmod", path, err));
}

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

// How often a random name is drawn anew when it is taken.
constexpr int kAsideTries = 16;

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

// Opens for reading the user's folder `name` in the folder open as `at`
// (`path` for the texts) for the look; what is opened is what is judged. One
// that denies its owner reading, writing or entering gets that back (u+rwx),
// and one others may write in is narrowed to no group or other write, both
// through its descriptor (fchmod; for one that cannot be read, an O_PATH
// one, changed as base::ChangeMode can). Where its mode cannot be changed it
// stays as it is (t->unchanged), looked through where it can be read. -1
// with *why set: it is not the user's or cannot be looked through; -1 with
// none: it is gone meanwhile, or it can be neither read nor opened up.
int openForLook(int at, const char* name, const std::string& path, ProfileLook* look, base::Error* why) {
  *why = {};
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int held = -1;  // the folder, where it cannot be read
  if (fd < 0 && errno == EACCES) held = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int got = fd >= 0 ? fd : held;
  auto fail = [&](base::Error e) {
    *why = std::move(e);
    ::close(got);
    return -1;
  };
  if (got < 0) {
    if (errno != ENOENT)  // else removed meanwhile
      *why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, errno));
    return -1;
  }
  struct stat st;
  if (::fstat(got, &st) != 0)
    return fail(base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("stat", path, errno)));
  if (st.st_uid != ::geteuid()) return fail(base::Errorf("%s: %w (владелец %d)", path, base::ErrNotOwn, st.st_uid));
  const mode_t mode = st.st_mode & 07777, want = (mode | S_IRWXU) & ~(S_IWGRP | S_IWOTH);
  if (want != mode) {
    if (const int err = base::ChangeMode(got, want); err != 0) {
      unchanged(look, path, mode, err);
      if (fd < 0) {  // neither the look nor the web view can read it
        ::close(held);
        return -1;
      }
      return fd;
    }
    if (mode & (S_IWGRP | S_IWOTH)) look->t->narrowed.push_back(path);
    if ((mode & S_IRWXU) != S_IRWXU) look->t->opened.push_back(path);
  }
  if (fd < 0) {
    fd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    ::close(held);
    if (fd < 0) *why = base::Errorf("%s: %w: %w", path, ErrNotLookedThrough, base::PathErr("open", path, err));
  }
  return fd;
}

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
  int fd = mode & S_IRUSR ? ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd < 0 && (!(mode & S_IRUSR) || errno != ENOENT)) fd = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) unchanged(look, path, mode, errno);  // else removed meanwhile
    return;
  }
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    unchanged(look, path, mode, errno);
  } else if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    if (const int err = base::ChangeMode(fd, want); err != 0)
      unchanged(look, path, mode, err);
    else
      look->t->narrowedFiles.push_back(path);
  }  // else replaced meanwhile, by the user's own (only they may write in the folder): a new file
  ::close(fd);
}

// Looks through the folder open as `dir` (taken over and closed here),
// `rel` below the profile ("" the top), its entries at level `depth`: what
// another user could have put there (an entry of theirs, a link: the web
// view makes none, and follows them wherever they lead) and what cannot be
// looked through go to look->found, narrowly, and the look goes on around
// them; the user's folders and files open to others are narrowed in place,
// and a folder that denies its owner access is given it back. In the network
// cache the first such thing ends the look instead and is returned: the
// cache is set aside whole.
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
      const int sub = openForLook(::dirfd(d), e->d_name, path, look, &bad);
      if (sub >= 0)
        why = looseBelow(sub, at, depth + 1, look);
      else if (bad)
        why = wrong(at, bad);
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

bool isAsideName(std::string_view name) {
  if (asideShape(name, kAsideWithin)) return true;
  return name.size() > 5 && name.front() == '.' && (name.ends_with(".bad") || name.find(".bad.") != name.npos);
}

base::Error openDataDir(const std::string& dir, int* fd, struct stat* st, const std::function<void()>& looked) {
  *fd = -1;
  return walkTo(dir, fd, st, looked);
}

namespace {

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
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    if (own >= 0) ::close(own);
    return;  // none found: the new one goes beside all the same
  }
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

// The library's database at the data folder's top, and the files SQLite
// keeps beside it, which belong to it alone.
constexpr const char* kDatabaseFiles[] = {"app.db", "app.db-wal", "app.db-shm", "app.db-journal"};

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
  if (base::Error e = closeToOthers(fd, st, dir)) {
    ::close(fd);
    return e;  // still open to others: whatever is set aside could come back
  }
  // That it was open is recorded at once: what others opened meanwhile is
  // taken back by the start that holds the lock (exposure.h).
  if (base::Error e = recordExposure(fd, st, dir)) {
    ::close(fd);
    return e;
  }
  // Only what the lock needs: its file, which a running instance keeps as its own.
  const std::string shown = base::JoinPath(dir, Instance::kLockName);
  if (base::Error why = stray(fd, Instance::kLockName, shown))
    setAside(fd, dir, Instance::kLockName, why, othersEntry(fd, Instance::kLockName), out);
  ::close(fd);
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
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeData{fd}, closeFrom{-1}, closeBad{-1};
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
  const int profile = openForLook(fd, "webview", look.top, &look, &topWhy);
  if (profile < 0 && !topWhy) return {};  // none yet
  const int movesFrom = closeFrom.fd = ::openat(fd, "webview", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (topWhy)
    look.found.emplace_back("", topWhy);
  else
    base::Drop(looseBelow(profile, "", 1, &look), "nothing is returned outside the network cache");
  if (look.cacheSeen) {
    look.inCache = true;
    const std::string shown = base::JoinPath(look.top, kNetworkCache);
    base::Error why;
    const std::string_view cachePath = kNetworkCache;
    const size_t slash = cachePath.rfind('/');
    const int parent = openBelow(movesFrom, std::string(cachePath.substr(0, slash)), false);
    if (parent < 0) {
      if (errno != ENOENT)  // else removed meanwhile
        why = base::Errorf("%s: %w: %w", shown, ErrNotLookedThrough, base::PathErr("open", shown, errno));
    } else {
      const int cache = openForLook(parent, std::string(cachePath.substr(slash + 1)).c_str(), shown, &look, &why);
      if (cache >= 0) why = looseBelow(cache, kNetworkCache, 3, &look);  // takes it over
      ::close(parent);
    }
    if (why) look.found.emplace_back(kNetworkCache, why);
  }
  // What was found goes below "webview.bad", to the place it had below the
  // profile; what cannot leave its folder (a folder of another user's moves
  // to another folder only for one who may write in it) is renamed within
  // it; what can go neither way keeps the profile from being used.
  int& bad = closeBad.fd;
  bool badMade = false, intoBad = false;
  std::string badName, badTop;
  SetAside room;                  // an earlier "webview.bad" that gave way, for the log
  std::vector<SetAside> gaveWay;  // what else gave way for it, for the log
  const size_t first = out->size();
  std::vector<std::string> moved;  // below the profile, what went (with all below it)
  for (auto& [rel, why] : look.found) {
    bool gone = false;
    for (const std::string& m : moved) gone = gone || rel.starts_with(m + "/");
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
        bad = ::openat(fd, badName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        badTop = base::JoinPath(dir, badName);
      }
    }
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash),
                      name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const int src = openBelow(movesFrom, parent, false);
    if (src < 0 && errno == ENOENT) continue;  // removed meanwhile
    if (src < 0) {
      a.err = base::PathErr("open", base::DirName(a.path), errno);
    } else {
      bool done = false;
      int err = 0;
      if (bad >= 0) {
        const int dst = openBelow(bad, parent, true);
        if (dst < 0) {
          err = errno;
        } else {
          err = renameFree(src, name.c_str(), dst, name.c_str());
          done = intoBad = err == 0;
          ::close(dst);
        }
        if (done) a.to = base::JoinPath(badTop, rel);
      }
      struct stat now;
      if (!done && ::fstatat(src, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        ::close(src);
        continue;  // removed meanwhile
      }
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
          if (base::Error gone = base::RemoveTreeWithin(src, earlierName, shown, &startBound)) {
            g.earlier = shown;
            g.earlierErr = gone;
          } else {
            g.removed = shown;
          }
          out->push_back(std::move(g));
          e = look.earlier.erase(e);
        }
        std::string within;
        err = renameAside(src, name.c_str(), src, std::string(kAsideWithin), &within);
        if (err == 0) {
          done = true;
          a.to = base::JoinPath(base::DirName(a.path), within);
        }
      }
      ::close(src);
      if (!done) a.err = renameErr(a.path, err);
    }
    if (a.err) {
      if (!t->withoutProfile) t->withoutProfile = base::Errorf("%s: %w", a.path, a.err);
    } else {
      moved.push_back(rel);
    }
    out->push_back(std::move(a));
  }
  if (intoBad && badName != kProfileSetAside) room.to = badTop;  // beside the earlier one
  if (!room.removed.empty() || !room.earlier.empty()) out->insert(out->begin() + first, std::move(room));
  out->insert(out->begin() + first, std::make_move_iterator(gaveWay.begin()), std::make_move_iterator(gaveWay.end()));
  if (bad >= 0 && !intoBad)  // nothing went in: only the empty folders made for it
    base::Drop(base::RemoveTree(fd, badName, badTop),
               "an empty set-aside of this start's own that stays is no fault");
  return {};
}

}  // namespace

base::Error tidyDataDir(const std::string& dir, std::vector<SetAside>* out, Tidied* t) {
  // What others could have opened while the data folder was open to them is
  // taken back around the rest (exposure.h): the files of its top first, so
  // that one of the user's with a second name is kept as a new file rather
  // than set aside; the folders below once what others left is set aside
  // (nothing of theirs is copied).
  Renewed renewed;
  if (base::Error e = renewTopFiles(dir, &renewed)) return e;
  if (base::Error e = tidyLeftovers(dir, out, t)) return e;
  t->renewed = std::move(renewed);
  return renewBelow(dir, &t->renewed);
}

void logDataDir(const base::Logger& log, const std::vector<SetAside>& setAside, const Tidied& t) {
  for (const SetAside& a : setAside) {
    if (!a.removed.empty())
      log.Warn("папка данных: прежнее отложенное удалено, чтобы отложить новое", {{"path", a.removed}});
    if (!a.earlier.empty() && !a.earlierTo.empty())
      log.Warn("папка данных: прежнее отложенное не удалено, оно перенесено", {{"path", a.earlier}, {"to", a.earlierTo},
                                                                             {"err", a.earlierErr}});
    else if (!a.earlier.empty() && !a.to.empty() && !a.err)
      log.Warn("папка данных: прежнее отложенное не удалено, новое отложено рядом",
               {{"path", a.earlier}, {"to", a.to}, {"err", a.earlierErr}});
    else if (!a.earlier.empty())  // no name was free, or nothing went beside it
      log.Warn("папка данных: прежнее отложенное не удалено и не перенесено", {{"path", a.earlier}, {"err", a.earlierErr}});
    if (a.path.empty()) continue;  // only what gave way
    if (a.database != SetAside::Database::no && !a.err) {
      log.Warn(a.database == SetAside::Database::kept
                   ? "папка данных: чужой файл при базе отложен, база остаётся прежней"
               : a.theirs ? "папка данных: чужой файл базы отложен, будет создана новая база"
                          : "папка данных: файл базы отложен вместе с чужими, будет создана новая база",
               {{"path", a.to}, {"why", a.why}});
      continue;
    }
    if (a.err)
      log.Err(a.theirs ? "папка данных: чужое не убрано с дороги" : "папка данных: не убрано с дороги",
              {{"path", a.path}, {"why", a.why}, {"err", a.err}});
    else if (base::Is(a.why, ErrNotLookedThrough))
      log.Warn("папка данных: не просмотренная до конца папка отложена, вместо неё будет новая",
               {{"path", a.to}, {"why", a.why}});
    else if (base::Is(a.why, base::ErrOpenToOthers))
      log.Warn("папка данных: открытая другим папка отложена, вместо неё будет новая",
               {{"path", a.to}, {"why", a.why}});
    else if (!a.theirs && base::Is(a.why, base::ErrLinkRefused))
      log.Warn("папка данных: ссылка отложена, веб-вид их не делает", {{"path", a.to}, {"why", a.why}});
    else
      log.Warn("папка данных: чужое отложено, вместо него будет новое", {{"path", a.to}, {"why", a.why}});
  }
  if (!t.narrowed.empty())
    log.Info("папка данных: папки профиля веб-вида закрыты для записи другим",
             {{"count", static_cast<int64_t>(t.narrowed.size())}, {"path", t.narrowed.front()}});
  if (!t.narrowedFiles.empty())
    log.Info("папка данных: файлы профиля веб-вида закрыты для записи другим",
             {{"count", static_cast<int64_t>(t.narrowedFiles.size())}, {"path", t.narrowedFiles.front()}});
  if (!t.opened.empty())
    log.Warn("папка данных: папкам профиля веб-вида возвращены права владельца, чтобы их просмотреть",
             {{"count", static_cast<int64_t>(t.opened.size())}, {"path", t.opened.front()}});
  if (!t.unchanged.empty())
    log.Warn("папка данных: права своих папок и файлов профиля веб-вида не изменить, они оставлены как есть "
             "(папка данных закрыта для других)",
             {{"count", static_cast<int64_t>(t.unchanged.size())}, {"path", t.unchanged.front()},
              {"err", t.unchangedErr}});
  if (!t.passedOver.empty())
    log.Warn("папка данных: чужое под именем отложенного оставлено на месте, веб-вид таких имён не использует",
             {{"count", static_cast<int64_t>(t.passedOver.size())}, {"path", t.passedOver.front()}});
  if (t.withoutProfile)
    log.Err("папка данных: профиль веб-вида в этот запуск не используется, данные страницы не сохранятся",
            {{"err", t.withoutProfile}});
  logRenewed(log, t.renewed);
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
