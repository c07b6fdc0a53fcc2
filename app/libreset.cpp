// Leaving a library whose folder does not open: a retry opens the saved
// folder again, a reset starts an empty library in another offered folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/service.h"
#include "pkg/base/files.h"

namespace app {

// Returns true when no sweep is recorded or the recorded one ends within the limit. The shared
// pointer is copied under the mutex and waited on after its release, so a wait of several seconds
// does not hold up other users of library.mu, and the copy keeps the signal alive if the field is
// replaced meanwhile.
bool AppService::waitSweep(base::Duration limit) {
  std::shared_ptr<doneSignal> sweep;
  {
    std::lock_guard l(library.mu);
    sweep = library.sweep;
  }
  return !sweep || sweep->WaitFor(limit);
}

// Proves the folder writable by creating and removing a real file instead of reading permission
// bits. A missing folder is created, and stays even if a later step fails.
base::Error probeDir(const std::string& dir) {
  if (base::Error e = base::MkdirAll(dir, 0755)) return e;
  std::string name = base::JoinPath(dir, ".tavrin-probe-XXXXXX");
  // mkstemp writes the chosen name over the X's in this very buffer, so the unlink calls below
  // remove the file that was really created.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return base::PathErr("create", name, errno);
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(name.c_str());
    return base::PathErr("close", name, err);
  }
  if (::unlink(name.c_str()) != 0) return base::PathErr("remove", name, errno);
  return {};
}

// True means a library is open, whether it already was or was opened just now. False covers a
// failed open, but also a different problem, no saved folder or no database, so callers read the
// problem again to tell these apart.
bool AppService::reopenLibrary() {
  std::string problem;
  {
    std::lock_guard l(library.mu);
    if (library.lib) return true;
    problem = library.problem;
  }
  const settings::Settings s = store->Load();
  if (problem != "library_unavailable") return false;
  if (s.LibraryDir.empty() || !library.db) return false;
  if (base::Error e = openLibrary(s.LibraryDir, s)) {
    log.Log(base::Level::Debug, "папка библиотеки по-прежнему не открывается", {{"dir", s.LibraryDir}, {"err", e}});
    return false;
  }
  log.Info("папка библиотеки снова доступна", {{"dir", s.LibraryDir}});
  kickLibrary();
  return true;
}

base::Error AppService::RetryLibrary(LibraryState* out) {
  std::lock_guard placing(library.placing);
  if (LibraryMove().Active) {
    *out = Library();
    return base::NewError("library_moving");
  }
  if (reopenLibrary()) {
    *out = Library();
    return {};
  }
  *out = Library();
  // The code comes from the state read after the attempt, with a fallback so that a failure never
  // carries an empty code.
  return base::NewError(out->problem.empty() ? "library_unavailable" : out->problem);
}

namespace {

// Opens an engine on the folder over a scratch database of its own (so that
// it sees no game and no job of the real one) and closes it again: whether
// the folder can hold a library, asked before anything is forgotten.
base::Error probeEngine(const std::string& scratch, const std::string& dir, const games::Grants& grants,
                        std::shared_ptr<games::Downloader> downloader, const games::Options& opts,
                        const base::Logger& log) {
  auto drop = [&] {
    for (const char* tail : {"", "-wal", "-shm", "-journal"}) ::unlink((scratch + tail).c_str());
  };
  // Leftovers of an interrupted probe would otherwise bring old records into this one.
  drop();
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(scratch, &db)) {
    drop();
    return e;
  }
  std::unique_ptr<games::Library> engine;
  base::Error e = games::Open(dir, db.get(), grants, std::move(downloader), opts, &log,
                              [](const games::Event&) {}, &engine);
  // The engine holds a raw pointer to the database, so it is closed and destroyed first; the files
  // are removed last.
  if (engine) engine->Close();
  engine.reset();
  base::Drop(db->Close(), "cleanup");
  db.reset();
  drop();
  return e;
}

}  // namespace

// Checks run first and change no records; Forget is the point of no return, and failures after it
// do not bring the records back.
base::Error AppService::ResetLibrary(const std::string& dir, LibraryState* out) {
  auto answer = [&](const char* code) { return libraryAnswer(code, out); };
  // Declared at function level so that a lock placed here by the check lasts until the reset
  // returns.
  std::unique_lock<std::mutex> placing;
  if (const char* code = folderChangeRefused(dir, &placing)) return answer(code);
  if (reopenLibrary()) return answer("library_back");
  std::string problem;
  {
    std::lock_guard l(library.mu);
    problem = library.problem;
  }
  const settings::Settings s = store->Load();
  if (problem != "library_unavailable" || s.LibraryDir.empty() || sameDir(s.LibraryDir, dir)) return answer("invalid");
  if (!waitSweep(std::chrono::seconds(10))) return answer("busy");
  if (base::Error e = probeDir(dir)) {
    log.Err("папка под новую библиотеку не подошла", {{"dir", dir}, {"err", e}});
    return answer("library_unavailable");
  }
  // The new folder must open before the old library's records go: a reset
  // that cannot open its folder leaves the database as it was.
  {
    auto grants = [this](const base::Context& ctx, games::DownloadPlan* plan) { return downloadGrant(ctx, plan); };
    base::Error e = probeEngine(base::JoinPath(dataDir, "reset-probe.db"), dir, grants,
                                std::make_shared<games::NodeDownloader>(*xfer), libraryOptions(s), log);
    if (e) {
      log.Err("новая папка библиотеки не открылась", {{"dir", dir}, {"err", e}});
      kickLibrary();
      return answer("library_unavailable");
    }
  }
  bool stopped = false;
  {
    // Read again after the probe, which may take a while, as the last check before records are
    // erased.
    std::lock_guard l(library.mu);
    stopped = library.stopped;
  }
  if (stopped) return answer("library_unavailable");
  int64_t forgotten = 0;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::Error e = library.db->Forget(ctx, &forgotten);
    cancel();
    if (e) {
      log.Err("записи о прежней библиотеке не стёрты", {{"err", e}});
      return answer("internal");
    }
  }
  clearPendingMove();
  games::FinishMove(dir);
  log.Warn("библиотека начата заново: прежняя папка не открывается",
           {{"was", s.LibraryDir}, {"dir", dir}, {"forgotten", forgotten}});
  if (base::Error e = openLibrary(dir, s)) {
    log.Err("новая папка библиотеки не открылась", {{"dir", dir}, {"err", e}});
    kickLibrary();
    return answer("library_unavailable");
  }
  // Saved only once the new folder is open. The callback changes one field of the current
  // settings, so other edits made since s was loaded survive.
  if (base::Error e = store->Update([&](settings::Settings& cur) { cur.LibraryDir = dir; })) {
    log.Err("папка библиотеки не сохранена", {{"err", e}});
    kickLibrary();
    return answer("internal");
  }
  kickLibrary();
  return answer(nullptr);
}

}  // namespace app
