// Moving the library to another folder: the plan, the start, the run as a
// background task while the engine is closed, progress and result for the
// page, cancelling, and the record in the data folder with which the next
// start settles a move that a crash interrupted.
#include <unistd.h>

#include <filesystem>

#include "app/service.h"
#include "pkg/base/files.h"
#include "pkg/jsonx/codec.h"

namespace app {

namespace {

// A pending-move record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxPendingMove = 64 * 1024;

bool absolutePath(const std::string& p) { return !p.empty() && std::filesystem::path(p).is_absolute(); }

}  // namespace

std::string AppService::movePath() { return base::JoinPath(dataDir, "library-move.json"); }

bool AppService::readPendingMove(std::string* from, std::string* to) {
  std::string text;
  if (base::ReadSmallFile(movePath(), kMaxPendingMove, &text)) return false;
  pendingMove rec;
  if (jsonx::Decode(text, rec) || !absolutePath(rec.From) || !absolutePath(rec.To)) {
    log.Warn("запись о переносе библиотеки не читается и отброшена");
    ::unlink(movePath().c_str());
    return false;
  }
  *from = rec.From;
  *to = rec.To;
  return true;
}

base::Error AppService::writePendingMove(const std::string& from, const std::string& to) {
  base::Error e = base::WriteFileAtomic(movePath(), jsonx::Encode(pendingMove{from, to}), 0600);
  if (!e) moveRecordOurs = true;
  return e;
}

void AppService::clearPendingMove() {
  ::unlink(movePath().c_str());
  moveRecordOurs = false;
}

// An earlier move whose switch did not reach the disk kept its record and
// the old library it left. There is one record only: that move is settled,
// and its old library removed, before a new move writes its own record, or
// the new move does not start.
base::Error AppService::settleEarlierMove(const std::string& current) {
  std::string from, to;
  if (!readPendingMove(&from, &to)) return {};
  if (!sameDir(current, from) && !sameDir(current, to)) {
    clearPendingMove();  // outdated: it names neither side of the library in use
    return {};
  }
  std::string root;
  bool durable = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  const games::Settling when = moveRecordOurs ? games::Settling::ThisRun : games::Settling::AfterRestart;
  base::Error e = games::RecoverMove(ctx, *library.db, from, to, &log, &root, &durable, when);
  cancel();
  if (e || !durable || !sameDir(root, current)) {
    log.Warn("прошлый перенос библиотеки не завершён: новый не начат",
             {{"from", from}, {"to", to}, {"dir", current}, {"err", e}});
    return games::NewProblem(games::kBusyCode, "прошлый перенос библиотеки ещё не записан на диск");
  }
  games::SweepMove(from, to, root, &log);
  clearPendingMove();
  return {};
}

std::string AppService::settleMove(const std::string& from, const std::string& to, const std::string& fallback,
                                   bool* saved, bool* durable, games::Settling when) {
  *saved = false;
  *durable = false;
  std::string root;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::Error e = games::RecoverMove(ctx, *library.db, from, to, &log, &root, durable, when);
    cancel();
    if (e) {
      log.Err("не удалось выяснить, чем кончился перенос библиотеки", {{"from", from}, {"to", to}, {"err", e}});
      return fallback;
    }
  }
  if (base::Error e = store->Update([&](settings::Settings& cur) { cur.LibraryDir = root; })) {
    log.Err("папка библиотеки после переноса не сохранена", {{"dir", root}, {"err", e}});
    return root;
  }
  *saved = true;
  return root;
}

settings::Settings AppService::recoverLibraryMove(settings::Settings s) {
  std::string from, to;
  if (!readPendingMove(&from, &to)) return s;
  if (!sameDir(s.LibraryDir, from) && !sameDir(s.LibraryDir, to)) {
    log.Warn("запись о переносе библиотеки устарела и отброшена", {{"from", from}, {"to", to}, {"dir", s.LibraryDir}});
    clearPendingMove();
    return s;
  }
  log.Warn("прошлый перенос библиотеки был прерван", {{"from", from}, {"to", to}});
  bool saved = false, durable = false;
  const std::string root = settleMove(from, to, s.LibraryDir, &saved, &durable, games::Settling::AfterRestart);
  s.LibraryDir = root;
  // The settings tell the user once where the library is now.
  {
    std::lock_guard l(library.mu);
    library.move = app::LibraryMove{};
    library.move.From = from;
    library.move.To = to;
    library.move.Result = sameDir(root, to) ? "done" : "canceled";
    library.move.Recovered = true;
  }
  // Until the switch is on the disk the old library stays, and so does the
  // record: the next start settles the move again.
  if (saved && durable) {
    auto sweep = std::make_shared<doneSignal>();
    {
      std::lock_guard l(library.mu);
      library.sweep = sweep;
    }
    spawn([this, from, to, root, sweep] {
      games::SweepMove(from, to, root, &log);
      clearPendingMove();
      log.Info("остатки прерванного переноса библиотеки убраны", {{"dir", root}});
      sweep->Close();
    });
  }
  return s;
}

app::LibraryMove AppService::LibraryMove() {
  std::lock_guard l(library.mu);
  return library.move;
}

base::Error AppService::PlanLibraryMove(const std::string& dir, LibraryMovePlan* out) {
  *out = LibraryMovePlan{};
  out->Dir = dir;
  out->Plain = plainPath(dir);
  std::shared_ptr<games::Library> engine;
  if (base::Error e = lib(&engine)) return gameError(e, log);
  if (!allowedLibraryDir(dir)) return base::NewError("invalid");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  games::MovePlan plan;
  base::Error e = games::PlanMove(ctx, *library.db, engine->Root(), dir, &plan);
  cancel();
  out->Plan = plan;
  return gameError(e, log);
}

base::Error AppService::MoveLibrary(const std::string& dir, app::LibraryMove* out) {
  auto refuse = [&](base::Error e) {
    *out = LibraryMove();
    return e;
  };
  // The start is a folder operation: while another one (a new folder, a
  // retry, a reset) runs, the move is refused rather than let the two open
  // engines of their own.
  std::unique_lock placing(library.placing, std::try_to_lock);
  if (!placing.owns_lock()) return refuse(base::NewError("busy"));
  std::shared_ptr<games::Library> engine;
  if (base::Error e = lib(&engine)) return refuse(gameError(e, log));
  if (!allowedLibraryDir(dir)) return refuse(base::NewError("invalid"));
  for (const games::JobView& j : engine->Jobs())
    if (games::Pending(j.state)) return refuse(base::NewError("busy"));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    games::MovePlan plan;
    base::Error e = games::PlanMove(ctx, *library.db, engine->Root(), dir, &plan);
    cancel();
    if (e) return refuse(gameError(e, log));
  }
  auto [ctx, cancel] = base::WithCancel(runCtx);
  auto done = std::make_shared<doneSignal>();
  std::shared_ptr<doneSignal> sweep;
  app::LibraryMove started;
  {
    std::unique_lock l(library.mu);
    if (library.move.Active || library.lib != engine) {
      l.unlock();
      cancel();
      return refuse(base::NewError("busy"));
    }
    library.lib.reset();
    library.problem = "library_moving";
    library.move = app::LibraryMove{};
    library.move.Active = true;
    library.move.From = engine->Root();
    library.move.To = dir;
    library.move.Progress.Phase = "scan";
    library.moveStop = cancel;
    library.moveDone = done;
    sweep = library.sweep;
    started = library.move;
  }
  log.Info("перенос библиотеки начат", {{"from", started.From}, {"to", dir}});
  spawn([this, ctx, engine, from = started.From, dir, sweep, done]() mutable {
    runLibraryMove(ctx, std::move(engine), from, dir, sweep, done);
  });
  *out = started;
  return {};
}

void AppService::runLibraryMove(base::Context ctx, std::shared_ptr<games::Library> old, std::string from,
                                std::string to, std::shared_ptr<doneSignal> sweep, std::shared_ptr<doneSignal> done) {
  old->Close();
  old.reset();
  kickLibrary();
  if (sweep) sweep->Wait(ctx);
  base::Error err;
  bool moved = false;  // the engine's move ran
  games::MoveResult res;
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (base::Error e = settleEarlierMove(from)) {
    err = e;
  } else if (base::Error e = writePendingMove(from, to)) {
    err = e;
  } else {
    moved = true;
    games::MoveOptions o;
    o.Progress = [this](games::MoveProgress p) { onMoveProgress(p); };
    o.Log = &log;
    if (hooks.moveHook) hooks.moveHook(o);
    err = games::MoveLibrary(ctx, *library.db, from, to, o, &res);
  }
  std::string root = from;
  if (moved) {
    bool saved = false, durable = false;
    root = settleMove(from, to, err ? from : to, &saved, &durable, games::Settling::ThisRun);
    if (saved && durable) {
      games::SweepMove(from, to, root, &log);
      clearPendingMove();
    }
  }
  const settings::Settings s = store->Load();
  if (base::Error e = openLibrary(root, s)) log.Err("библиотека после переноса не открылась", {{"dir", root}, {"err", e}});

  app::LibraryMove end;
  end.From = from;
  end.To = to;
  if (sameDir(root, to)) {
    end.Result = "done";
    end.Leftover = res.leftover;
    log.Info("библиотека перенесена", {{"from", from},
                                       {"to", to},
                                       {"renamed", res.renamed},
                                       {"files", res.files},
                                       {"bytes", res.bytes},
                                       {"leftover", res.leftover}});
  } else if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    end.Result = "canceled";
    log.Info("перенос библиотеки отменён", {{"from", from}, {"to", to}});
  } else if (const auto* p = base::As<games::Problem>(err)) {
    end.Result = "failed";
    end.Problem = p->Code;
    end.Detail = p->PageDetail();  // its reason at the head, as in the problem's text
    log.Err("перенос библиотеки не удался", {{"from", from}, {"to", to}, {"problem", p->Code}, {"detail", end.Detail}});
  } else {
    end.Result = "failed";
    end.Problem = "internal";
    end.Detail = err.Message();
    log.Err("перенос библиотеки не удался", {{"from", from}, {"to", to}, {"err", err}});
  }
  {
    std::lock_guard l(library.mu);
    library.move = end;
    library.moveStop = nullptr;
  }
  emitMove(end);
  kickLibrary();
  done->Close();
}

void AppService::onMoveProgress(const games::MoveProgress& p) {
  app::LibraryMove copy;
  bool push = false;
  {
    std::lock_guard l(library.mu);
    const bool phase = p.Phase != library.move.Progress.Phase;
    library.move.Progress = p;
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (phase || now - library.moveTold >= std::chrono::milliseconds(200)) {
      push = true;
      library.moveTold = now;
    }
    copy = library.move;
  }
  if (push) emitMove(copy);
}

void AppService::emitMove(const app::LibraryMove& m) {
  if (!app.load() || runCtx.Done()) return;
  emit("library:move", jsonx::Encode(m));
}

app::LibraryMove AppService::CancelLibraryMove() {
  app::LibraryMove copy;
  base::CancelFunc stopMove;
  {
    std::lock_guard l(library.mu);
    if (library.move.Active && library.moveStop) {
      library.move.Stopping = true;
      stopMove = library.moveStop;
    }
    copy = library.move;
  }
  // The "stopping" state goes out before the move is stopped, so that it can
  // never arrive after the move's end state. (Cancelling also runs the
  // context's callbacks on this thread, which must not happen under mu.)
  emitMove(copy);
  if (stopMove) stopMove();
  return copy;
}

}  // namespace app
