// The application's data folder and its log.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace app {

// The data folder: "Tavrin" in the per-user local application-data folder,
// as the settings store resolves it (settings::DefaultDir); its error comes
// back unchanged. Nothing is created here: closeDataDir makes the folder,
// for the owner only, at the start.
base::Error appDataDir(std::string* out);

// An entry of the data folder that closeDataDir moved aside.
struct SetAside {
  std::string path;
  base::Error why;  // what was wrong with it
  base::Error err;  // set: the move failed and the entry is still there
};

// The start ends with it (as a DataDirRefusal) when the data folder is not
// a real folder of this user's: a link, or another user's folder, or one in
// a folder where another user may rename entries (ErrDataDirParent), or it
// is not a full path (ErrDataDirRelative), or the way to it cannot be
// followed for links (more than 40, or a loop: ELOOP).
extern const base::Error ErrDataDirRefused;

// A data folder given by a relative path: it would move with the working
// folder.
extern const base::Error ErrDataDirRelative;

// A refused start: "запуск отменён: <cause>; <what to do>". The cause names
// the data folder and what is wrong on the way to it; what to do names the
// variable through which a folder only the user can write in is given and,
// where it helps, how to close the folder that is open to others. It counts
// as ErrDataDirRefused and as the error it stands for.
class DataDirRefusal : public base::ErrorNode {
 public:
  DataDirRefusal(std::string cause, base::Error why, std::string fix)
      : cause_(std::move(cause)), why_(std::move(why)), fix_(std::move(fix)) {}
  const std::string& cause() const { return cause_; }
  const std::string& fix() const { return fix_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  std::string cause_;
  base::Error why_;
  std::string fix_;
};

// Another user may swap the data folder for one of theirs: a folder the way
// to it passes through (one above it, or one a link on the way leads to) is
// theirs (neither this user's nor root's), or others may write in it without
// the sticky bit (other users; the owning group, unless it is the user's
// private group, named as the user with no other member; a user or group
// named in its access ACL, with writing under the mask); or a link on the
// way is theirs. The web view is given paths, so everything
// below the data folder is reached through these folders for the whole run.
extern const base::Error ErrDataDirParent;

// The web view's profile could not be looked through to its end: deeper
// than the web view ever makes it, with more entries than it keeps, or a
// folder in it that cannot be read. It is set aside as is.
extern const base::Error ErrNotLookedThrough;

// Opens the data folder `dir` into *fd, close-on-exec, its status into *st.
// The way to it is walked by descriptor from "/", each folder judged before
// the walk goes on in it; a missing one is made there (for the owner only)
// at its name in the folder just judged, and what then stands at the name is
// opened without following and judged like the rest. The data folder itself
// is opened (made when missing) from its judged parent, never again by path.
// A refusal is a DataDirRefusal (ErrDataDirRefused): a relative path, a
// link or another user's folder at `dir` (ErrLinkRefused, ErrNotOwn), one
// another user may swap (ErrDataDirParent), too many links or a loop
// (ELOOP). Any other failure is "mkdir <path>: ..." or the like.
base::Error openDataDir(const std::string& dir, int* fd, struct stat* st);

// Makes the data folder ready before anything else touches it: creates it
// (with its parents) for the owner only when missing; refuses, as
// openDataDir does, one that is a link or another user's or one another user
// may swap (ErrDataDirRefused: "<path>: " and the reason; nothing is written
// then, since whoever owns it would read or swap what goes in), and closes
// one of this user's to others (mode 0700): one made beforehand with a
// looser mode would let other users read the database and the web view's
// storage. What was left in it while it was open would stay in force even
// so: a link or a folder of another user's where the log, the web view's
// profile, the hub images or the scan caches go (the user's files would land
// in it), a folder of the user's own there that others may write in (with
// their links inside), a link or a file of another user's, or a file with a
// second name, where the settings, the remembered folders, the pending move,
// a log or the single-instance lock are (they would go on reading or holding
// it). The web view's profile is also looked through below its top, without
// following a link, at most kMaxProfileDepth levels and kMaxProfileEntries
// entries deep: one holding anything another user could have written (an
// entry of theirs, a folder others may write in without the sticky bit) or a
// link of anyone's (the web view makes none, and would follow it) is set
// aside whole, and so is one past these bounds or with a folder that cannot
// be read (ErrNotLookedThrough). Each such entry is moved aside to its name
// with ".bad" appended, so that a fresh one is made; *out lists them for the
// log. A link or anything else the user made at the top is left to be
// refused where it is used. The database is left where it is, to be refused
// when it is opened: it holds the library's records. A folder that cannot be
// made is "каталог журнала: %w" (the log's folder is made in it).
// Only what is not this user's, or is open to others, is changed, which a
// running instance never leaves there: a second launch changes nothing.
base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out);

// The bounds of the look below the web view's profile: it makes about seven
// levels (cache/WebKitCache/Version N/Records/<partition>/Resource/<entry>)
// and, for this page, a few hundred entries.
inline constexpr int kMaxProfileDepth = 16;
inline constexpr int kMaxProfileEntries = 20000;

// Opens "app.log" in `folder` (created with its parents, 0700): a log above
// 2 MiB is first moved aside to "app.log.1". The logger writes records of
// level INFO and above; `closer` closes the file.
// Failures: "каталог журнала: %w", "журнал: %w".
base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer);

}  // namespace app
