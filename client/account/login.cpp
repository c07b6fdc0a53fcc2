// The sign-in half of the account manager: Telegram and Google sign-ins
// polled until the user confirms, and the e-mail code sign-in. At most one
// sign-in is current; a task or an answer that belongs to any other run
// changes nothing.
#include <algorithm>
#include <optional>

#include "client/account/account.h"
#include "client/account/internal.h"
#include "client/account/run.h"
#include "client/hubclient/hubclient.h"

namespace account {
namespace {

using namespace std::chrono_literals;

// Longest wait a poll may ask the hub to hold it.
constexpr int64_t kMaxPollWaitSec = 60;
// Resend delays beyond this (about 3000 years) are treated as this, so the
// arithmetic on times cannot overflow.
constexpr int64_t kMaxOffsetSec = 100'000'000'000;

base::Time addSeconds(const base::Time& t, int64_t sec) {
  sec = std::clamp(sec, -kMaxOffsetSec, kMaxOffsetSec);
  return base::Time::FromUnix(t.Unix() + sec, t.Nanos());
}

// The time from `now` until `t`, 0 when it has passed (at most a year, which
// no sign-in outlives).
base::Duration until(const base::Time& t, const base::Time& now) {
  int64_t sec = t.Unix() - now.Unix();
  // Past (also the zero instant, whose seconds would overflow in nanoseconds).
  if (sec < 0) return base::Duration::zero();
  if (sec > 366LL * 24 * 3600) return std::chrono::hours(366 * 24);
  base::Duration d = std::chrono::seconds(sec) + std::chrono::nanoseconds(t.Nanos() - now.Nanos());
  return d < base::Duration::zero() ? base::Duration::zero() : d;
}

// The state of a poll or code answer; none for a state this program does not
// know.
std::optional<apitypes::LoginState> stateOf(const apitypes::LoginPoll& ans) {
  return jsonx::TextAs<apitypes::LoginState>(ans.State);
}

// The outcome code of a poll or code answer that is neither pending nor
// confirmed; a state this program does not know ends the sign-in as "internal".
std::string outcomeOf(std::optional<apitypes::LoginState> st, const apitypes::LoginPoll& ans) {
  if (!st) return "internal";
  switch (*st) {
    case apitypes::LoginState::Denied:
      return "denied";
    case apitypes::LoginState::Expired:
      return "expired";
    case apitypes::LoginState::Failed:
      return ans.Failure.empty() ? "internal" : ans.Failure;
    case apitypes::LoginState::Pending:
    case apitypes::LoginState::Confirmed:
      return "internal";
  }
  return "internal";
}

// A run for a sign-in the hub has just started, with a context of its own
// below `life`, and the sign-in as it is shown once the run is adopted.
struct startedRun {
  std::shared_ptr<loginRun> run;
  base::Context ctx;
  account::Login shown;
};

startedRun newRun(const base::Context& life, const apitypes::LoginStarted& ans, const std::string& provider,
                  LoginPhase phase, bool link) {
  auto [ctx, cancel] = base::WithCancel(life);
  startedRun s{std::make_shared<loginRun>(), ctx, {}};
  s.run->pollToken = ans.PollToken;
  s.run->cancel = cancel;
  s.shown.Phase = phase;
  s.shown.Provider = provider;
  s.shown.Link = link;
  s.shown.ExpiresAt = ans.ExpiresAt;
  return s;
}

}  // namespace

base::Error Manager::StartLogin(const base::Context& ctx, const std::string& provider, Target* out) {
  std::string token, oldPoll;
  bool hadRun = false, link = false;
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    ++epoch_;
    if (run_) {
      hadRun = true;
      oldPoll = run_->pollToken;
      run_->cancel();
      run_.reset();
    }
    token = token_;
    link = !token.empty();
    snap_.Login = account::Login{};
    snap_.Login.Phase = LoginPhase::Starting;
    snap_.Login.Provider = provider;
    snap_.Login.Link = link;
    snap_.Notice.clear();
    copy = copyLocked();
  }
  publish(copy);
  if (hadRun) cancelOnHub(oldPoll);

  // A start that fails is shown as failed unless something else has
  // happened to the sign-in meanwhile.
  auto failStart = [&](const base::Error& e) {
    std::string code = Code(e);
    update([&] {
      if (snap_.Login.Phase != LoginPhase::Starting || snap_.Login.Provider != provider) return;
      snap_.Login.Phase = LoginPhase::Failed;
      snap_.Login.Error = code;
    });
  };

  apitypes::LoginStart req;
  req.Provider = provider;
  req.Device = device_;
  apitypes::LoginStarted ans;
  if (base::Error err = hub_->StartLogin(ctx, token, req, &ans)) {
    if (hubclient::IsUnauthorized(err)) settle(token, std::nullopt, err);
    failStart(err);
    return err;
  }

  Target target;
  if (ParseTarget(provider, ans.OpenURL, hub_->BaseURL(), &target)) {
    log_.Err("вход: неожиданная ссылка от hub", {{"provider", provider}});
    cancelOnHub(ans.PollToken);
    failStart(ErrBadTarget);
    return ErrBadTarget;
  }

  auto [run, rctx, prepared] = newRun(life_, ans, provider, LoginPhase::Waiting, link);
  run->target = target;
  prepared.VerifyCode = ans.VerifyCode;
  if (provider == "telegram") prepared.QR = qrDataURL(target.URL);

  auto stillOurs = [&] {
    return snap_.Login.Phase == LoginPhase::Starting && snap_.Login.Provider == provider && !run_;
  };
  if (base::Error e = adoptRun(run, prepared, stillOurs)) return e;

  base::Duration wait = std::chrono::seconds(std::clamp<int64_t>(ans.PollWaitSec, 0, kMaxPollWaitSec));
  base::Context pctx = rctx;
  base::Time expiresAt = ans.ExpiresAt;
  spawn([this, pctx, run, token, wait, expiresAt] { poll(pctx, run, token, wait, expiresAt); });
  *out = target;
  return {};
}

void Manager::poll(base::Context ctx, RunPtr run, std::string linkToken, base::Duration wait,
                   base::Time expiresAt) {
  const base::Time deadline = addSeconds(expiresAt, 30);
  std::string outcome;
  for (;;) {
    base::MonoTime began = clock_->Mono();
    apitypes::LoginPoll ans;
    base::Error err = hub_->PollLogin(ctx, run->pollToken, wait, &ans);
    if (ctx.Done()) return;
    bool late = deadline < now();
    if (err) {
      if (hubclient::ErrorCode(err) == "login_not_found") {
        outcome = "expired";
        break;
      }
      if (late) {
        outcome = "network";
        break;
      }
      if (!sleep(ctx, retryPause_)) return;
      continue;
    }
    const std::optional<apitypes::LoginState> st = stateOf(ans);
    if (st == apitypes::LoginState::Pending) {
      if (late) {
        outcome = "expired";
        break;
      }
      if (clock_->Mono() - began < minPollGap_ && !sleep(ctx, minPollGap_)) return;
      continue;
    }
    if (st == apitypes::LoginState::Confirmed) {
      confirmed(run, linkToken, ans);
      return;
    }
    outcome = outcomeOf(st, ans);
    break;
  }
  finish(run, outcome);
}

void Manager::finish(const RunPtr& run, const std::string& code) {
  update([&] {
    if (run_ != run) return;
    run_->cancel();
    run_.reset();
    snap_.Login.Phase = LoginPhase::Failed;
    snap_.Login.Error = code;
    snap_.Login.VerifyCode.clear();
    snap_.Login.QR.clear();
  });
}

void Manager::confirmed(const RunPtr& run, const std::string& linkToken, const apitypes::LoginPoll& answer) {
  bool link;
  {
    std::lock_guard lk(mu_);
    if (run_ != run) return;
    link = snap_.Login.Link;
  }

  if (link) {
    update([&] {
      if (run_ != run) return;
      run_->cancel();
      run_.reset();
      ++epoch_;
      snap_.Login = account::Login{};
    });
    auto [mctx, cancel] = base::WithTimeout(life_, 15s);
    apitypes::Me me;
    base::Error err = hub_->Me(mctx, linkToken, &me);
    cancel();
    if (err)
      settle(linkToken, std::nullopt, err);
    else
      settle(linkToken, me, err);
    return;
  }

  if (answer.SessionToken.empty() || !answer.Me) {
    finish(run, "internal");
    return;
  }

  // The entry an earlier run saved must come back if this sign-in is
  // overtaken before Restore has read it: learn it before overwriting it.
  bool needBefore;
  {
    std::lock_guard lk(mu_);
    if (run_ != run) return;
    needBefore = token_.empty() && !storeKnown_ && !storeBefore_;
  }
  if (needBefore) {
    std::string before;
    base::Error e = secrets_->Get(key_, &before);
    std::lock_guard lk(mu_);
    if (!storeBefore_) storeBefore_ = e ? std::string() : before;
  }
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    if (run_ != run) return;  // overtaken while the answer travelled: save nothing
    seq = ++storeSeq_;
  }
  base::Error setErr = secrets_->Set(key_, answer.SessionToken);
  if (setErr) log_.Err("вход не сохранён: при следующем запуске придётся войти заново", {{"err", setErr}});
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    if (run_ == run) {
      run_->cancel();
      run_.reset();
      ++epoch_;
      token_ = answer.SessionToken;
      snap_.Status = SignInStatus::SignedIn;
      snap_.Me = *answer.Me;
      snap_.Stale = false;
      snap_.Notice.clear();
      snap_.Login = account::Login{};
    }
    copy = copyLocked();
  }
  // Overtaken while the token was being saved, or another store call came
  // between: the entry is brought back to the session in memory.
  syncStore(seq, answer.SessionToken);
  publish(copy);
}

base::Error Manager::adoptRun(const RunPtr& run, const account::Login& shown, const std::function<bool()>& stillOurs,
                              const std::function<void()>& alsoLocked) {
  bool overtaken = false;
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    if (!stillOurs()) {
      overtaken = true;
    } else {
      if (alsoLocked) alsoLocked();
      run_ = run;
      snap_.Login = shown;
      copy = copyLocked();
    }
  }
  if (overtaken) {
    run->cancel();
    cancelOnHub(run->pollToken);
    return base::ErrCanceled;
  }
  publish(copy);
  return {};
}

void Manager::cancelOnHub(const std::string& pollToken) {
  spawn([this, pollToken] {
    auto [ctx, cancel] = base::WithTimeout(life_, 5s);
    // The hub lets an abandoned sign-in expire on its own.
    base::Drop(hub_->CancelLogin(ctx, pollToken), "best_effort");
    cancel();
  });
}

bool Manager::LoginTarget(Target* out) {
  std::lock_guard lk(mu_);
  if (!run_ || run_->email) return false;
  *out = run_->target;
  return true;
}

base::Error Manager::StartEmailLogin(const base::Context& ctx, const std::string& email, const std::string& lang,
                                     base::Duration* retry) {
  *retry = base::Duration::zero();
  uint64_t epoch;
  std::string token, oldPoll;
  bool cancelledOther = false;
  RunPtr kept;
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    epoch = ++epoch_;
    if (run_) {
      if (run_->email) {
        kept = run_;  // its code stays valid until a new one is sent
      } else {
        cancelledOther = true;
        oldPoll = run_->pollToken;
        run_->cancel();
        run_.reset();
        snap_.Login = account::Login{};
      }
    }
    if (snap_.Login.Phase == LoginPhase::Failed || snap_.Login.Phase == LoginPhase::Starting)
      snap_.Login = account::Login{};
    token = token_;
    copy = copyLocked();
  }
  publish(copy);
  if (cancelledOther) cancelOnHub(oldPoll);

  apitypes::LoginStart req;
  req.Provider = "email";
  req.Device = device_;
  req.Email = email;
  req.Lang = lang;
  apitypes::LoginStarted ans;
  if (base::Error err = hub_->StartLogin(ctx, token, req, &ans)) {
    if (hubclient::IsUnauthorized(err)) settle(token, std::nullopt, err);
    *retry = hubclient::RetryAfter(err);
    return err;
  }

  auto [run, rctx, prepared] = newRun(life_, ans, "email", LoginPhase::Code, !token.empty());
  run->email = true;
  run->linkToken = token;
  prepared.Email = ans.Email;
  prepared.ResendAt = addSeconds(now(), ans.ResendAfterSec);

  auto stillOurs = [&] { return epoch_ == epoch && token_ == token; };
  auto replaceKept = [&] {
    if (kept) kept->cancel();
    snap_.Notice.clear();
  };
  if (base::Error e = adoptRun(run, prepared, stillOurs, replaceKept)) return e;
  if (kept) cancelOnHub(kept->pollToken);

  base::Context ectx = rctx;
  base::Time expiresAt = ans.ExpiresAt;
  spawn([this, ectx, run, expiresAt] { expire(ectx, run, expiresAt); });
  return {};
}

void Manager::expire(base::Context ctx, RunPtr run, base::Time expiresAt) {
  if (!sleep(ctx, until(expiresAt, now()))) return;
  if (ctx.Done()) return;
  finish(run, "expired");
}

base::Error Manager::SubmitEmailCode(const base::Context& ctx, const std::string& code) {
  RunPtr run;
  {
    std::lock_guard lk(mu_);
    if (!run_ || !run_->email || snap_.Login.Phase != LoginPhase::Code) return ErrNoEmailLogin;
    run = run_;
  }
  apitypes::LoginPoll ans;
  if (base::Error err = hub_->SubmitEmailCode(ctx, run->pollToken, code, &ans)) {
    if (hubclient::ErrorCode(err) == "login_not_found") finish(run, "expired");
    return err;
  }
  const std::optional<apitypes::LoginState> st = stateOf(ans);
  if (st == apitypes::LoginState::Confirmed) {
    confirmed(run, run->linkToken, ans);
    return {};
  }
  finish(run, outcomeOf(st, ans));
  return {};
}

void Manager::CancelLogin() {
  std::string poll;
  bool had = false;
  update([&] {
    ++epoch_;
    if (run_) {
      had = true;
      poll = run_->pollToken;
      run_->cancel();
      run_.reset();
    }
    snap_.Login = account::Login{};
  });
  if (had) cancelOnHub(poll);
}

}  // namespace account
