// The account and group lists: who else is in a group named as the user.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "app/datadir.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

namespace detail {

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

}  // namespace detail

namespace {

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
  const base::Fd fd(::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd) return {};
  const std::string e = base::PathErr("open", file, errno).Message();
  return {"; " + std::string(file) + " не прочитать: " + e, "; " + std::string(file) + " cannot be read: " + e};
}

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace app
