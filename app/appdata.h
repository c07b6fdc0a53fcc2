// The application's data folder and its log.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/exposure.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace app {

// The data folder: "Tavrin" in the per-user local application-data folder,
// as the settings store resolves it (settings::DefaultDir); its error comes
// back unchanged. Nothing is created here: closeDataDir makes the folder,
// for the owner only, at the start.
base::Error appDataDir(std::string* out);

// An entry of the data folder (or below the web view's profile) that
// closeDataDir or tidyDataDir moved aside (with no path: only an earlier
// set-aside that gave way).
struct SetAside {
  std::string path;     // where it was
  std::string to;       // where it went (with no path: where the new set-aside went beside an earlier one)
  base::Error why;      // what was wrong with it
  base::Error err;      // set: the move failed and the entry is still there
  bool theirs = false;  // another user's entry (else the user's own)
  std::string removed;  // an earlier set-aside removed to make room ("" none)
  // An earlier set-aside in the way that could not be removed ("" none),
  // why, and where it was moved out of the way within the data folder (""
  // where it stays: the new one went beside it, or nowhere when no name was
  // free).
  std::string earlier;
  base::Error earlierErr;
  std::string earlierTo;
  // One of the library's database files: another user's beside the user's
  // own database, which stays (kept), or one of the database that goes, for
  // which the start makes a new one (replaced).
  enum class Database { no, kept, replaced } database = Database::no;
};

// What tidyDataDir did below the web view's profile besides setting aside.
struct Tidied {
  std::vector<std::string> narrowed;       // folders closed to others in place
  std::vector<std::string> narrowedFiles;  // files closed to others in place
  std::vector<std::string> opened;         // the user's folders given back to them (u+rwx) to be looked through
  // The user's own folders and files below the profile whose mode could
  // not be changed (narrowed, or given back to the owner), left as they
  // are, and the first one's error: the data folder is closed to others.
  std::vector<std::string> unchanged;
  base::Error unchangedErr;
  // Another user's entries at names the start gives what it sets aside
  // within a folder, left where they are: the web view uses no such name.
  std::vector<std::string> passedOver;
  // The entries this start's removals of earlier set-asides looked at.
  int64_t removalLooked = 0;
  // Set: something another user could have left stays where the web view
  // would use it (it could not be set aside), so the web view runs without
  // the profile this start, keeping nothing (what stays, and why).
  base::Error withoutProfile;
  // What was taken back after the data folder was open to others (exposure.h).
  Renewed renewed;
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

// A text of a refusal in both languages it is told in: Russian, the log's
// language (standard error, the system log, the error's message), and
// English, for the window on a desktop that is not in Russian. Each cause
// and each piece of advice gives both where it is written (there is no
// way to make one of one language alone); parts join as strings do.
struct RefusalText {
  RefusalText() = default;
  RefusalText(std::string inRussian, std::string inEnglish) : ru(std::move(inRussian)), en(std::move(inEnglish)) {}
  std::string ru, en;
  RefusalText operator+(const RefusalText& o) const { return {ru + o.ru, en + o.en}; }
  bool empty() const { return ru.empty(); }
  // The text in `lang` ("en": English, else Russian).
  const std::string& in(std::string_view lang) const { return lang == "en" ? en : ru; }
};

// A refused start: "запуск отменён: <cause>; <what to do>". The cause names
// the data folder and what is wrong on the way to it; what to do names the
// variable through which a folder only the user can write in is given and,
// where it helps, how to close the folder that is open to others. Both are
// kept in Russian and English (the window's language is the desktop's); the
// message is Russian. It counts as ErrDataDirRefused and as the error it
// stands for.
class DataDirRefusal : public base::ErrorNode {
 public:
  DataDirRefusal(RefusalText cause, base::Error why, RefusalText fix)
      : cause_(std::move(cause)), why_(std::move(why)), fix_(std::move(fix)) {}
  const RefusalText& cause() const { return cause_; }
  const RefusalText& fix() const { return fix_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  RefusalText cause_;
  base::Error why_;
  RefusalText fix_;
};

// Another user may swap the data folder for one of theirs: a folder the way
// to it passes through (one above it, or one a link on the way leads to) is
// theirs (neither this user's nor root's), or a file, pipe or anything else
// of theirs stands at its name (they may put a folder there at any time),
// or others may write in it without
// the sticky bit (other users; the owning group, unless it is the user's
// private group: named as the user, with no other member listed, no other
// account with it as its primary group and no other group entry with its
// number, all of them read from every source of accounts and groups, and
// not taken for private when they cannot be read, or their lists leave out
// the user's own account or group; a user or group named in
// its access ACL, with writing under the mask); or a link on the way is
// theirs. The refusal names who else is in a group named as the user, or
// says that it cannot be learned, and why where that is seen (a list or
// lookup that failed, or the file it reads that the user cannot read; the
// lookups answer "none" for a source they cannot read). The web view is given paths, so everything
// below the data folder is reached through these folders for the whole run.
extern const base::Error ErrDataDirParent;

// A file of the user's own beside another user's database that goes aside
// with it (see tidyDataDir).
extern const base::Error ErrBesideTheirDatabase;

// A folder below the web view's profile could not be looked through to its
// end: deeper than the web view ever makes it, a network cache with more
// entries than the look goes through, or a folder that cannot be read. It
// is set aside as is.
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
// (ELOOP), or names on the way that changed under the walk at more than
// kMissingTries looks (the last of them named).
// What stands at `dir` is judged from its look before it is opened, so
// another user's folder closed to the user, or a file or a pipe of theirs
// there, is refused as theirs. Any other failure is "mkdir <path>: ..." or
// the like. `looked`, when given, is called between the look at the data
// folder and its open (for tests that change it there).
base::Error openDataDir(const std::string& dir, int* fd, struct stat* st, const std::function<void()>& looked = {});

// How often the walk to the data folder looks again at a name that came or
// went under it.
inline constexpr int kMissingTries = 100;

// Makes the data folder ready for the single-instance lock, before anything
// else touches it: creates it (with its parents) for the owner only when
// missing; refuses, as openDataDir does, one that is a link or another
// user's or one another user may swap (ErrDataDirRefused: "<path>: " and the
// reason; nothing is written then, since whoever owns it would read or swap
// what goes in), and closes one of this user's to others (mode 0700): one
// made beforehand with a looser mode would let other users read the database
// and the web view's storage; one that cannot be closed (a read-only file
// system) is refused too, saying so. One it closes that was open to others
// is recorded so at once (recordExposure, exposure.h; a second launch records
// it too), and an error of the record ends the start. Of what was left in it
// while it was open only what taking the lock needs is judged here: a link, a file of
// another user's or one with a second name where the lock's file goes is
// moved aside to its name with ".bad" appended (*out lists it for the log;
// an earlier ".bad" in the way gives way as tidyDataDir says; the start's
// bound on such removals begins here). Everything
// else waits for tidyDataDir, once the lock is held, so that a second launch
// beside a running instance changes nothing of its folder. A folder that
// cannot be made is "каталог журнала: %w" (the log's folder is made in it).
base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out);

// The rest of the data folder's preparation, for the process that holds the
// single-instance lock, before the log is opened: what another user could
// have left in it while it was open stays in force otherwise, so it is moved
// aside to its name with ".bad" appended: a link or a folder of another
// user's where the log, the web view's profile, the hub images or the scan
// caches go (the user's files would land in it), a folder of the user's own
// there that others may write in (with their links inside; the web view's
// profile is narrowed instead, below), a link or a file of another user's,
// or a file with a second name, where the settings, the remembered folders,
// the pending move or a log are (they would go on reading it). A link or
// anything else the user made at the top is left to be refused where it is
// used. The database ("app.db" with its "-wal", "-shm" and "-journal") is
// left where it is when all of it is the user's own (it holds the library's
// records; what is wrong with it is refused when it is opened); another
// user's entry at any of its names is set aside (SetAside::database), and
// the user's own files beside it only where the database itself is theirs
// and all of theirs went (a new database is made then).
//
// The web view's profile is then looked through below its top, without
// following a link, at most kMaxProfileDepth levels deep. A folder of the
// user's there that others may write in (as the web view makes them under a
// loose umask) is narrowed in place, through its descriptor, to no group or
// other write, and one that denies its owner reading, writing or entering
// gets that back (u+rwx), and it is looked through; a file of the user's
// that others may write in is narrowed in place as well, one with a second
// name (which whoever could write in it may have made, out of the data
// folder) to the owner alone (t lists them). The modes change through
// descriptors, without /proc where the kernel allows (fchmod; fchmodat2 for
// a folder its owner cannot read); the user's own entry whose mode cannot
// be changed (a read-only or immutable one, a kernel before fchmodat2
// without /proc) stays where it is, since the data folder is closed to
// others by then, and is looked through where it can be read
// (t->unchanged); a folder it cannot read but may pass through goes aside
// as not looked through (the web view would open what is in it by name).
// What another user could have written there is set aside narrowly, to the
// same place below "webview.bad", and nothing around it: an entry of
// theirs, a link of anyone's (the web view makes none, and would follow
// it), a folder deeper than the bound or one that cannot be read. What
// cannot leave its folder (another user's folder, which only they may move
// to another folder, or what lies on another file system) is renamed within
// it to kAsideWithin and a random part, a name the web view never uses,
// short whatever the name of what goes there, and taken only where nothing
// stands (RENAME_NOREPLACE; a file system that does not take the flag gets
// no plain rename instead). The look passes such names (and ".<name>.bad"
// and ".<name>.bad.<n>" from earlier versions) by where the entry is the
// user's own and not a link: those give way when another set-aside is made
// in their folder, as an earlier "webview.bad" does; another user's there
// stays out of the web view's way, told (t->passedOver). What can be moved
// neither way stays, and the web view runs without
// the profile this start (t->withoutProfile): no folder is set aside for one
// entry inside it. A folder removed meanwhile (the web view's cache does so)
// is no fault.
// The web view's network cache (kNetworkCache), which it makes anew when it
// is gone, is looked through last and at most kMaxProfileEntries entries of
// it: past that, or with anything wrong in it, the network cache is set
// aside whole; the page's stored data (local storage, IndexedDB, cookies,
// below "data") never are for a bound.
// An earlier "webview.bad" (or any earlier ".bad" in the way, the user's or
// what another user put there) is removed first, once a start, which
// SetAside::removed tells the log. The removals of a start share one bound
// (kMaxRemovalEntries entries looked at, kMaxRemovalDepth levels deep) and
// enter no folder of another user's; what does not go within it is moved
// out of the way within the data folder to kLeftover, whose earlier holder
// goes first as far as the bound goes, or else the new one goes beside it,
// at "<name>-" and a random part (SetAside::earlier), the user's own earlier
// ones beside it giving way first. Nothing another user could make
// beforehand takes the start's names.
// `dir` is walked to again as openDataDir does (refused as it refuses), and
// a data folder no longer closed to others that cannot be closed again is
// refused as closeDataDir refuses it.
// Where the record says that what others could have opened while the data
// folder was open to them is not taken back yet (exposure.h), the files of
// its top get a new inode before the rest (renewTopFiles), and the folders
// below it are closed to the owner alone and their files get a new inode
// after it (renewBelow); t->renewed says what was done.
// `renewLock` (when given) gives the single-instance lock's file a new inode
// with the rest (Instance::RenewLock of the instance that holds it).
base::Error tidyDataDir(const std::string& dir, std::vector<SetAside>* out, Tidied* t,
                        const std::function<base::Error()>& renewLock = {});

// Writes to the log what closeDataDir and tidyDataDir did (`setAside`, `t`).
void logDataDir(const base::Logger& log, const std::vector<SetAside>& setAside, const Tidied& t);

// The bounds of the look below the web view's profile: it makes about seven
// levels (cache/WebKitCache/Version N/Records/<partition>/Resource/<entry>,
// data/databases/indexeddb/v1/<origin>/<database>/IndexedDB.sqlite3) and, for this
// page, a few hundred entries; only its network cache grows past that.
inline constexpr int kMaxProfileDepth = 16;
inline constexpr int kMaxProfileEntries = 20000;
// The web view's network cache, below its profile.
inline constexpr const char* kNetworkCache = "cache/WebKitCache";
// Where what the look sets aside goes, in the data folder.
inline constexpr const char* kProfileSetAside = "webview.bad";
// What is set aside within its folder below the profile is named so, and a
// random part of twelve letters and digits.
inline constexpr std::string_view kAsideWithin = ".bad-";
// Whether `name` is one a set-aside within its folder below the profile
// gets (kAsideWithin and its random part) or got from earlier versions
// (".<name>.bad", ".<name>.bad.<n>"): the web view uses no such name.
bool isAsideName(std::string_view name);
// Where an earlier set-aside that does not go within the start's bound is
// moved, in the data folder: one name from start to start.
inline constexpr const char* kLeftover = "leftover.bad";
// The bound of a start's removals of earlier set-asides, all told: the
// entries they look at and the levels below each one's top (the network
// cache set aside whole holds tens of thousands of entries; the web view
// makes about seven levels).
inline constexpr int64_t kMaxRemovalEntries = 100000;
inline constexpr size_t kMaxRemovalDepth = 64;

// Opens "app.log" in `folder` (created with its parents, 0700): a log above
// 2 MiB is first moved aside to "app.log.1". The logger writes records of
// level INFO and above; `closer` closes the file.
// Failures: "каталог журнала: %w", "журнал: %w".
base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer);

}  // namespace app
