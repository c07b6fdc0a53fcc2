// What another user may still hold after the data folder was open to them.
//
// A mode change takes back nothing already open: a descriptor another user
// opened while the data folder let them in keeps reading and writing its
// file whatever its mode becomes, and one of a folder keeps opening what is
// in it by name for as long as the folder lets them search it. So a start
// that finds the data folder open to others records that in the data folder
// at once (closeDataDir, in whichever launch finds it: a second launch closes
// it too and ends), and the start that holds the single-instance lock takes
// back what was open (tidyDataDir), before anything of the program opens a
// file there: every folder of the program's below the data folder is closed
// to the owner alone first, so that a folder descriptor kept from before
// opens nothing in it, and then each file there gets a new inode of the
// user's own, so that a file descriptor kept from before reaches a file
// nothing uses.
//
// The record is the absence of kRenewedMark, a file of the start's own that
// it writes in the data folder once all was taken back: a start that finds
// the data folder open removes it at once (a removal needs no room, so the
// record is made on a full disk too), and it stays away until a start has
// done the whole work; a crash, a second launch beside a running instance or
// a file that could not be copied leave it for the next start. A data folder
// that never had the mark (one this version starts in for the first time,
// which an earlier version may have closed without a record, or a new one)
// is taken back once. Only a regular file of the user's with no other name,
// closed to others, counts as the mark. A start that finds the data folder
// closed and the mark there copies nothing (under umask 000 the web view's
// files are narrowed in place, as before: no other user can reach them).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace app {

// The mark, at the data folder's top: all that others could have opened
// while the data folder was open to them has been taken back since.
inline constexpr const char* kRenewedMark = "renewed.mark";
// The start's temporary files of the copies: this prefix and 32 random
// hexadecimal digits (a short name, so it fits beside any other).
inline constexpr const char* kRenewingPrefix = ".renewing-";
// A temporary name no one can foresee: kRenewingPrefix and 128 random bits.
std::string NewRenewingName();
// How many times a file is copied at most while it changes during its copy.
inline constexpr int kCopyTries = 3;
// The most entries the walk below the data folder looks at in one start
// outside the web view's network cache; in it, the look's bound
// (kMaxProfileEntries: the look has set a larger one aside by then).
inline constexpr int kMaxRenewEntries = 40000;
// How many of what stays as it was the log names one by one.
inline constexpr size_t kLoggedKept = 10;

// What a start took back after the data folder was open to others.
struct Renewed {
  bool due = false;     // the mark was not there: the work was to be done this start
  bool topDone = false;  // the data folder's own files were gone through
  int64_t files = 0;    // files given a new inode
  int64_t folders = 0;  // folders closed to the owner alone
  // What stays as it was, and why: a file that keeps its inode (a copy that
  // failed, one that kept changing), a folder that could not be closed or
  // looked through.
  struct Kept {
    std::string path;
    base::Error why;
    bool folder = false;
  };
  std::vector<Kept> kept;
  // Files that changed at every copy (another process writes them through
  // a descriptor kept from then): the last copy was taken all the same.
  std::vector<std::string> churned;
  // Files not copied once a copy found no room on the disk (their folders
  // are closed all the same).
  int64_t notTried = 0;
  // Set: the work is not done, the mark is not written, and the next start
  // does it again (why: what was kept, or what stopped the walk).
  base::Error unfinished;
};

// Records that the data folder open as `fd` (`dir`), now closed to others,
// was open to them, `was` its status before it was closed: where its mode
// let the group or others in (a named entry of an ACL shows in the group's
// bits as its mask does), kRenewedMark is removed, whatever stands at its
// name but a folder. The error (the record could not be made, "unlink ...")
// ends the start: it would be lost.
base::Error recordExposure(int fd, const struct stat& was, const std::string& dir);

// The first half of the work, before tidyDataDir judges the entries of the
// data folder `dir` (walked to again, as openDataDir does): where the mark is
// not there (r->due), the files at the data folder's top that the program
// reads get a new inode each, whatever their mode (the database is narrowed
// to 0600 at every open, so its mode tells nothing): the settings, the
// remembered folders, the pending move, and the library's database with its
// "-wal", "-shm" and "-journal" together (all copied before any is put in
// place, so that none is taken alone). So the user's own file with a second
// name, which someone who could write in the data folder may have made, is
// kept as a new file rather than set aside. Another user's file there is
// left as it is, for tidyDataDir to judge. A data folder found open to
// others again is closed and recorded first. The error: the data folder
// cannot be walked to (as tidyDataDir words it).
base::Error renewTopFiles(const std::string& dir, Renewed* r);

// The rest, once tidyDataDir has set aside what others left: where the mark
// is not there, the program's folders in the data folder ("logs", "media",
// "scan", "webview") and every folder of the user's below them are closed to
// the owner alone (0700), each before anything in it is looked at, and each
// regular file of the user's there but the update's log (which the update's
// supervisor holds open while the version it started starts) gets a new
// inode, the database files of
// one name (a file and its "-wal", "-shm" and "-journal") together. Every
// file, not only those whose mode or second name lets others in now: a mode
// tells nothing of what it was while the folder was open (the look and the
// database narrow in place, at every start), and a second name made inside
// the folder loses that mark once its first name has its copy. Another user's
// entries and links are neither entered nor copied; the names a set-aside
// within its folder takes are passed over, as the look passes them; a
// temporary file of an earlier start's copy is removed. The walk goes
// kMaxProfileDepth levels deep below each folder and through at most
// kMaxRenewEntries entries, and kMaxProfileEntries more in the network
// cache; past either, what it did not reach stays, and the work is
// unfinished.
// A copy: the file is opened for reading without following a link and
// closed to others in place at once (no new opening through another name),
// read into a new 0600 file made with O_EXCL and O_NOFOLLOW in the same
// folder under a name of the start's own (kRenewingPrefix and a random part),
// flushed (but in the web view's network cache, which it makes anew where a
// file is lost: the file system is flushed once at the end), and renamed
// over the old name only when the old file's size and change time are what
// they were before the copy (else it is copied again, up to kCopyTries
// times; one that changed at each is taken as its last copy, r->churned:
// nothing of the program writes it then, so whoever does writes through a
// descriptor kept from then) and the name still holds it; a copy that fails
// (no room) removes its temporary file and keeps the file (r->kept,
// unfinished); once a copy found no room, no other is tried
// (r->notTried), while the walk still closes the folders. Then, with nothing
// left undone, the file system is flushed and the mark written (a temporary
// file flushed and renamed over its name).
// The single-instance lock's file gets its new inode from `renewLock`, the
// instance that holds it (when given; a failure leaves the work unfinished).
// The error: the data folder cannot be walked to or closed again.
base::Error renewBelow(const std::string& dir, Renewed* r, const std::function<base::Error()>& renewLock = {});

// Writes to the log what was taken back (logDataDir calls it).
void logRenewed(const base::Logger& log, const Renewed& r);

}  // namespace app
