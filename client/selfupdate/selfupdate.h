// Replacing the application's own executable, and the supervisor that starts
// the new version and puts the previous one back when it fails.
//
// Beside the executable X live three neighbours: X.new (a downloaded new
// version), X.old (the replaced version; the supervisor runs from it) and
// X.bad (a new version that failed to start); and X.lock, the update lock
// (see Gate), which stays. The swap never leaves X
// missing: the running file gets a second name X.old (a hard link), then the
// new file is renamed over X, so a crash at any moment leaves X as the old or
// the new version, complete.
//
// One update, seen from the processes:
//   the updated application (file now X.old) quits and starts
//   X.old --update-supervisor --pid=<its id> --from=<old> --to=<new>;
//   the supervisor waits for that id, starts X --updated-from=<old>, watches
//   it 25 s and, when it fails, moves it to X.bad, puts X.old back as X and
//   starts X --update-failed=<new>.
//
// Process entry wires it like this:
//
//   selfupdate::LaunchFlags flags = selfupdate::ParseLaunch(args);
//   if (flags.Supervisor) return selfupdate::RunSupervisor(flags, dataDir);
//   ... open the log, take the single-instance lock ...
//   selfupdate::Tidy(flags, log, instance);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace selfupdate {

// ---- launch arguments ------------------------------------------------------------

struct LaunchFlags {
  bool Supervisor = false;   // "--update-supervisor"
  int64_t PID = 0;           // "--pid="
  std::string From;          // "--from="
  std::string To;            // "--to="
  std::string UpdatedFrom;   // "--updated-from="
  std::string UpdateFailed;  // "--update-failed="
};

// The arguments after the program's own path. Unknown arguments are ignored;
// a later argument of a kind replaces an earlier one; version values that are
// longer than 20 bytes or hold anything but digits and dots become empty.
LaunchFlags ParseLaunch(const std::vector<std::string>& args);

// ---- the executable and its neighbours -----------------------------------------------

struct Paths {
  std::string Exe;
  std::string New;
  std::string Old;
  std::string Bad;
  std::string Lock;
};

// The neighbours of an executable path: the stem (without the extension that
// follows the last dot after the last slash or backslash),
// ".new"/".old"/".bad"/".lock", then the extension.
Paths PathsFor(const std::string& exe);
// The main executable of an ".old" copy, and true; false for any other path.
bool ExeFromOld(const std::string& path, std::string* exe);
// The path of the running executable (/proc/self/exe).
base::Error ExecutablePath(std::string* out);

// Runs a file operation up to 8 times: a success or a missing file ends it at
// once; after failure n it waits n × 150 ms (through `sleep`; the real sleep
// when absent) and returns the last error.
base::Error Retry(const std::function<base::Error()>& op,
                  const std::function<void(base::Duration)>& sleep = nullptr);

// Called between the steps of Swap and Rollback with the step's name
// ("old-kept", "new-placed", "bad-kept", "old-placed"), and by the
// supervisor with "old-ended" once the previous process has ended; tests
// stop there.
using StepHook = std::function<void(const char* step)>;

// Puts New in place of Exe and keeps the running version as Old. New must be
// a regular file (a link is refused, never followed); it gets Exe's modes
// and is synced before it is renamed. A failure after Exe was kept leaves
// the running version as Exe. The folder is flushed after each rename; a
// flush that fails does not undo the swap, it is kept in *unflushed (when
// given) for the log, since a power loss may then undo the renames.
base::Error Swap(const Paths& p, const StepHook& hook = nullptr, base::Error* unflushed = nullptr);
// Puts Old back as Exe and keeps the failed version as Bad; *unflushed as
// for Swap.
base::Error Rollback(const Paths& p, const StepHook& hook = nullptr, base::Error* unflushed = nullptr);
// Removes Old, Bad, New and New + ".tvnpart" (one attempt each, errors
// ignored); returns the base names of what it removed.
std::vector<std::string> Cleanup(const Paths& p);

// ---- the supervisor ------------------------------------------------------------------

// Starts p.Old as the supervisor of the update from `from` to `to`, waiting
// for process `pid`; detached, in its own session, in the folder of p.Exe.
// The update lock (lockFd, see Gate; none when below 0) goes along as the
// supervisor's descriptor 3, so that the lock is held without a gap until
// the supervisor ends. "сторож обновления не запустился: %w".
base::Error StartSupervisor(const Paths& p, int64_t pid, const std::string& from, const std::string& to,
                            int lockFd = -1);

// One supervisor run.
struct Supervision {
  Paths paths;
  int64_t pid = 0;  // the previous process; 0 or less: do not wait
  std::string from, to;
  base::Duration watch{};                      // 0 or less: 25 s
  base::Duration oldExitLimit = std::chrono::seconds(60);  // the wait for the previous process
  std::function<void(const std::string&)> logf;  // finished lines; may be absent
  StepHook hook;  // "old-ended", and passed to Rollback; may be absent
};

// Waits for the previous process, starts the new version and watches it; on
// failure rolls back and starts the previous version. Returns whether the new
// version stays in place, and an error.
bool Supervise(const Supervision& s, base::Error* err);

// The paths of the main executable, derived from the supervisor's own
// (".old") path.
base::Error SupervisorExe(Paths* out);

// The whole supervisor mode: logs to "update.log" in dataDir's "logs" (lines
// are dropped when dataDir is empty or the file cannot be had); returns the
// process exit code (0 when the supervision ended without error, else 1).
// `hook` goes to the rollback (tests stop the supervisor there).
int RunSupervisor(const LaunchFlags& flags, const std::string& dataDir, const StepHook& hook = nullptr);

// "update.log" in folder (created 0700), opened for appending (0600): each
// line is the local "YYYY-MM-DD hh:mm:ss", a blank and the message. A log
// that could not be opened drops its lines.
class UpdateLog {
 public:
  explicit UpdateLog(const std::string& folder);
  ~UpdateLog();
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;
  void Line(const std::string& msg);
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- clean-up after an update --------------------------------------------------------

// How long an update waits for the update lock.
inline constexpr base::Duration kUpdateLockWait = std::chrono::seconds(10);
// "блокировка обновления занята": the update lock was not had in time.
extern const base::Error ErrUpdateLocked;
// "файл блокировки обновления не годится": what stands at the lock's name
// cannot serve as the update lock (a link, a named pipe or anything else but
// a regular file, another user's file or one with a second name), or the
// lock cannot be taken on it; the reason follows.
extern const base::Error ErrUpdateLockRefused;

// Orders the delayed clean-up after the start of an update in the same
// process: once an update has begun, a clean-up that has not yet run is
// dropped, and one that runs finishes before the update touches a file.
//
// Between processes the update lock does the same: a shared lock on the
// lock file beside the executable (Paths::Lock), taken before the swap and
// held by the updated application until it ends and then by its supervisor
// (StartSupervisor hands it on), so until the new version has started or the
// previous one is back. A clean-up in any process leaves the neighbours
// alone while it is held. The lock file is this user's alone (created 0600;
// one that is a link, not a regular file or another user's is refused), so
// that no other user can open it, let alone hold it.
class Gate {
 public:
  Gate() = default;
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // The gate of this process.
  static Gate& Process();
  // Marks an update as begun; waits for a clean-up that runs right now.
  void BeginUpdate();
  // Runs f unless an update has begun; true when it ran.
  bool RunCleanup(const std::function<void()>& f);
  bool UpdateBegun();

  // Takes the update lock at `lockPath` and holds it until
  // ReleaseUpdateLock or the end of the process. A clean-up holds it for a
  // moment; one that is not had within `wait` (on `clock`; none: the system
  // clock) fails with ErrUpdateLocked rather than waiting on. A lock file
  // that is refused (see CheckUpdateLock) is ErrUpdateLockRefused.
  base::Error HoldUpdateLock(const std::string& lockPath, const base::Context& ctx = base::Context::Background(),
                             base::Clock* clock = nullptr, base::Duration wait = kUpdateLockWait);
  void ReleaseUpdateLock();
  // The held lock's descriptor; -1 when none is held.
  int UpdateLockFd();

 private:
  std::mutex mu_;
  bool begun_ = false;
  int lockFd_ = -1;
};

// Whether an update could take the update lock at lockPath, looked at
// before anything is fetched: the file is opened as HoldUpdateLock opens it
// (made when missing, a loose one made anew) and closed again. What is there
// and is refused (a link, anything but a regular file, another user's file
// or one with a second name) is ErrUpdateLockRefused with the reason.
base::Error CheckUpdateLock(const std::string& lockPath);

// Runs f while no process holds the update lock at lockPath (f runs under an
// exclusive lock that keeps an update from beginning meanwhile); false,
// without running f, while one does. A lock file that cannot be made (a
// folder this user may not write in) or that is refused as a lock file (no
// update can hold it either) runs f; *refused (may be null) then gets the
// reason.
bool WhileNoUpdate(const std::string& lockPath, const std::function<void()>& f, base::Error* refused = nullptr);

// What the process entry knows about the single-instance rule: only the one
// instance that holds it may tidy up after an update (a second launch must
// not remove the files of an update that the running instance has started).
class Instance {
 public:
  virtual ~Instance() = default;
  // True when this process is the application's one running instance.
  virtual bool Primary() const = 0;
};

struct TidyOptions {
  std::string exe;                        // empty: the running executable
  std::string version;                    // the running version (logged as "to")
  base::Clock* clock = nullptr;           // the 90 s wait; none: the system clock
  base::Duration delay = std::chrono::seconds(90);
  Gate* gate = nullptr;                   // none: the process gate
  std::function<void()> done;             // tests: called when the background clean-up has ended
};

// The start-up clean-up after an update. Call it after the single-instance
// lock is held: with a process that is not the primary instance it does
// nothing, and while the update lock is held (an update is being handed
// over) it leaves the files and logs "обновление: файлы прошлого обновления
// оставлены, обновление ещё идёт". With UpdatedFrom it logs "приложение обновлено" and removes the
// leftovers after the delay in a background thread (unless an update began
// meanwhile); with UpdateFailed it only logs; otherwise it removes the
// leftovers at once.
void Tidy(const LaunchFlags& flags, const base::Logger& log, const Instance& instance,
          const TidyOptions& opts = {});

}  // namespace selfupdate
