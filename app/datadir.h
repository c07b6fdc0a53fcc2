// What the data folder's own files (appdata.cpp and datadir_*.cpp) share;
// not for other callers, who have appdata.h. Each is told where it is
// defined.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "app/appdata.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"

namespace app::detail {

// The refusals (datadir_refusal.cpp).
RefusalText entryKind(mode_t mode);
base::Error refuse(const RefusalText& cause, const base::Error& why, const RefusalText& fix);
base::Error swapRefused(const std::string& dir, const RefusalText& why, const RefusalText& fix);

// The account and group lists (datadir_accounts.cpp).
std::string userName(uid_t uid);
std::string groupName(gid_t gid);
bool onlyTheUsersGroup(gid_t gid, RefusalText* others);

// The folders on the way that another user may swap (datadir_acl.cpp).
base::Error mayBeSwapped(int fd, const struct stat& st, const std::string& shown, RefusalText* why,
                         RefusalText* fix);

// The look below the web view's profile (datadir_look.cpp).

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

base::Fd openForLook(int at, const char* name, const std::string& path, ProfileLook* look, base::Error* why);
base::Error looseBelow(base::Fd dir, const std::string& rel, int depth, ProfileLook* look);
base::Fd openBelow(int at, const std::string& rel, bool make);

// What the start sets aside, and the names it gives them (datadir_aside.cpp).

// How often a random name is drawn anew when it is taken.
constexpr int kAsideTries = 16;

base::Error randomName(const std::string& prefix, std::string* out);
int renameFree(int src, const char* from, int dst, const char* to);
base::Error renameErr(const std::string& shown, int err);
int renameAside(int src, const char* from, int dst, const std::string& prefix, std::string* to);
extern base::RemovalBound startBound;
std::string makeRoom(int fd, const std::string& dir, const std::string& bad, SetAside* a,
                     std::vector<SetAside>* gaveWay);
bool setAside(int fd, const std::string& dir, const std::string& name, const base::Error& why, bool theirs,
              std::vector<SetAside>* out);
bool othersEntry(int fd, const char* name);
void setAsideTheirDatabase(int fd, const std::string& dir, std::vector<SetAside>* out);

}  // namespace app::detail
