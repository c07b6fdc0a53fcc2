// The library front's life cycle: opening and closing the engine and its
// database, the access to the open engine, download grants, the engine's
// events, the library loop with its broadcasts, and the page codes.
#include <algorithm>
#include <utility>

#include "app/service.h"
#include "client/hubclient/pageerror.h"

namespace app {

// ---- signals -------------------------------------------------------------------------

void wakeSignal::Send() {
  {
    std::lock_guard l(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool wakeSignal::Take() {
  std::lock_guard l(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool wakeSignal::Wait(const base::Context& ctx, base::MonoTime until) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock l(mu_);
    cv_.wait_until(l, until, [&] { return pending_ || ctx.Done(); });
    if (pending_ && !ctx.Done()) {
      pending_ = false;
      got = true;
    }
  }
  ctx.RemoveCallback(id);
  return got;
}

void doneSignal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool doneSignal::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool doneSignal::WaitFor(base::Duration d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

bool doneSignal::Wait(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool closed;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || ctx.Done(); });
    closed = closed_;
  }
  ctx.RemoveCallback(id);
  return closed;
}

void doneSignal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

// ---- page codes ------------------------------------------------------------------------

const base::Error errLibrary = base::NewError("library");

base::Error libraryErr(std::string code) { return base::MakeError<libraryError>(std::move(code)); }

namespace {

struct fixedCode {
  const base::Error* err;
  const char* code;
};

const fixedCode kFixedCodes[] = {
    {&games::ErrAlreadyInstalled, "already_installed"},
    {&games::ErrBusy, "busy"},
    {&games::ErrNotInstalled, "not_installed"},
    {&games::ErrUpToDate, "up_to_date"},
    {&games::ErrNoLaunch, "no_launch"},
    {&games::ErrLaunchChanged, "launch_changed"},
    {&games::ErrLaunchCanceled, "launch_canceled"},
    {&games::ErrNotFound, "not_found"},
    {&games::ErrUnsafePath, "unsafe_path"},
    {&games::ErrInvalid, "invalid"},
    {&games::ErrGone, "gone"},
};

// The mapping itself; the answer may still have an empty text.
base::Error mapError(const base::Error& err) {
  if (!err) return {};
  if (const auto* p = base::As<games::Problem>(err)) return base::NewError(p->Error());
  for (const auto& f : kFixedCodes)
    if (base::Is(err, *f.err)) return base::NewError(f.code);
  if (base::Is(err, errLibrary)) return err;
  return hubclient::LibError(err, account::Code(err));
}

// A page code has a code before any ": ".
bool hasCode(const std::string& text) { return !text.empty() && !text.starts_with(":"); }

}  // namespace

base::Error gameError(const base::Error& err) {
  base::Error out = mapError(err);
  if (out && !hasCode(out.Message())) return base::NewError("internal");
  return out;
}

base::Error gameError(const base::Error& err, const base::Logger& log) {
  base::Error out = mapError(err);
  if (out && !hasCode(out.Message())) {
    log.Err("ошибка библиотеки без кода", {{"err", err}});
    return base::NewError("internal");
  }
  return out;
}

games::Options libraryOptions(const settings::Settings& s) {
  games::Options o;
  o.Parallel = s.Parallel;
  o.SpeedLimit = s.SpeedLimitKB * 1024;
  o.Links = !s.CopyFiles;
  o.CacheDays = s.CacheDays;
  o.CacheMaxBytes = s.CacheMaxGB * (int64_t{1} << 30);
  return o;
}

// ---- life cycle -----------------------------------------------------------------------------

base::Error AppService::lib(std::shared_ptr<games::Library>* out) {
  std::lock_guard l(library.mu);
  if (library.lib) {
    *out = library.lib;
    return {};
  }
  out->reset();
  return libraryErr(library.problem);
}

void AppService::kickLibrary() { library.kick.Send(); }

void AppService::applyLibraryOptions(const settings::Settings& s) {
  std::shared_ptr<games::Library> engine;
  if (lib(&engine)) return;
  engine->SetOptions(libraryOptions(s));
}

}  // namespace app

namespace app {

// ---- skeleton: replaced below as the parts land ----
void AppService::startLibrary(const settings::Settings&) {}
void AppService::stopLibrary() {}
void AppService::libraryLoop(const base::Context& ctx) { ctx.Wait(); }

std::vector<games::JobView> AppService::Downloads() {
  std::shared_ptr<games::Library> engine;
  if (lib(&engine)) return {};
  return engine->Jobs();
}

void AppService::resumeAfterSignIn() {
  std::shared_ptr<games::Library> engine;
  if (lib(&engine)) return;
  for (const games::JobView& j : engine->Jobs())
    if (j.state == games::kFailed && j.problem == games::kSignIn) engine->Resume(j.id);
}

bool AppService::backgroundWork() {
  if (LibraryMove().Active) return true;
  for (const games::JobView& j : Downloads())
    if (j.state == games::kQueued || j.state == games::kRunning || j.state == games::kWaiting) return true;
  return publishBusy();
}

app::LibraryMove AppService::LibraryMove() {
  std::lock_guard l(library.mu);
  return library.move;
}

}  // namespace app
