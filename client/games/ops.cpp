// The operations of the library engine that change what the library holds
// (install, update, verify, uninstall) or use it without a job (launch
// settings, launch, estimate, cache figures and clearing).
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "client/games/library.h"
#include "client/games/runner.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "platform/fs/fs.h"

namespace games {

// Writes the job row inside the caller's transaction and fills out only after the insert
// succeeded. The in-memory queue is left alone: the caller passes the job to add once the
// transaction has committed, so a rollback leaves nothing in memory to undo.
base::Error Library::enqueue(Tx& t, int64_t gameID, JobKind kind,
                             const std::string& sourceDir, const Target& target,
                             const std::string& packed, job* out) {
  // The time is cut to nanoseconds once, and both the row and j.CreatedAt come from that number,
  // so the job in memory and its row carry the same creation time.
  const base::WallTime created = now();
  const int64_t createdNs = base::Time::FromWall(created).UnixNano();
  job j;
  j.GameID = gameID;
  j.Kind = kind;
  j.State = JobState::Queued;
  j.VersionID = target.VersionID;
  j.VersionNumber = static_cast<int>(target.VersionNumber);
  j.ManifestID = target.ManifestID;
  j.SourceDir = sourceDir;
  j.LaunchPath = target.LaunchPath;
  j.LaunchArgs = label(target.LaunchArgs, 200);
  j.CreatedAt = timeFromNanos(createdNs);
  Bytes blob{packed};
  if (base::Error e = t.Exec(
          "\n\t\tINSERT INTO jobs (game_id, kind, state, version_id, version_number, manifest_id, "
          "manifest, source_dir,\n\t\t\tlaunch_path, launch_args, created_at) VALUES (?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?)",
          {gameID, std::string_view(jsonx::TextOf(kind)), std::string_view(jsonx::TextOf(j.State)), j.VersionID,
           j.VersionNumber, j.ManifestID, blob, j.SourceDir, j.LaunchPath, j.LaunchArgs, createdNs}))
    return base::Errorf("постановка в очередь: %w", e);
  j.ID = t.LastInsertId();
  *out = std::move(j);
  return {};
}

// Puts a committed job into the in-memory queue and schedules under mu_. Callers hold cacheRule_
// but not mu_, which is taken here; the order is cacheRule_ first, then mu_, as in Uninstall.
void Library::add(const job& j, const Game& g) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto a = std::make_shared<active>();
    a->j = j;
    a->game = g;
    a->state = JobState::Queued;
    jobs_.push_back(std::move(a));
    schedule();
  }
}

base::Error ParsePackageKind(std::string_view text, apitypes::PackageKind* out) {
  if (!jsonx::FromText(text, out)) return base::Errorf("%w: неизвестный вид сборки %q", ErrInvalid, text);
  return {};
}

// Checks the whole request before touching the database, then writes the game and its first job in
// one transaction, so neither exists without the other. The game is stored without a version;
// Launch, Update and Verify answer ErrNotInstalled while the version is 0.
base::Error Library::Install(const base::Context& ctx, const InstallRequest& req, Game* out) {
  *out = Game{};
  if (req.PackageID <= 0 || req.ProjectID <= 0 || req.target.VersionID <= 0)
    return base::Errorf("%w: не названа сборка или версия", ErrInvalid);
  manifest::Manifest m;
  // Parsing here refuses a bad manifest before a row is written. The job itself carries the packed
  // text, not m.
  if (base::Error e = parseManifest(ctx, req.target.Manifest, req.target.ManifestID, &m)) return e;
  switch (req.Kind) {
    case apitypes::PackageKind::Client:
      break;
    case apitypes::PackageKind::File:
      if (m.Files.size() != 1) return NewProblem(kManifest, "в сборке-файле должен быть один файл");
      break;
  }
  std::string source;
  if (base::Error e = checkSource(req.SourceDir, &source)) return e;
  std::string packed;
  if (base::Error e = packManifest(req.target.Manifest, &packed)) return e;
  Game g;
  g.PackageID = req.PackageID;
  g.ProjectID = req.ProjectID;
  g.ProjectName = label(req.ProjectName, 80);
  // The fallback covers a name that label reduced to nothing as well as one never given: project 7
  // becomes "Проект 7". It has to come before dirName, which builds the folder name from it.
  if (g.ProjectName.empty()) g.ProjectName = base::Sprintf("Проект %d", req.ProjectID);
  g.Title = label(req.Title, 80);
  g.Kind = req.Kind;
  g.Chronicle = label(req.Chronicle, 40);
  g.Review = req.Review;
  g.Dir = base::JoinPath(gamesDir_, dirName(g.ProjectName, req.PackageID));
  // Held from the transaction through add. ClearCache tests for idleness under the same lock, so
  // it cannot run between the commit of a job and its arrival in memory.
  std::unique_lock<std::mutex> rule(cacheRule_);
  job j;
  base::Error err = db_->tx(ctx, [&](Tx& t) -> base::Error {
    int64_t n = 0;
    if (base::Error e = t.QueryRow("SELECT count(*) FROM games WHERE package_id = ?", {g.PackageID})
                            .Scan({&n}))
      return e;
    // A game row exists from the moment its install is queued, so a second install of the same
    // package is refused even while the first has not finished.
    if (n > 0) return ErrAlreadyInstalled;
    if (base::Error e = t.Exec(
            "INSERT INTO games (package_id, project_id, project_name, title, kind, chronicle, dir, "
            "review) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {g.PackageID, g.ProjectID, g.ProjectName, g.Title, std::string_view(jsonx::TextOf(g.Kind)), g.Chronicle, g.Dir, g.Review}))
      return base::Errorf("запись игры: %w", e);
    // Must be read before enqueue, whose own insert replaces the last insert ID with that of the
    // job.
    g.ID = t.LastInsertId();
    return enqueue(t, g.ID, JobKind::Install, source, req.target, packed, &j);
  });
  if (err) return err;
  add(j, g);
  // Released before deliver, so that event delivery does not run with the cache rule held.
  rule.unlock();
  deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
  *out = g;
  return {};
}

// The common tail of Update and Verify: one job per game, with no source folder. It takes the
// packed manifest separately, so target.Manifest is not read here or in enqueue.
base::Error Library::queue(const base::Context& ctx, JobKind kind,
                           const std::string& packed, const Game& g, const Target& target) {
  std::unique_lock<std::mutex> rule(cacheRule_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (removing_.count(g.ID)) return ErrBusy;
  }
  job j;
  base::Error err = db_->tx(ctx, [&](Tx& t) -> base::Error {
    int64_t n = 0;
    if (base::Error e = t.QueryRow("SELECT count(*) FROM jobs WHERE game_id = ?", {g.ID}).Scan({&n}))
      return e;
    // The count ignores the state of the job, so a row in whatever state keeps a new job out until
    // that row is gone.
    if (n > 0) return ErrBusy;
    return enqueue(t, g.ID, kind, "", target, packed, &j);
  });
  if (err) return err;
  add(j, g);
  rule.unlock();
  deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
  return {};
}

base::Error Library::Update(const base::Context& ctx, int64_t gameID, const Target& target) {
  Game g;
  if (base::Error e = db_->Game(ctx, gameID, &g)) return e;
  if (g.VersionID == 0) return ErrNotInstalled;
  // Both IDs have to match. With version 5 and manifest A installed, a target of version 5 and
  // manifest B still goes on as an update.
  if (target.VersionID == g.VersionID && target.ManifestID == g.ManifestID) return ErrUpToDate;
  if (target.VersionID <= 0) return base::Errorf("%w: не названа версия", ErrInvalid);
  manifest::Manifest m;
  if (base::Error e = parseManifest(ctx, target.Manifest, target.ManifestID, &m)) return e;
  std::string packed;
  if (base::Error e = packManifest(target.Manifest, &packed)) return e;
  return queue(ctx, JobKind::Update, packed, g, target);
}

// Queues a job whose target is what the game row already records: same version, manifest and
// launch settings. The manifest is stored packed and goes into the job as it is, without being
// parsed again.
base::Error Library::Verify(const base::Context& ctx, int64_t gameID) {
  Game g;
  if (base::Error e = db_->Game(ctx, gameID, &g)) return e;
  if (g.VersionID == 0) return ErrNotInstalled;
  Bytes packed;
  base::Error err = db_->run(ctx, [&](Conn& c) {
    return c.QueryRow("SELECT manifest FROM games WHERE id = ?", {gameID}).Scan({&packed});
  });
  if (err) return base::Errorf("чтение манифеста игры: %w", err);
  Target t;
  t.VersionID = g.VersionID;
  t.VersionNumber = g.VersionNumber;
  t.ManifestID = g.ManifestID;
  t.LaunchPath = g.LaunchPath;
  t.LaunchArgs = g.LaunchArgs;
  return queue(ctx, JobKind::Verify, packed.data, g, t);
}

// The order matters: stop the jobs, read the file hashes, drop the job rows, mark the disk, remove
// the folder, then the game row, then the mark. Cache upkeep comes last, and its failures do not
// turn a finished removal into an error.
base::Error Library::Uninstall(const base::Context& ctx, int64_t gameID) {
  Game g;
  if (base::Error e = db_->Game(ctx, gameID, &g)) return e;
  // The folder comes from the database and is about to be removed as a tree, so a path outside the
  // games folder is refused before anything is stopped or deleted.
  if (!inside(gamesDir_, g.Dir))
    return OutsideLibrary(g.Dir, gamesDir_);
  // A game folder that is a link keeps the game's files elsewhere (another
  // disk, say). The removal never follows a link: it would take the link and
  // leave the files there, with the game gone from the library. So nothing
  // is done, and the user is told where the files are and what to do (a
  // Problem, so that the page is told the folder, not a bare code).
  if (struct stat st; ::lstat(g.Dir.c_str(), &st) == 0 && redirects(g.Dir, st))
    return diagnose(base::Errorf("%w: %s — папка игры здесь только ссылка (на %s), а удаление по ссылкам не идёт: "
                                 "файлы игры остались бы там. Верните папку игры в библиотеку или уберите ссылку "
                                 "(файлы по ней останутся) и повторите",
                                 ErrUnsafePath, base::ShownPath(g.Dir), linkTarget(AT_FDCWD, g.Dir)));
  // From here until the game is gone (or its removal failed) no job is
  // queued for it: one queued after the halt would run on in memory while
  // its row and its folder are removed. A job being queued right now is in
  // the queue once the cache rule is free, and the halt stops it.
  {
    std::lock_guard<std::mutex> rule(cacheRule_);
    std::lock_guard<std::mutex> l(mu_);
    removing_.insert(gameID);
  }
  // Takes the mark off on every return below, early errors included. The destructor locks mu_, so
  // no return from here on may happen with mu_ held. Erasing through an iterator removes one mark,
  // not all equal ones.
  struct unmark {
    Library& lib;
    int64_t id;
    ~unmark() {
      std::lock_guard<std::mutex> l(lib.mu_);
      lib.removing_.erase(lib.removing_.find(id));
    }
  } removing{*this, gameID};
  bool stopped = false;
  halt(gameID, 0, true, &stopped);
  if (afterHalt) afterHalt(gameID);
  std::vector<std::string> all, linked;
  // Read now because the hashes are needed after the game row is gone. DISTINCT works on the pair,
  // so one hash can come twice: rows (h, 0) and (h, 4) put h once into all and once into linked.
  base::Error err = db_->run(ctx, [&](Conn& c) -> base::Error {
    Rows rows;
    if (base::Error e = c.Query("SELECT DISTINCT sha256, flags & 4 FROM game_files WHERE game_id = ?",
                                {gameID}, &rows))
      return base::Errorf("чтение файлов игры: %w", e);
    while (rows.Next()) {
      std::string h;
      int64_t l = 0;
      if (base::Error e = rows.Scan({&h, &l})) return e;
      if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(h);
      if (l) linked.push_back(h);
    }
    return rows.Err();
  });
  if (err) return err;
  // A failure up to this point returns with the game's folder and row still in place, so no stop
  // reason is recorded.
  err = db_->run(ctx, [&](Conn& c) { return c.Exec("DELETE FROM jobs WHERE game_id = ?", {gameID}); });
  if (err) return base::Errorf("снятие задачи с очереди: %w", err);
  // Before the first file goes, the game is marked on the disk as being
  // uninstalled, until its row goes: an uninstall that stops, or that the
  // end of the program cuts off, leaves a game told as such at every start,
  // not one taken for whole. Without the mark nothing is removed.
  if (base::Error e = db_->beginUninstall(ctx, gameID)) {
    deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
    return diagnose(e);
  }
  // Why it stopped, as the caller is told it: a problem.
  auto stop = [&](base::Error why) {
    // An error that is not yet a Problem becomes an internal one with the same text. The same
    // message is stored and returned, and failing to store it is only logged, so the caller still
    // learns the first cause.
    if (!base::As<Problem>(why)) why = NewProblem(kInternal, why.Message());
    if (base::Error e = db_->stopUninstall(gameID, why.Message()))
      log_.Warn("причина остановки удаления не записана", {{"game", gameID}, {"err", e}});
    deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
    return why;
  };
  // Files go before the row. If the removal stops halfway, the row still names the folder and
  // Uninstall can be called again.
  if (base::Error e = removeTree(g.Dir)) return stop(diagnose(e));
  err = db_->run(ctx, [&](Conn& c) { return c.Exec("DELETE FROM games WHERE id = ?", {gameID}); });
  if (err) return stop(base::Errorf("удаление записи об игре: %w", err));
  // The game is already gone from disk and database here, so a mark that could not be cleared is
  // logged rather than reported as a failed uninstall.
  if (base::Error e = db_->endUninstall(gameID))
    log_.Warn("отметка о начатом удалении не снята", {{"game", gameID}, {"err", e}});
  // Mode bits belong to the file, not to one of its names, so a hard-linked cache file shares any
  // mode change made through the game folder. Read-only is set again on the cache's name, and a
  // failure is let pass.
  for (const std::string& h : linked) {
    std::string p;
    if (!cache_->Path(h, &p)) base::Drop(platform::fs::SetMode(p, platform::fs::kReadOnlyMode), "best_effort");
  }
  // Covers every hash of the game, linked or copied, to renew how long the cache keeps those
  // files.
  if (base::Error e = cache_->Touch(ctx, all))
    log_.Warn("срок хранения файлов кэша не обновлён", {{"err", e}});
  log_.Info("игра удалена", {{"game", gameID}, {"project", g.ProjectName}});
  deliver({{EventKind::Queue, {}}, {EventKind::Games, {}}});
  return {};
}

base::Error Library::Games(const base::Context& ctx, std::vector<games::Game>* out) {
  return db_->Games(ctx, out);
}

// ---- launch ---------------------------------------------------------------------------

base::Error Library::SetLaunch(const base::Context& ctx, int64_t packageID, const std::string& path,
                               const std::string& rawArgs) {
  // A request that does not fit (no installed version, not a client, nothing changed, not an .exe,
  // not a file of the game) returns success and writes nothing, so callers cannot tell it from a
  // saved change.
  Game g;
  if (base::Error e = db_->GameOfPackage(ctx, packageID, &g)) return e;
  // Cut the same way as launch arguments in enqueue, and before the comparison, so an overlong
  // text that shortens to the current value counts as no change.
  const std::string args = label(rawArgs, 200);
  if (g.VersionID == 0 || g.Kind != apitypes::PackageKind::Client || (path == g.LaunchPath && args == g.LaunchArgs) ||
      extOf(path) != ".exe")
    return {};
  std::string stored;
  base::Error err = db_->run(ctx, [&](Conn& c) {
    // The caller's path only has to match by key. The spelling kept in game_files is what gets
    // written to launch_path.
    return c.QueryRow("SELECT path FROM game_files WHERE game_id = ? AND key = ?",
                      {g.ID, manifest::Key(path)})
        .Scan({&stored});
  });
  if (base::Is(err, ErrNoRows)) return {};
  if (err) return err;
  err = db_->run(ctx, [&](Conn& c) {
    return c.Exec("UPDATE games SET launch_path = ?, launch_args = ? WHERE id = ?",
                  {stored, args, g.ID});
  });
  if (err) return base::Errorf("запись файла запуска: %w", err);
  deliver({{EventKind::Games, {}}});
  return {};
}

// Starts the launch file only if it still is the file recorded for the game: a regular file,
// reached without links, with the recorded size and hash. A game with a job in memory, whatever
// its state, is busy.
base::Error Library::Launch(const base::Context& ctx, int64_t gameID) {
  Game g;
  if (base::Error e = db_->Game(ctx, gameID, &g)) return e;
  if (g.VersionID == 0) return ErrNotInstalled;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& a : jobs_)
      if (a->j.GameID == gameID) return ErrBusy;
  }
  if (g.LaunchPath.empty() || g.Kind != apitypes::PackageKind::Client) return ErrNoLaunch;
  std::string full;
  if (base::Error e = resolve(g.Dir, g.LaunchPath, &full)) return e;
  if (extOf(full) != ".exe") return ErrNoLaunch;
  std::string sha;
  int64_t size = 0;
  base::Error err = db_->run(ctx, [&](Conn& c) {
    return c.QueryRow("SELECT sha256, size FROM game_files WHERE game_id = ? AND key = ?",
                      {gameID, manifest::Key(g.LaunchPath)})
        .Scan({&sha, &size});
  });
  if (base::Is(err, ErrNoRows)) return ErrNoLaunch;
  if (err) return err;
  struct stat st;
  // Lstat looks at the last name itself, so a link put in place of the file is seen as a link. A
  // missing file counts as changed, not as a disk error.
  if (base::Error e = platform::fs::Lstat(full, &st)) {
    if (base::Is(e, base::ErrNotExist)) return ErrLaunchChanged;
    return e;
  }
  if (!S_ISREG(st.st_mode) || platform::fs::IsLink(st)) return ErrLaunchChanged;
  // The folders on the way must not lead elsewhere either.
  {
    dirGuard guard(g.Dir);
    if (base::Error e = guard.check(full)) return e;
  }
  std::string h;
  int64_t n = 0;
  if (base::Error e = hashFile(ctx, full, nullptr, &h, &n)) return diagnose(e);
  if (h != sha || n != size) return ErrLaunchChanged;
  // The working folder is the one holding the file, not the game's root: for system/a.exe it is
  // the system folder under g.Dir.
  if (base::Error e = start(full, g.LaunchArgs, base::DirName(full))) return e;
  const int64_t t = nowNanos();
  err = db_->run(ctx, [&](Conn& c) {
    return c.Exec("UPDATE games SET played_at = ? WHERE id = ?", {t, gameID});
  });
  // The game is already running, so a lost played_at must not make the launch look failed.
  if (err) log_.Warn("время запуска не записано", {{"err", err}});
  log_.Info("игра запущена", {{"game", gameID}, {"project", g.ProjectName}, {"file", g.LaunchPath}});
  return {};
}

// ---- estimate and cache ------------------------------------------------------------------

base::Error Library::Estimate(const base::Context& ctx, int64_t packageID,
                              const std::string& manifestJSON, const std::string& manifestID,
                              const std::string& sourceDir, games::Estimate* out) {
  *out = games::Estimate{};
  manifest::Manifest m;
  if (base::Error e = parseManifest(ctx, manifestJSON, manifestID, &m)) return e;
  std::string source;
  if (base::Error e = checkSource(sourceDir, &source)) return e;
  textMap<fileRec> recs;
  Game g;
  base::Error gerr = db_->GameOfPackage(ctx, packageID, &g);
  // A package that is not in the library is fine: recs stays empty and no entry counts as ready.
  if (gerr && !base::Is(gerr, ErrNotFound)) return gerr;
  if (!gerr)
    if (base::Error e = db_->files(ctx, g.ID, &recs)) return e;
  const Options o = options();
  games::Estimate& est = *out;
  est.files = static_cast<int64_t>(m.Files.size());
  est.totalBytes = m.TotalSize();
  est.links = hardLinks_ && o.Links;
  // Bytes that need their own copy in the game folder, counted per entry. Blobs to fetch are
  // counted once per hash in fetchBytes, and the two add up to diskBytes.
  int64_t own = 0;
  std::set<std::string> cached, fetched;
  textMap<const manifest::Entry*> remembered;  // key -> entry
  for (const manifest::Entry& e : m.Files) {
    if (base::Error c = ctx.Err()) return c;
    const std::string key = manifest::Key(e.Path);
    auto ri = recs.find(key);
    // Judged by the records, without looking at the disk. A file flagged as the player's also
    // counts as ready when the entry is marked Keep, even though its hash differs.
    if (ri != recs.end() && (ri->second.SHA256 == e.SHA256 ||
                             ((ri->second.Flags & kFilePlayers) && e.Keep))) {
      est.readyBytes += e.Size;
      continue;
    }
    if (e.Size == 0) continue;
    // With links on, a plain entry shares the cache file and adds nothing. Two packed 10 MB
    // entries with one uncached 4 MB blob give own 20 and fetchBytes 4, so diskBytes is 24 MB.
    if (!est.links || e.Keep || e.Packed) own += e.Size;
    const manifest::Blob b = e.Blob();
    if (cached.count(b.SHA256)) continue;
    if (fetched.count(b.SHA256)) {
      // The blob is already counted, but this path is kept too, since the source folder may hold
      // the file here and not at the first path.
      remembered[key] = &e;
      continue;
    }
    bool ok = false;
    if (base::Error err = cache_->Has(ctx, b.SHA256, b.Size, &ok)) return err;
    if (ok) {
      cached.insert(b.SHA256);
      est.cachedBytes += b.Size;
    } else {
      fetched.insert(b.SHA256);
      est.fetchBytes += b.Size;
      remembered[key] = &e;
    }
  }
  if (!source.empty() && !remembered.empty()) {
    std::set<std::string> matched;
    base::Error err = walkFiles(ctx, source, nullptr, [&](const std::string& path, const struct stat& st) {
      // Drops the source folder and its slash: with source /d/old, /d/old/System/a.dll becomes
      // System/a.dll, then system/a.dll for the lookup.
      std::string rel = path.substr(source.size() + 1);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      auto it = remembered.find(base::ToLower(rel));
      if (it == remembered.end()) return base::Error();
      const manifest::Entry& e = *it->second;
      // Only path and size are compared, with no hashing, so the match figures are an estimate.
      // Each content hash counts once, in step with fetchBytes.
      if (matched.count(e.SHA256) || st.st_size != e.Size) return base::Error();
      matched.insert(e.SHA256);
      est.matchBytes += e.Size;
      est.matchFetchBytes += e.Blob().Size;
      return base::Error();
    });
    // A walk that fails for another reason than the context is not an error: the matches found so
    // far stand.
    if (err && ctx.Err()) return ctx.Err();
  }
  est.diskBytes = own + est.fetchBytes;
  // If free space cannot be read, the answer stays "enough" with freeBytes at 0, so an unknown
  // disk does not block the user.
  est.enough = true;
  uint64_t free = 0, total = 0;
  if (!usage(root_, &free, &total)) {
    // Capped at 2^62 so that the unsigned figure fits the signed field.
    est.freeBytes = static_cast<int64_t>(std::min<uint64_t>(free, uint64_t{1} << 62));
    // Nothing to write is enough on even a full disk; otherwise the margin must be free on top of
    // diskBytes.
    est.enough = est.diskBytes == 0 ||
                 free >= static_cast<uint64_t>(est.diskBytes) + static_cast<uint64_t>(kSpaceMargin);
  }
  return {};
}

base::Error Library::CacheStats(const base::Context& ctx, games::CacheStats* out) {
  return cache_->Stats(ctx, out);
}

base::Error Library::ClearCache(const base::Context& ctx, int64_t* freed) {
  *freed = 0;
  // Held to the end, so no install, update or verify can be queued while the cache is being
  // emptied.
  std::lock_guard<std::mutex> rule(cacheRule_);
  {
    // The finished downloads of an earlier run are being adopted at open.
    std::unique_lock<std::mutex> l(mu_);
    // The wait gives up mu_ but keeps cacheRule_. Closing the library ends it too, so it does not
    // hang when adoption never finishes.
    doneCv_.wait(l, [&] { return adopted_ || closed_; });
  }
  if (!idle()) return ErrBusy;
  if (beforeCacheWork) beforeCacheWork();
  base::Error err = cache_->Clear(ctx, freed);
  // Runs even when Clear failed; the error returned is the one from Clear.
  cache_->CleanTemp(base::Duration::zero());
  return err;
}

}  // namespace games
