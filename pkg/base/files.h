// Small-file helpers of the data folder.
//
// Small files (settings, remembered folders, caches) are replaced, never
// rewritten in place: the bytes go to a sibling named with ".tmp" appended
// (mode 0600), are flushed to disk, and the sibling is renamed over the
// target, so a crash leaves either the old or the new file. Folders of the
// data folder are created for the owner only (0700).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace base {

// Creates `path` and its missing parents with `mode`. An existing folder is
// fine, also through a link (a library folder the user keeps elsewhere).
Error MkdirAll(const std::string& path, mode_t mode = 0700);

// Creates a folder of the data folder (`path`, its missing parents as
// MkdirAll does) for the owner only. What stands at `path` must be a real
// folder of this user's, looked at without following a link: a link there is
// ErrLinkRefused, another user's folder ErrNotOwn, anything else ENOTDIR.
// An existing folder of the user's that others may write in is
// ErrOpenToOthers (what they put there would be used as the user's own); one
// they may only read or enter is narrowed to `mode`. What is written below it
// then stays this user's.
Error MkdirOwn(const std::string& path, mode_t mode = 0700);

// The first half of MkdirOwn: makes the folder when missing and opens it
// (close-on-exec, into *fd, its status into *st) when it is a real folder of
// this user's, with the same errors; its mode is left as it is.
Error OpenOwnFolder(const std::string& path, mode_t mode, int* fd, struct stat* st);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Reads the whole file.
Error ReadFile(const std::string& path, std::string* out);

// The file is not a regular file (a folder, a device, a pipe, a socket).
extern const Error ErrNotRegular;
// The file is larger than the caller accepts.
extern const Error ErrFileTooLarge;
// A symbolic link stands where a file of the application's own belongs.
extern const Error ErrLinkRefused;
// A file of the application's own belongs to another user or has another
// name (a hard link) through which someone else may reach it; a folder of
// its own belongs to another user.
extern const Error ErrNotOwn;

// A folder of the application's own is open for others to write in.
extern const Error ErrOpenToOthers;

// The permission bits of a mode as four octal digits ("0777").
std::string OctalMode(mode_t mode);

// Whether a file or folder, as lstat or fstat saw it, is of the application's
// own: this user's, and for a file with no other name. Else ErrNotOwn, as
// "<path>: <what> (владелец <uid>, ссылок <n>)" (a folder: without the count).
Error OwnEntry(const struct stat& st, const std::string& path);

// Opens a file of the application's own (its locks, log and database) that
// must be a regular file where it stands with `flags` (the access mode,
// O_CREAT, O_APPEND...; `mode` for a new file) and puts the descriptor,
// close-on-exec, into *fd. Whatever was planted at the path is refused by
// name rather than used: a symbolic link is not followed (ErrLinkRefused),
// anything but a regular file is ErrNotRegular (a named pipe is refused
// without waiting for its other end), and another user's file or one with a
// second name is ErrNotOwn ("<path>: <what> (владелец <uid>, ссылок <n>)"):
// whoever owns it or holds the other name would read what is written.
Error OpenOwnFile(const std::string& path, int flags, mode_t mode, int* fd);

// Reads a small file of the application's own of at most `limit` bytes.
// The file is opened without blocking (a named pipe never stalls the caller)
// and without following a link (ErrLinkRefused); only a regular file of this
// user's with no other name is read: anything else is ErrNotRegular, another
// user's or a hard-linked file ErrNotOwn, a larger file ErrFileTooLarge. A
// missing file is the open's ENOENT, as with ReadFile.
Error ReadSmallFile(const std::string& path, size_t limit, std::string* out);

// Opens for reading the regular file `rel` (segments joined by "/") below
// the folder open as `dir`, following no link on the way: a link in place of
// any folder of the path fails with ENOTDIR, one in place of the file with
// ELOOP. The file is opened without blocking, so a named pipe put
// in its place never stalls the caller, and anything but a regular file is
// ErrNotRegular. `shown` names the file in error texts; `st` receives the
// status of the open file.
Error OpenFileBelow(int dir, std::string_view rel, const std::string& shown, File* out, struct stat* st);

// Appends the names in the folder open as `fd` ("." and ".." left out) to
// *out, read through a descriptor of the listing's own, so that `fd` stays
// as it was: 0, or the errno of the step that failed, which *op names
// ("open" or "readdirent") for the caller's PathErr.
int ListNames(int fd, std::vector<std::string>* out, const char** op);

// The file system a file lies on, as far as a removal or a walk is to stay
// on one: its device and the mount it is reached through (a bind mount shows
// a folder of the same device once more, as another mount). `told`: whether
// the mount is known. Two are the same only when both mounts are told: a
// folder whose mount no way tells is on no file system known to be the
// walk's, and is not crossed.
struct FileSystem {
  dev_t dev = 0;
  uint64_t mount = 0;
  bool told = false;
  bool operator==(const FileSystem& o) const { return told && o.told && dev == o.dev && mount == o.mount; }
};

// The status of `name` in the folder open as `dir` ("" for `dir` itself),
// not following a final link, as fstatat gives it, and the file system it
// lies on. The mount id is statx's; for a folder, where statx gives none
// (a kernel before 5.8, or statx refused, as a filter may do), it is taken
// from the folder opened as itself (O_PATH): its file handle's mount id, else
// the "mnt_id:" line of its /proc/self/fdinfo, and the status then is of
// that descriptor. Where no way tells it (and for anything else but a folder
// that statx gives no mount id for) `told` is false. 0, or the errno of the
// look.
int StatAt(int dir, const char* name, struct stat* st, FileSystem* fs);

// The ways the system tells what StatAt and ChangeMode use, for a test to
// withhold, standing for a kernel or a filter without them.
enum SystemWay : unsigned {
  kWayStatxMount = 1,  // the mount id in statx's answer
  kWayStatx = 2,       // statx itself (fstatat instead)
  kWayFileHandle = 4,  // name_to_handle_at's mount id
  kWayFdinfo = 8,      // the "mnt_id:" line of /proc/self/fdinfo
  kWayFchmodat2 = 16,  // fchmodat2 with AT_EMPTY_PATH (else /proc/self/fd)
  kWayProcFd = 32,     // /proc/self: an open file's name in fd/, and fdinfo/ (a sandbox may mount no /proc)
};
// Withholds `ways` (a set of SystemWay) from then on; answers the set
// withheld before. For tests only.
unsigned WithholdSystemWays(unsigned ways);
// Whether any of `ways` is withheld, for code that takes one of them itself.
bool SystemWayWithheld(unsigned ways);

// The way ChangeMode changed a mode.
enum class ModeWay { None, Fchmod, Fchmodat2, ProcFd };

// Changes the permission bits of what is open as `fd` through the
// descriptor, an O_PATH one too (which fchmod refuses: a folder that denies
// its owner reading can be opened no other way), never by a name that may
// lead elsewhere meanwhile: fchmod, else fchmodat2 (Linux 6.6), else the
// descriptor's name in /proc/self/fd. 0, or the errno; EOPNOTSUPP where no
// way takes an O_PATH descriptor (an older kernel without /proc; EPERM
// where fchmodat2 refused it so). *took, when given, says which way did it.
int ChangeMode(int fd, mode_t mode, ModeWay* took = nullptr);

// How RemoveEntryAt takes its entry: as unlinkat's flags (0: not a folder;
// AT_REMOVEDIR: a folder), or kAnyEntry: whichever it is.
inline constexpr int kAnyEntry = -1;

// Removes the entry `name` of the folder open as `dir` (an O_PATH descriptor
// too). Whether an entry can be removed depends on its folder, never on the
// entry's own mode, so the entry is left as it is; a folder that denies its
// owner writing or entering (EACCES) is opened to them for this one removal,
// through the descriptor, and given its mode back. Any other refusal (an
// immutable entry or folder, a sticky folder) stands. 0 (a missing entry
// too), or the errno of the removal.
int RemoveEntryAt(int dir, const char* name, int flags);

// A path as a message shows it: one past a few hundred bytes (a folder deep
// in a tree) keeps its start and its end, with "…" between, cut between
// characters (a name that is not UTF-8, within three bytes of the cut).
std::string ShownPath(std::string_view path);

// A walk down a folder tree that holds one folder open at a time, whatever
// the depth, and names no folder by a path that grows with it: it goes down
// into a folder by its name below the open one, never through a link, and
// back up through "..", which must still be the folder it came from (else
// the folder just left was moved meanwhile: ErrFolderMoved with its path).
// Paths are made for messages only, and shortened as ShownPath does.
class FolderWalk {
 public:
  // A folder as the walk, or a look before it, saw it.
  struct ID {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Level {
    std::string name;                // in the folder above; the top: as shown
    ID id;
    FileSystem fs;
    std::vector<std::string> names;  // when listed: the entries, in byte order
    size_t next = 0;                 // for the caller: the entry to take next
    bool failed = false;             // for the caller: something in it stays
  };

  // With `list`, every folder entered is listed into its Level's names.
  explicit FolderWalk(bool list) : list_(list) {}
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk();

  // Starts at the folder `name` of the folder open as `at` (AT_FDCWD takes a
  // path), shown as `shown`; it must be `want` when given. Failures: "open"
  // or the listing's PathErr with the errno, ErrFolderMoved.
  Error Open(int at, const std::string& name, const std::string& shown, const ID* want = nullptr);
  // Goes down into the folder `name` of the open one: it must be `want` when
  // given, and with `sameFS` on the top's file system (else
  // ErrOtherFileSystem with its path, ErrMountUnknown where a mount is not
  // told, and it is not listed). With `via` (a descriptor of that folder the
  // caller holds, an O_PATH one too) it is entered through it rather than by
  // its name. Failures as Open's; the walk stays where it was.
  Error Down(const std::string& name, const ID* want = nullptr, bool sameFS = false, int via = -1);
  // Back up to the folder above; from the top, the walk ends.
  Error Up();

  bool Empty() const { return levels_.empty(); }
  size_t Depth() const { return levels_.size(); }
  Level& Back() { return levels_.back(); }
  // The open folder.
  int Fd() const { return fd_; }
  // The shown path of the open folder, or of `child` in it.
  std::string Path(std::string_view child = {}) const;

 private:
  Error push(int fd, const std::string& name, const ID* want, bool sameFS);

  std::vector<Level> levels_;
  int fd_ = -1;  // the folder of levels_.back()
  bool list_;
};

// Removes the entry `name` of the folder open as `parent` with everything
// below it, as "rm -r" does, whatever the depth: only the folder being
// emptied is held open (each folder is opened below the one that holds it,
// which is closed then, and on the way back up its ".." must be the folder
// it was entered from, else the removal stops with ErrFolderMoved), and what
// is left to do in each folder above is kept as names. A link is never
// followed: links, files and anything else but a folder go as names; so does
// a folder for which `isLink` (given the entry's lstat status; none: only
// symbolic links count) answers true. The removal stays on the file system of
// `name`, as "rm -r --one-file-system" does: a folder below it on another one
// (a mount point: another device, or a bind mount of the same one) is neither
// entered nor changed, and is a failure, ErrOtherFileSystem with its path
// (ErrMountUnknown where its mount cannot be told). A folder that denies its
// owner reading, writing or entering is opened up to them first, through a
// descriptor of it whose file system is checked first, so that a mount put in
// its place meanwhile is left as it is. A missing entry is no failure. What can be removed is removed;
// the first failure is returned ("lstat", "open", "readdirent" or "remove"
// with the entry's path, `shown` naming `name`), and the folders above the
// entry that failed stay.
Error RemoveTree(int parent, const std::string& name, const std::string& shown,
                 bool (*isLink)(const struct stat&) = nullptr);

// Calls `watch` (none: nothing) before each entry below the top that
// RemoveTree removes, from then on, so that a test may stop a removal
// halfway; answers the one set before. For tests only.
using RemovalWatch = void (*)();
RemovalWatch WatchRemovals(RemovalWatch watch);

// A bound shared by removals: the entries they look at, all told, and how
// deep below its top each goes.
struct RemovalBound {
  int64_t entries = 0;  // entries looked at, at most
  size_t depth = 0;     // levels of folders below a removal's top entered, at most
  int64_t looked = 0;   // entries looked at so far
};

// RemoveTree within `bound`: each entry it looks at (the top too) counts,
// and once the bound's entries are used up it stops at once, what is not
// removed by then staying; a folder deeper than the bound's depth is not
// entered, and stays. Nor is a folder of another user's entered to be
// emptied: it goes only when empty (ErrNotOwn otherwise). ErrRemovalBound
// names where the bound stopped it.
Error RemoveTreeWithin(int parent, const std::string& name, const std::string& shown, RemovalBound* bound);

// A removal stopped at its RemovalBound.
extern const Error ErrRemovalBound;

// A folder being removed by RemoveTree was moved away meanwhile (the error
// names that folder).
extern const Error ErrFolderMoved;
// A folder below the one RemoveTree removes lies on another file system.
extern const Error ErrOtherFileSystem;
// Whether a folder lies on the file system of the tree cannot be told: no
// way gives its mount (or the tree's).
extern const Error ErrMountUnknown;

// Writes `data` to path + ".tmp" (created or truncated with `mode`), flushes
// it, renames it over `path` and flushes the folder. On failure the temporary
// file is removed and the target is untouched. Anything left where the
// temporary file goes (a stale file, a folder, a link) is cleared away first,
// so it can neither block every save nor redirect one.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Result of a file query: exists, does not exist, or could not be told.
enum class FileState { Exists, Missing, Unknown };
FileState QueryFile(const std::string& path);

// The folder part and the last element of a slash-separated path.
std::string DirName(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
// The value of an environment variable, "" when it is not set.
std::string Getenv(const char* name);

}  // namespace base
