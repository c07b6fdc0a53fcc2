// The session half of the account manager: state, publication, restore,
// refresh, sign-out and the calls made under the session.
#include "client/account/account.h"
#include "client/account/internal.h"
#include "client/account/run.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/format.h"

namespace account {

const base::Error ErrSignedOut = base::NewError("вход не выполнен");
const base::Error ErrNoEmailLogin = base::NewError("вход по почте не идёт");
const base::Error ErrBadTarget = base::NewError("сервер прислал неожиданную ссылку для входа");

// The sentinels are matched before the generic fallback. A hub error passes on its own code,
// except that an empty one becomes "network", as does an error of no known kind. No error gives an
// empty string.
std::string Code(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, ErrSignedOut)) return "signed_out";
  if (base::Is(err, ErrNoEmailLogin)) return "login_not_found";
  if (const auto* api = base::As<hubclient::APIError>(err)) return api->Code.empty() ? "network" : api->Code;
  if (base::Is(err, ErrBadTarget)) return "internal";
  return "network";
}

namespace {

// "session@" and the hub's host (with its port); the whole address when it
// names no host.
std::string keyFor(const std::string& baseURL) {
  urlParts u;
  if (parseURL(baseURL, &u) && !u.host.empty()) return "session@" + u.host;
  return "session@" + baseURL;
}

}  // namespace

std::unique_ptr<Manager> New(std::shared_ptr<Hub> hub, std::shared_ptr<secretstore::Store> secrets,
                             std::string device, base::Logger log, ChangeFunc onChange, Options opts) {
  return std::make_unique<Manager>(std::move(hub), std::move(secrets), std::move(device), std::move(log),
                                   std::move(onChange), opts);
}

// A null onChange is replaced by a function that does nothing, so publish can call it unchecked. A
// null clock in opts means the system clock.
Manager::Manager(std::shared_ptr<Hub> hub, std::shared_ptr<secretstore::Store> secrets, std::string device,
                 base::Logger log, ChangeFunc onChange, Options opts)
    : hub_(std::move(hub)),
      secrets_(std::move(secrets)),
      device_(std::move(device)),
      log_(std::move(log)),
      onChange_(onChange ? std::move(onChange) : [](const account::Snapshot&) {}),
      retryPause_(std::chrono::seconds(3)),
      minPollGap_(std::chrono::seconds(2)),
      clock_(opts.clock ? opts.clock : &base::SystemClock()),
      life_(base::Context::Background()) {
  // The key is fixed here, from the address the hub has at construction.
  key_ = keyFor(hub_->BaseURL());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  endLife_ = cancel;
}

// Both cancellations must come before the wait: a polling task or one tied to life_ would
// otherwise hold the destructor for as long as it cares to run.
Manager::~Manager() {
  Stop();
  endLife_();
  // A task may still start another (a cancellation on the hub) while ending.
  tasks_.Wait();
}

void Manager::spawn(std::function<void()> f) { tasks_.Spawn(std::move(f)); }

base::Time Manager::now() { return base::Time::FromWall(clock_->Now()); }

bool Manager::sleep(const base::Context& ctx, base::Duration d) { return !clock_->Sleep(ctx, d); }

account::Snapshot Manager::copyLocked() const { return snap_; }

void Manager::publish(const account::Snapshot& s) { onChange_(s); }

// Changes the snapshot under the lock but publishes a copy after releasing it, so the callback may
// call back into the manager. mutate runs with mu_ held and must not lock it again.
void Manager::update(const Mutation& mutate) {
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    mutate();
    copy = copyLocked();
  }
  publish(copy);
}

account::Snapshot Manager::Snapshot() {
  std::lock_guard lk(mu_);
  return copyLocked();
}

// Reads the store without holding mu_, since that call may take long. The session found is
// published first as unconfirmed, then Refresh asks the hub about it.
void Manager::Restore(const base::Context& ctx) {
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = storeSeq_;
  }
  std::string saved;
  base::Error err = secrets_->Get(key_, &saved);
  if (err && !base::Is(err, secretstore::ErrSecretNotFound))
    log_.Err("чтение сохранённого входа", {{"err", err}});
  account::Snapshot copy;
  {
    std::lock_guard lk(mu_);
    // A sign-in that was confirmed before the saved token was read wins; an
    // entry written while it was being read is no saved session of before.
    if (token_.empty()) {
      // A missing entry and a failed read both end signed out. A changed storeSeq_ means someone
      // wrote the entry after the read began, so what was read can't be relied on.
      if (err || storeSeq_ != seq) {
        snap_.Status = SignInStatus::SignedOut;
      } else {
        token_ = saved;
        snap_.Status = SignInStatus::SignedIn;
        snap_.Stale = true;
      }
    }
    // From now on an empty token_ means the store should hold nothing. Before this it says nothing
    // about the saved entry.
    storeKnown_ = true;
    copy = copyLocked();
  }
  publish(copy);
  Refresh(ctx);
}

// What the store should hold now: the live token, an empty string for "delete the entry", or
// storeBefore_ while the entry has not been read. No value at all tells syncStore to leave the
// store alone. The caller holds mu_.
std::optional<std::string> Manager::storeWantLocked() const {
  if (!token_.empty()) return token_;
  if (storeKnown_) return std::string();
  return storeBefore_;
}

// Repeats the store call until the last write matches what is wanted. Say the caller deleted under
// number 5 and meanwhile another writer took 6 and token_ became "b": 5 is not 6, so this takes 7,
// writes "b", finds 7 and "b" unchanged and returns.
void Manager::syncStore(uint64_t seq, std::string written) {
  for (;;) {
    std::string want;
    {
      std::lock_guard lk(mu_);
      std::optional<std::string> w = storeWantLocked();
      if (!w || (storeSeq_ == seq && *w == written)) return;
      want = std::move(*w);
      seq = ++storeSeq_;
    }
    base::Error e = want.empty() ? secrets_->Delete(key_) : secrets_->Set(key_, want);
    if (e && want.empty()) log_.Err("удаление сохранённого входа", {{"err", e}});
    if (e && !want.empty()) log_.Err("вход не сохранён: при следующем запуске придётся войти заново", {{"err", e}});
    // Set even when the store call failed, so a broken store is logged and not retried without
    // end.
    written = std::move(want);
  }
}

// A failed provider request keeps the former list and does not stop the account request. The hub
// is called without the lock, so the token is copied and settle checks that it is still current.
void Manager::Refresh(const base::Context& ctx) {
  apitypes::AuthProviders providers;
  if (!hub_->Providers(ctx, &providers)) update([&] { snap_.Providers = providers; });
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  if (token.empty()) return;
  apitypes::Me me;
  base::Error err = hub_->Me(ctx, token, &me);
  if (err)
    settle(token, std::nullopt, err);
  else
    settle(token, me, err);
}

// Applies the hub's answer to the session it was asked for. Success confirms the account, a
// refusal ends the session, and another failure keeps the session but marks it stale.
void Manager::settle(const std::string& token, const std::optional<apitypes::Me>& me, const base::Error& err) {
  // Without a session there is nothing a refusal could end or mark stale.
  if (token.empty()) return;
  if (!err && me) {
    update([&] {
      // The session may have changed while the request travelled; an answer for the old token must
      // not overwrite the new account.
      if (token != token_) return;
      snap_.Status = SignInStatus::SignedIn;
      snap_.Me = *me;
      snap_.Stale = false;
      snap_.Notice.clear();
    });
    return;
  }
  if (hubclient::IsUnauthorized(err)) {
    drop(token, hubclient::ErrorCode(err) == "banned" ? "banned" : "session_ended");
    return;
  }
  update([&] {
    if (token == token_) snap_.Stale = true;
  });
}

// Ends the session if the token is still the current one; otherwise it just publishes the present
// state. The number for the deletion is taken in the same locked step that clears the token, so a
// concurrent Restore or syncStore notices it.
void Manager::drop(const std::string& token, const std::string& notice) {
  // An empty token is no session: the saved entry (perhaps not read yet)
  // must survive.
  if (token.empty()) return;
  account::Snapshot copy;
  bool current;
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    current = token == token_;
    if (current) {
      token_.clear();
      ++epoch_;
      if (run_) {
        run_->cancel();
        run_.reset();
      }
      snap_.Status = SignInStatus::SignedOut;
      snap_.Me.reset();
      snap_.Stale = false;
      snap_.Notice = notice;
      snap_.Login = account::Login{};
      storeKnown_ = true;
      seq = ++storeSeq_;
    }
    copy = copyLocked();
  }
  if (current) {
    if (base::Error e = secrets_->Delete(key_)) log_.Err("удаление сохранённого входа", {{"err", e}});
    // A sign-in may have saved its token while the deletion ran. This puts the entry right.
    syncStore(seq, "");
  }
  publish(copy);
}

// The local session ends whatever the hub answers, after 8 seconds at most if the hub call honours
// its context. A refusal means the hub has no such session any more, so it is not worth a warning.
void Manager::Logout(const base::Context& ctx) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  if (token.empty()) return;
  auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
  base::Error err = hub_->Logout(lctx, token);
  cancel();
  if (err && !hubclient::IsUnauthorized(err))
    log_.Warn("выход: hub не подтвердил завершение сессии", {{"err", err}});
  drop(token, "");
}

// Runs f with a copy of the token and without the lock, so f may call the manager itself. Just a
// refusal touches the session; other errors go to the caller and do not mark it stale.
base::Error Manager::withToken(const TokenFunc& f) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  if (token.empty()) return ErrSignedOut;
  base::Error err = f(token);
  if (hubclient::IsUnauthorized(err)) settle(token, std::nullopt, err);
  return err;
}

// Without a session f still runs, with an empty token. A refusal is returned and leaves the
// session as it is.
base::Error Manager::DoOptional(const TokenFunc& f) {
  std::string token;
  {
    std::lock_guard lk(mu_);
    token = token_;
  }
  return f(token);
}

base::Error Manager::Sessions(const base::Context& ctx, apitypes::Sessions* out) {
  return withToken([&](const std::string& t) { return hub_->Sessions(ctx, t, out); });
}

base::Error Manager::RevokeSession(const base::Context& ctx, int64_t sessionID) {
  return withToken([&](const std::string& t) { return hub_->RevokeSession(ctx, t, sessionID); });
}

base::Error Manager::Projects(const base::Context& ctx, apitypes::Projects* out) {
  return withToken([&](const std::string& t) { return hub_->Projects(ctx, t, out); });
}

// The refresh brings the snapshot in line with the removed identity. If it fails, the call still
// succeeds and the snapshot turns stale.
base::Error Manager::Unlink(const base::Context& ctx, const std::string& provider) {
  base::Error err = withToken([&](const std::string& t) { return hub_->UnlinkIdentity(ctx, t, provider); });
  if (!err) Refresh(ctx);
  return err;
}

// Cancels a running sign-in without waiting for it and without publishing. A second call finds
// run_ empty and does nothing.
void Manager::Stop() {
  std::lock_guard lk(mu_);
  if (run_) {
    run_->cancel();
    run_.reset();
  }
}

}  // namespace account
