// Moving the whole library (its folders "games" and "cache") to another
// folder, and settling a move that a crash interrupted.
//
// On one volume the two folders are renamed; across volumes every file is
// copied (game files that were hard links to cached blobs become links to the
// copied blobs again), the database's game folders are switched in one
// transaction and the old library is then removed. A copy is announced by the
// marker file ".tavrin-move" in the new folder: "copying" while the copy is
// incomplete, "switched" once the database names the new folders.
//
// Every step leaves one complete library: RecoverMove tells which folder
// holds it (finishing a half-done rename), SweepMove removes what the other
// side left behind. Before anything of the old library is removed, the copy,
// the switch and the marker are on the disk. The old library loses only what
// the move carried over: what the copy did not place (files outside the
// recorded game folders, files changed after they were copied) stays there and
// the move reports a leftover. A folder of another file system inside the
// library (a mount point) is not the library's: a copy refuses it as it
// refuses a link, and no removal of a move enters it. Every walk goes below
// open folders, so a library nested deeper than a path can name moves too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/games/db.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/diskspace/diskspace.h"
#include "pkg/jsonx/record.h"

namespace games {

// Marker stages.
inline constexpr const char* kStageCopying = "copying";
inline constexpr const char* kStageSwitched = "switched";

// Room a copy leaves free beyond what it writes.
inline constexpr int64_t kMoveMargin = int64_t{64} << 20;

// What a move to a folder would take.
struct MovePlan {
  bool SameDisk = false;   // both folders lie on one volume
  int64_t Bytes = 0;       // bytes a copy would write (the cache and the game folders' files)
  int64_t FreeBytes = 0;   // free bytes at the target, at most 2^62
  int64_t Needed = 0;      // free bytes a copy needs at the target (Bytes and the margin; 0 for nothing to copy)
  bool Enough = false;     // the target has room: FreeBytes is at least Needed, or no copy is made
};
JSONX_RECORD(MovePlan, JSONX_F(SameDisk, "sameDisk"), JSONX_F(Bytes, "bytes"),
             JSONX_F(FreeBytes, "freeBytes"), JSONX_F(Needed, "needed"), JSONX_F(Enough, "enough"));

// Progress of a move: phase "scan", "copy", "switch" or "cleanup".
struct MoveProgress {
  std::string Phase;
  int64_t Files = 0;
  int64_t FilesDone = 0;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
};
JSONX_RECORD(MoveProgress, JSONX_F(Phase, "phase"), JSONX_F(Files, "files"),
             JSONX_F(FilesDone, "filesDone"), JSONX_F(Bytes, "bytes"),
             JSONX_F(BytesDone, "bytesDone"));

// The replaceable parts of a move; absent ones get their defaults.
struct MoveOptions {
  std::function<void(MoveProgress)> Progress;
  const base::Logger* Log = nullptr;
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path, diskspace::Usage* out)> usage;
  std::function<bool(const std::string& folder)> canLink;
  // The full path of a running program inside the folder, or "".
  std::function<std::string(const std::string& folder)> running;
  // Called with each file a copy placed (not defaulted).
  std::function<void(const std::string& path)> copied;
  // Flushes a file or folder (default platform::fs::SyncPath) and everything
  // written to a volume (default platform::fs::SyncVolume).
  std::function<base::Error(const std::string& path)> flush;
  std::function<base::Error(const std::string& path)> flushVolume;
  // Called inside the switch transaction of a copy after the marker said
  // "switched", and before the old library is cleaned (not defaulted; tests).
  std::function<void()> switching;
  std::function<void()> cleaning;

  void defaults();
};

// What MoveLibrary did.
struct MoveResult {
  bool renamed = false;  // the folders were renamed
  int64_t files = 0;     // games renamed, or files placed by a copy
  int64_t bytes = 0;     // bytes copied (hard links not counted)
  bool leftover = false; // the old folders were not removed completely
};

// Checks a move and reports the space it needs.
base::Error PlanMove(const base::Context& ctx, DB& db, const std::string& oldRoot,
                     const std::string& newRoot, MovePlan* out);

// Moves the library; the engine must be closed. Cancellation stops a copy
// before the switch.
base::Error MoveLibrary(const base::Context& ctx, DB& db, const std::string& oldRoot,
                        const std::string& newRoot, MoveOptions opts, MoveResult* out);

// The folder that holds the library after a move (finished, failed or cut
// short), completing the database and the folders for that answer. When the
// answer is the new folder, *durable tells whether the database and the
// marker that name it reached the disk: until they do, the old library must
// stay (no SweepMove), and a later RecoverMove settles the move again.
// The log tells of a move completed after a restart only when it is asked
// to: a move of this run that settles so is reported by its caller.
enum class Settling { AfterRestart, ThisRun };
base::Error RecoverMove(const base::Context& ctx, DB& db, const std::string& oldRoot,
                        const std::string& newRoot, const base::Logger* log, std::string* root,
                        bool* durable = nullptr, Settling when = Settling::AfterRestart);

// Removes what the side that lost left behind; what stays (a folder of
// another file system inside it, say) is logged to `log` when given.
void SweepMove(const std::string& oldRoot, const std::string& newRoot, const std::string& chosen,
               const base::Logger* log = nullptr);

// Removes the marker of the new folder; failures are ignored.
void FinishMove(const std::string& newRoot);

// The full path of what ties a running program to the folder (its
// executable, the script it runs, or its working folder), or "".
std::string runningIn(const std::string& folder);

// ---- parts (tests) ------------------------------------------------------------

struct moveFile {
  std::string name;  // in its folder
  int64_t size = 0;
  int64_t mod = 0;  // Unix nanoseconds
  mode_t mode = 0;
  std::string blob;  // for a game file linked to a cached blob: the blob's path from the root
  int64_t gameID = 0;
  std::string key;
  std::string hash;
  int64_t known = 0;
};

// One entry of a walked folder, in walk order: a folder entered (what it
// holds follows, then its end), a file, or the end of the folder entered
// last. The walk's top folder is entered by its path relative to the root,
// every other one by its name; a copy replays the steps folder by folder,
// below open folders, so no path grows with the depth.
struct moveStep {
  enum Kind { Enter, File, Leave } kind = File;
  std::string name;  // Enter: the folder (the top's path relative to the root)
  dev_t dev = 0;     // Enter: the folder as the scan saw it
  ino_t ino = 0;
  moveFile file;     // File
};

struct movePlan {
  std::vector<moveStep> steps;  // the cache first, then each game's folder
  int64_t files = 0;            // File steps
  int64_t bytes = 0;
  int64_t linked = 0;
  // The first recorded game folder that is no folder of the library (a link
  // to one elsewhere, a file): a rename carries it, a copy would leave the
  // game without its files, and refuses with this (ErrUnsafePath).
  base::Error notCopied;
};

base::Error scanLibrary(const base::Context& ctx, DB& db, const std::string& root,
                        const std::vector<Game>& games, movePlan* out);
// The marker stage of a folder ("" when there is none).
std::string readMarker(const std::string& folder);
// Writes the marker through a temporary file and flushes the folder after
// the rename (with flush, default platform::fs::SyncPath).
base::Error writeMarker(const std::string& folder, const std::string& stage,
                        const std::string& oldRoot,
                        const std::function<base::Error(const std::string&)>& flush = {});
// Classifies a failure of a move into a Problem.
base::Error moveError(const base::Error& err);

}  // namespace games
