/*
 * Runs self-update around an Updater: it asks the hub for an offer, sends state changes to the
 * page and carries out one installation at a time. The loop, the page and RefreshUpdate all check
 * through checkUpdate, while InstallUpdate claims busy_ and leaves the work to runUpdate on a
 * background task. mu_ guards the state, the offer and the flags beside them; kickMu_ guards only
 * the loop's wake-up. While busy_ is set the answers of checks are dropped, so the installation
 * alone moves the phase.
 */
#include "client/selfupdate/box.h"

#include <random>
#include <thread>

#include "client/account/account.h"
#include "client/hubclient/pageerror.h"
#include "client/transfer/transfer.h"
#include "pkg/base/format.h"
#include "pkg/base/target.h"
#include "pkg/jsonx/codec.h"

namespace selfupdate {

const base::Error ErrPublishBusy = base::NewError("идёт публикация сборки, обновление отложено");

namespace {

base::Error pageError(const char* code) { return base::NewError(code); }

// Settings left empty fall back to those of the running build. An unknown executable path or
// unreadable keys do not stop construction: the problem is logged and the field stays empty.
Updater makeUpdater(std::shared_ptr<Hub> hub, std::shared_ptr<Fetcher> xfer, const BoxConfig& cfg,
                    const base::Logger& log) {
  Config c;
  c.Version = cfg.version;
  c.OS = cfg.os.empty() ? std::string(base::TargetOS()) : cfg.os;
  c.Arch = cfg.arch.empty() ? std::string(base::TargetArch()) : cfg.arch;
  c.gate = cfg.gate;
  c.swapHook = cfg.swapHook;
  // Kept as a pointer, so the logger must outlive the Updater. UpdateBox declares opts_ before
  // updater_, which gives that order.
  c.log = &log;
  c.Exe = cfg.exe;
  if (c.Exe.empty()) {
    if (base::Error e = ExecutablePath(&c.Exe)) {
      log.Warn("обновление: путь к файлу приложения неизвестен", {{"err", e}});
      c.Exe.clear();
    }
  }
  base::Error keysErr = cfg.keys ? cfg.keys(&c.Keys) : release::EmbeddedKeys(&c.Keys);
  if (keysErr) {
    log.Err("обновление: ключи подписи выпусков не разобраны", {{"err", keysErr}});
    // A partly filled list must not be used to check releases.
    c.Keys.clear();
  }
  return Updater(std::move(hub), std::move(xfer), std::move(c));
}

// Leaves done, error and checkedAt alone; callers reset those where their case needs it.
void clearOffer(UpdateState& s) {
  s.version.clear();
  s.notes.clear();
  s.mandatory = false;
  s.draft = false;
  s.size = 0;
}

// What the page shows of an offer, its notes in lang.
void showOffer(UpdateState& s, const Offer& o, const std::string& lang) {
  s.version = o.Version;
  s.mandatory = o.Mandatory;
  s.draft = o.Draft;
  s.size = o.Size;
  s.notes = o.Note(lang);
}

}  // namespace

// The first match wins, and an error that matches none becomes "failed". base::Is also finds a
// wrapped cause, so context added on the way up does not change the code.
std::string UpdateCode(const base::Error& err) {
  if (base::Is(err, ErrUntrusted)) return "untrusted";
  if (base::Is(err, ErrUnavailable)) return "unavailable";
  if (base::Is(err, ErrNotWritable) || base::Is(err, ErrSharedFolder)) return "not_writable";
  if (base::Is(err, ErrDisabled)) return "disabled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  if (base::Is(err, ErrPublishBusy)) return "update_busy";
  return "failed";
}

UpdateBox::UpdateBox(Host& host, std::shared_ptr<Hub> hub, std::shared_ptr<Fetcher> xfer, const LaunchFlags& flags,
                     BoxConfig cfg, BoxOptions opts)
    : host_(host),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &base::SystemClock()),
      updater_(makeUpdater(std::move(hub), std::move(xfer), cfg, opts_.log)) {
  state_.phase = updater_.Enabled() ? UpdatePhase::Idle : UpdatePhase::Off;
  state_.current = cfg.version;
  state_.updatedFrom = flags.UpdatedFrom;
  state_.failedVersion = flags.UpdateFailed;
}

// The tasks capture this, so they must return before any member is destroyed. UpdateLoop is not
// one of them: its caller has to have ended it by now.
UpdateBox::~UpdateBox() { tasks_.Wait(); }

void UpdateBox::task(std::function<void()> f) { tasks_.Go(std::move(f)); }

base::Duration UpdateBox::jitter(base::Duration max) {
  if (max <= base::Duration::zero()) return {};
  if (opts_.jitter) return opts_.jitter(max);
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Duration(std::uniform_int_distribution<int64_t>(0, max.count())(rng));
}

// The change runs with mu_ held, so it may also touch offer_, busy_ and restart_ in the same step,
// but must not call State or setUpdate, which would lock mu_ again. The copy is emitted after the
// lock is released, so a Host that calls back into the box does not deadlock.
UpdateState UpdateBox::setUpdate(const std::function<bool(UpdateState&)>& change) {
  UpdateState copy;
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = change(state_);
    copy = state_;
  }
  if (changed) host_.Emit(kEventState, jsonx::Encode(copy));
  return copy;
}

UpdateState UpdateBox::State() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

base::Error UpdateBox::askUpdate(const base::Context& ctx, std::optional<Offer>* out) {
  return host_.DoOptional([&](const std::string& token) { return updater_.Check(ctx, token, out); });
}

base::Error UpdateBox::checkUpdate(const base::Context& parent, UpdateState* out) {
  if (!updater_.Enabled()) {
    *out = State();
    return ErrDisabled;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.checkLimit);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Noted before the request goes out, so a failed check also counts towards the loop's quiet
    // time.
    asked_ = clock_->Mono();
  }
  std::optional<Offer> offer;
  base::Error err = askUpdate(ctx, &offer);
  cancel();
  const bool untrusted = base::Is(err, ErrUntrusted);
  // Fetched here because the change below runs under mu_, and the Host is not called with that
  // lock held.
  const std::string lang = err ? std::string() : host_.Lang();
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  bool dropped = false;
  *out = setUpdate([&](UpdateState& s) {
    // An installation runs: every answer is dropped.
    if (busy_) return dropped = true, false;
    // An answer that fails verification also withdraws the earlier offer, so InstallUpdate then
    // says "no_update". checkedAt keeps the time of the last good check.
    if (untrusted) {
      opts_.log.Warn("обновление: ответ hub не прошёл проверку", {{"err", err}});
      offer_.reset();
      s.phase = UpdatePhase::Idle;
      clearOffer(s);
      return true;
    }
    // Any other failure keeps the earlier offer and emits nothing.
    if (err) return false;
    offer_ = offer;
    s.checkedAt = now;
    s.done = 0;
    s.error.clear();
    if (!offer) {
      s.phase = UpdatePhase::Idle;
      clearOffer(s);
      return true;
    }
    // s.version still holds the previous offer here, so repeated checks log a release only once
    // while it stays the same.
    if (offer->Version != s.version)
      opts_.log.Info("обновление: есть новая версия",
                     {{"version", offer->Version}, {"mandatory", offer->Mandatory}, {"draft", offer->Draft}});
    s.phase = UpdatePhase::Available;
    showOffer(s, *offer, lang);
    return true;
  });
  // During an installation even a failed check reports success, with the running state in *out.
  if (dropped) return {};
  return err;
}

base::Error UpdateBox::CheckUpdate(UpdateState* out) {
  base::Error err = checkUpdate(host_.RunContext(), out);
  if (!err) return {};
  // These two keep their own codes; other failures are translated by NodeError.
  if (base::Is(err, ErrUntrusted) || base::Is(err, ErrDisabled)) return base::NewError(UpdateCode(err));
  return hubclient::NodeError(err, account::Code(err));
}

base::Error UpdateBox::InstallUpdate() {
  if (!updater_.Enabled()) return pageError("disabled");
  if (host_.PublishBusy()) return pageError("update_busy");
  {
    std::lock_guard<std::mutex> l(mu_);
    // Tested and claimed under one lock, so two simultaneous calls cannot both start a worker.
    if (busy_) return {};
    if (!offer_) return pageError("no_update");
    busy_ = true;
  }
  setUpdate([](UpdateState& s) {
    s.phase = UpdatePhase::Downloading;
    s.done = 0;
    s.error.clear();
    return true;
  });
  // Started only after Downloading is set; otherwise a worker that failed at once could have its
  // Failed phase overwritten.
  task([this] { runUpdate(); });
  return {};
}

UpdateState UpdateBox::DismissUpdateNote() {
  return setUpdate([](UpdateState& s) {
    s.updatedFrom.clear();
    s.failedVersion.clear();
    return true;
  });
}

// busy_ falls in the same locked step as the phase changes. offer_ is kept, so the page can call
// InstallUpdate again.
void UpdateBox::failRun(const base::Error& err) {
  opts_.log.Err("обновление не удалось", {{"err", err}});
  const std::string code = UpdateCode(err);
  setUpdate([&](UpdateState& s) {
    busy_ = false;
    s.phase = UpdatePhase::Failed;
    s.error = code;
    return true;
  });
}

// Asks the hub afresh instead of using offer_, and installs what that answer names. Each way out
// before the swap clears busy_, through failRun or the withdrawn branch; without that, no later
// installation could start.
void UpdateBox::runUpdate() {
  const base::Context runCtx = host_.RunContext();
  // One limit covers both attempts, and each question to the hub has its own shorter limit inside
  // it.
  auto [ctx, cancel] = base::WithTimeout(runCtx, opts_.installLimit);
  std::optional<Offer> offer;
  for (int attempt = 1;; ++attempt) {
    auto [askCtx, askCancel] = base::WithTimeout(ctx, opts_.checkLimit);
    base::Error err = askUpdate(askCtx, &offer);
    askCancel();
    if (err) return failRun(err);
    if (!offer) {
      // The release was withdrawn.
      setUpdate([&](UpdateState& s) {
        offer_.reset();
        busy_ = false;
        s.phase = UpdatePhase::Idle;
        clearOffer(s);
        s.done = 0;
        return true;
      });
      return;
    }
    const std::string lang = host_.Lang();
    setUpdate([&](UpdateState& s) {
      showOffer(s, *offer, lang);
      return true;
    });
    std::optional<base::MonoTime> last;
    auto progress = [&](int64_t done, int64_t total) {
      const base::MonoTime now = clock_->Mono();
      // With 200 ms between reports, calls at 0, 150 and 210 ms emit the first and the third. The
      // call where done equals total passes regardless, so the page sees the end.
      if (last && now - *last < opts_.progressEvery && done != total) return;
      last = now;
      setUpdate([&](UpdateState& s) {
        s.done = done;
        return true;
      });
    };
    // Logged once the checks before the fetch passed: a refused folder or
    // lock downloads nothing.
    auto started = [&] {
      opts_.log.Info("обновление: загрузка", {{"version", offer->Version}, {"bytes", offer->Size}});
    };
    err = updater_.Download(ctx, *offer, progress, started);
    if (!err) break;
    // An expired grant earns one fresh offer; a second expiry ends the run as a failure.
    if (base::Is(err, transfer::ErrGrantExpired) && attempt == 1) continue;
    return failRun(err);
  }
  // A publish that began while the file was downloading keeps this version.
  if (host_.PublishBusy()) return failRun(ErrPublishBusy);
  if (base::Error err = updater_.Apply(ctx, *offer)) return failRun(err);
  cancel();

  opts_.log.Info("обновление: файл приложения заменён, перезапуск",
                 {{"from", updater_.config().Version}, {"to", offer->Version}});
  const int64_t size = offer->Size;
  setUpdate([&](UpdateState& s) {
    // busy_ stays true from here on, so a later check cannot replace the version that
    // UpdateRestart hands out as the next one.
    restart_ = true;
    s.phase = UpdatePhase::Installing;
    s.done = size;
    return true;
  });
  // A shut-down that comes first only shortens the pause before quitting.
  base::Drop(clock_->Sleep(runCtx, opts_.quitDelay), "cancelled");
  host_.Quit();
}

void UpdateBox::KickUpdate() {
  std::lock_guard<std::mutex> l(kickMu_);
  if (kickPending_) return;
  kickPending_ = true;
  // wake_ is set only while waitKick sleeps. With nobody asleep the flag alone remains, and the
  // next waitKick takes it at once.
  if (wake_) wake_();
}

bool UpdateBox::waitKick(const base::Context& ctx, base::MonoTime deadline) {
  base::Context wctx = ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(kickMu_);
    if (kickPending_) {
      kickPending_ = false;
      return true;
    }
    // Set up under the same lock as the test of kickPending_, so a kick cannot slip in between and
    // be missed.
    std::tie(wctx, cancel) = base::WithCancel(ctx);
    wake_ = cancel;
  }
  const base::MonoTime now = clock_->Mono();
  // Ends at the deadline, on a kick (which cancels wctx) or with ctx; which
  // of them it was is read below.
  base::Drop(clock_->Sleep(wctx, deadline > now ? deadline - now : base::Duration::zero()), "cancelled");
  std::lock_guard<std::mutex> l(kickMu_);
  // Cleared under the lock, so a later kick does not call the cancel function of a finished wait.
  wake_ = nullptr;
  cancel();
  // The flag decides, not what ended the sleep, so a kick that arrives right at the deadline still
  // counts as one.
  if (kickPending_) {
    kickPending_ = false;
    return true;
  }
  return false;
}

void UpdateBox::UpdateLoop(const base::Context& ctx) {
  if (!updater_.Enabled()) {
    opts_.log.Info("обновление выключено: сборка без ключей подписи выпусков или сборка разработки");
    return;
  }
  base::MonoTime deadline = clock_->Mono() + opts_.first;
  while (!ctx.Done()) {
    if (opts_.armed) opts_.armed(deadline - clock_->Mono());
    const bool kicked = waitKick(ctx, deadline);
    // waitKick also returns false when ctx ends, so this keeps a shut-down from starting a check.
    if (ctx.Done()) return;
    if (kicked) {
      base::Duration rest{};
      {
        std::lock_guard<std::mutex> l(mu_);
        // A kick soon after a check is postponed, not lost: with 30 s of quiet and a check begun
        // 10 s ago, the deadline moves to 20 s from now. Without an earlier check the kick is
        // served at once.
        if (asked_) rest = opts_.quiet - (clock_->Mono() - *asked_);
      }
      if (rest > base::Duration::zero()) {
        deadline = clock_->Mono() + std::min(rest, opts_.every);
        continue;
      }
    } else if (clock_->Mono() < deadline) {
      continue;  // woken early without a kick
    }
    UpdateState st;
    base::Error err = checkUpdate(ctx, &st);
    base::Duration wait = opts_.every;
    // An untrusted answer waits the full interval, as a success does; other failures retry sooner.
    if (err && !base::Is(err, ErrUntrusted)) wait = std::min(opts_.every, opts_.retry);
    // Up to a tenth is added to spread the checks: 3 hours becomes at most 3 hours 18 minutes, and
    // a 5 minute retry at most 5 minutes 30 seconds.
    deadline = clock_->Mono() + wait + jitter(wait / 10);
  }
}

void UpdateBox::RefreshUpdate() {
  if (!updater_.Enabled()) return;
  task([this] {
    // Discarded, because checkUpdate has already emitted any change to the page.
    UpdateState st;
    // An answer that failed the checks is logged by checkUpdate; any other
    // failure leaves the state as it was, and the update loop checks again.
    base::Drop(checkUpdate(host_.RunContext(), &st), "retried");
  });
}

// *next names the installed version only when *restart is true; otherwise it is the version last
// offered, or empty.
void UpdateBox::UpdateRestart(std::string* current, std::string* next, bool* restart) {
  std::lock_guard<std::mutex> l(mu_);
  *current = state_.current;
  *next = state_.version;
  *restart = restart_;
}

}  // namespace selfupdate
