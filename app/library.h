// The library front: the part of AppService between the page and the library
// engine (client/games). This header holds its state record, its page records
// and the small plain functions that its parts share; the methods are
// declared in service.h and defined in library.cpp (life cycle, loop, events,
// page codes), libfolder.cpp (folder choice), libmove.cpp (moving the
// library), libreset.cpp (retry and reset), catalog.cpp and gameops.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/games/db.h"
#include "client/games/library.h"
#include "client/games/move.h"
#include "client/settings/settings.h"
#include "pkg/apitypes/catalog.h"
#include "pkg/apitypes/projects.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/jsonx/record.h"

namespace app {

// ---- signals ---------------------------------------------------------------------

// A wake-up with one slot: Send never blocks, and sends that find the slot
// taken merge into the one pending signal.
class wakeSignal {
 public:
  void Send();
  // Waits for a pending signal (and takes it), for ctx to end, or until
  // `until`; answers whether a signal was taken.
  bool Wait(const base::Context& ctx, base::MonoTime until);
  // Takes a pending signal without waiting.
  bool Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A signal that is raised once and stays raised (a closed channel).
class doneSignal {
 public:
  void Close();
  bool Closed();
  // Waits until closed or `d` has passed; true when closed.
  bool WaitFor(base::Duration d);
  // Waits until closed or ctx has ended; true when closed.
  bool Wait(const base::Context& ctx);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// ---- page records ------------------------------------------------------------------

// The library as the page sees it.
struct LibraryState {
  std::string dir;
  bool ready = false;
  std::string problem;
  bool links = false;
  int64_t freeBytes = 0;
  int64_t games = 0;
};
JSONX_RECORD(LibraryState, JSONX_F(dir, "dir"), JSONX_F(ready, "ready"), JSONX_F(problem, "problem"),
             JSONX_F(links, "links"), JSONX_F(freeBytes, "freeBytes"), JSONX_F(games, "games"));

// One folder offered for a library.
struct LibraryChoice {
  std::string dir;
  int64_t freeBytes = 0;
  bool plain = false;  // printable ASCII only
};
JSONX_RECORD(LibraryChoice, JSONX_F(dir, "dir"), JSONX_F(freeBytes, "freeBytes"), JSONX_F(plain, "plain"));

// The state of a library move.
struct LibraryMove {
  bool Active = false;
  bool Stopping = false;
  std::string From;
  std::string To;
  games::MoveProgress Progress;
  std::string Result;  // "", "done", "canceled" or "failed"
  std::string Problem;
  std::string Detail;
  bool Leftover = false;
  // This start settled a move that an earlier run left unfinished: Result is
  // "done" when the library is in To, "canceled" when it stayed in From.
  bool Recovered = false;
};
JSONX_RECORD(LibraryMove, JSONX_F(Active, "active"), JSONX_F(Stopping, "stopping"), JSONX_F(From, "from"),
             JSONX_F(To, "to"), JSONX_EMBED(Progress), JSONX_F(Result, "result"), JSONX_F(Problem, "problem"),
             JSONX_F(Detail, "detail"), JSONX_F(Leftover, "leftover"), JSONX_F(Recovered, "recovered"));

// What a move to a folder would take.
struct LibraryMovePlan {
  std::string Dir;
  games::MovePlan Plan;
  bool Plain = false;
};
JSONX_RECORD(LibraryMovePlan, JSONX_F(Dir, "dir"), JSONX_EMBED(Plan), JSONX_F(Plain, "plain"));

// The record of a move under way ("library-move.json" in the data folder).
struct pendingMove {
  std::string From;
  std::string To;
};
JSONX_RECORD(pendingMove, JSONX_F(From, "from"), JSONX_F(To, "to"));

// A planned install (catalog.cpp).
struct InstallPlan {
  int64_t packageId = 0;
  int64_t projectId = 0;
  std::string projectName;
  std::string title;
  int64_t versionNumber = 0;
  games::Estimate estimate;
  std::string libraryDir;
};
JSONX_RECORD(InstallPlan, JSONX_F(packageId, "packageId"), JSONX_F(projectId, "projectId"),
             JSONX_F(projectName, "projectName"), JSONX_F(title, "title"), JSONX_F(versionNumber, "versionNumber"),
             JSONX_F(estimate, "estimate"), JSONX_F(libraryDir, "libraryDir"));

// The blob cache as the page sees it (gameops.cpp).
struct CacheInfo {
  games::CacheStats stats;
  int64_t freeBytes = 0;
};
JSONX_RECORD(CacheInfo, JSONX_EMBED(stats), JSONX_F(freeBytes, "freeBytes"));

// ---- the state -----------------------------------------------------------------------

// The library part of AppService. `mu` guards every field but `db` (set once
// by startLibrary before any other thread looks), `kick` (its own lock) and
// `placing`; `placing` serialises the folder operations and is always taken
// before `mu`.
struct libraryState {
  std::unique_ptr<games::DB> db;
  std::mutex mu;
  std::shared_ptr<games::Library> lib;
  std::string problem = "library_not_set";
  std::string pickedDir;
  std::string pickedSource;
  apitypes::Catalog catalog;
  base::WallTime catalogAt{};  // zero: never fetched
  int64_t manifestOf = 0;
  std::string manifest;
  wakeSignal kick;
  std::mutex placing;
  LibraryMove move;
  base::CancelFunc moveStop;
  std::shared_ptr<doneSignal> moveDone;  // none before the first move
  base::MonoTime moveTold{};
  std::shared_ptr<doneSignal> sweep;  // none when no start-up clean-up ran

  // ---- beyond the page's view ----
  bool stopped = false;  // stopLibrary has run: nothing opens a library again
  std::shared_ptr<doneSignal> refreshDone;  // the loop's catalog refresh task; none or closed when none runs
};

// ---- page codes -------------------------------------------------------------------------

// The front's own fixed error ("library"): every libraryError counts as it.
extern const base::Error errLibrary;

// A page code that the front makes itself; gameError passes it on unchanged.
class libraryError : public base::ErrorNode {
 public:
  explicit libraryError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return code_; }
  bool Matches(const base::Error& target) const override { return target == errLibrary; }

 private:
  std::string code_;
};

// A libraryError with the code.
base::Error libraryErr(std::string code);

// Library errors as page codes: engine problems and fixed errors by their
// codes, the front's own codes unchanged, hub failures by their hub codes.
// An answer is never an empty text: such an error becomes "internal".
base::Error gameError(const base::Error& err);
// The same, with a log record when the mapping had to make "internal" of an
// error without a code.
base::Error gameError(const base::Error& err, const base::Logger& log);

// The engine's options from the settings.
games::Options libraryOptions(const settings::Settings& s);

// ---- folders ------------------------------------------------------------------------------

// The library folder's name.
inline constexpr const char* kLibraryName = "Tavrin";

// Every byte of the path is printable ASCII.
bool plainPath(const std::string& path);
// Free bytes at the folder's nearest existing ancestor, at most 2^62.
int64_t freeBytesAt(const std::string& dir);
LibraryChoice libraryChoice(const std::string& dir);
// The library folder for a picked folder.
std::string libraryDirFor(const std::string& picked, const std::string& name);
// The two paths name one folder (cleaned, letters without case); false when
// either is empty.
bool sameDir(const std::string& a, const std::string& b);
// Creates the folder (with its parents) and a file in it, and removes the file.
base::Error probeDir(const std::string& dir);

}  // namespace app
