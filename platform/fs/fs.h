// File-system and process services of the operating system, in the form the
// game library needs them: free space and volume identity, link detection,
// the read-only attribute, hard links, flushing to disk, the error kinds the
// library tells apart (busy, disk full, different device) and starting a
// program on its own.
//
// On this system:
//   - a file is read-only when its owner lacks the write bit (mode 0444); the
//     mode belongs to the inode, so both names of a hard link share it;
//   - symbolic links are the links that lead elsewhere (there are no
//     junctions or other reparse points);
//   - a volume is a device number (st_dev).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace platform::fs {

// ---- looking at files --------------------------------------------------------

// Information about `path` itself, not following a final link. The failure is
// a path error "lstat <path>: ...".
base::Error Lstat(const std::string& path, struct stat* st);

// True when the information marks a link that leads to another place.
bool IsLink(const struct stat& st);

// Modification time in Unix nanoseconds.
int64_t MTimeNanos(const struct stat& st);

// ---- read-only attribute and modes -------------------------------------------

inline constexpr mode_t kReadOnlyMode = 0444;
inline constexpr mode_t kWritableMode = 0644;
inline constexpr mode_t kFolderMode = 0755;

// Sets the permission bits of `path` (following links). Path error "chmod".
base::Error SetMode(const std::string& path, mode_t mode);

// True when the owner cannot write the file (the read-only attribute).
bool IsReadOnly(const struct stat& st);

// ---- links, removal, flushing ------------------------------------------------

// Makes `link` a second name of the file `target`. Path error "link" on `link`.
base::Error HardLink(const std::string& target, const std::string& link);

// Removes a file or an empty folder. Path error "remove".
base::Error Remove(const std::string& path);

// Flushes the data and metadata of an open file to the disk. Path error "fsync".
base::Error SyncFd(int fd, const std::string& path);
// Opens `path` (a file or a folder), flushes it to the disk and closes it.
base::Error SyncPath(const std::string& path);
// Flushes everything written so far to the volume that holds `path` (data
// and metadata of every file on it), at the cost of one flush. Path error
// "syncfs".
base::Error SyncVolume(const std::string& path);

// ---- error kinds -------------------------------------------------------------

// The volume or the user's disk quota is full (ENOSPC or EDQUOT anywhere in
// the chain).
bool IsDiskFull(const base::Error& err);
// The file or device is in use by another program: EBUSY, or ETXTBSY (a
// running program's file), the counterparts of a sharing or lock violation.
bool IsBusy(const base::Error& err);
// A rename or link between two different volumes (EXDEV).
bool IsCrossDevice(const base::Error& err);
// True when any system error in the chain of `err` has the code.
bool HasErrno(const base::Error& err, int code);

// ---- volumes -----------------------------------------------------------------

// Free space of a volume: see pkg/diskspace.

// Identity of the volume that holds `path`, or would hold it: the device of
// `path` or of its nearest existing parent folder.
base::Error VolumeOf(const std::string& path, uint64_t* volume);

// ---- programs ----------------------------------------------------------------

// Splits a command-line text into arguments the way Windows programs read
// theirs: white space separates, double quotes group (a doubled quote inside
// a quoted part is a literal quote), 2n backslashes before a quote give n
// backslashes and a quoting quote, 2n+1 give n backslashes and a literal
// quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Starts `program` with the arguments (no shell is involved) in the folder
// `dir`, in a session of its own, with standard input and output on
// /dev/null and no other file descriptor inherited. The program runs on its
// own; it is reaped in the background when it ends. The failure is the
// system error of the start (a missing or non-executable program included).
base::Error StartProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir);

}  // namespace platform::fs

namespace platform::fs {

// ---- running programs --------------------------------------------------------

// A running program: its process id, the full path of its executable, and
// what ties it to a folder: the executable, else a file its command line
// names (a script run by an interpreter), else its working folder.
struct Process {
  int Pid = 0;
  std::string Exe;
  std::string Path;
};

// The running programs tied to `folder`: whose executable file or a file
// named by an absolute argument of its command line (its own name, argv[0],
// included) lies inside it (at any depth), or whose working folder is the
// folder or lies inside it; read from the proc file system (exe, cmdline,
// cwd). Paths count by whole folder names, after a lexical clean, and also
// in their canonical form (links resolved), the folder's included. The
// calling process counts by its executable only. Processes that cannot be
// read (another user's, or gone meanwhile) are passed over.
base::Error ProgramsIn(const std::string& folder, std::vector<Process>* out);

}  // namespace platform::fs
