// Who else may write in a folder on the way to the data folder: its mode and its
// access ACL.

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/datadir.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

namespace {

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
  const base::Fd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (readable) return ::acl_get_fd(readable.get());  // errno as it leaves it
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

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace app
