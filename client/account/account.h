// The account manager: the user's session with the hub.
//
// The Manager is the only holder of the session token. It restores the token
// saved in the secret store, has the hub confirm it, signs the user in by
// Telegram, Google or an e-mail code (or links one of them to the signed-in
// account), runs every hub call that needs the session and drops the session
// when the hub refuses it. Every change of its state is published as a
// Snapshot to one callback (the page event "account:changed").
//
//   auto m = account::New(account::NewClientHub(client), secrets, account::DeviceName(), log,
//                         [](const account::Snapshot& s) { ... });
//   m->Restore(ctx);
//   base::Error e = m->Do([&](const std::string& token) { return client->Downloads(ctx, token, &plan); });
//   std::string code = account::Code(e);   // "signed_out", "network", a hub code...
//
// The manager reaches the hub only through its Hub interface, so it can be
// run against a fake. Its lock is never held across a hub call, a store call,
// a function given to Do or the change callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/secretstore/store.h"
#include "pkg/apitypes/account.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "pkg/base/timefmt.h"
#include "pkg/jsonx/record.h"

namespace hubclient {
class Client;
}

namespace account {

// ---- fixed errors ----

// "вход не выполнен": a call that needs the session without one (page code "signed_out").
extern const base::Error ErrSignedOut;
// "вход по почте не идёт": no e-mail sign-in waits for its code (page code "login_not_found").
extern const base::Error ErrNoEmailLogin;
// "сервер прислал неожиданную ссылку для входа": the hub's sign-in link failed
// the checks (page code "internal").
extern const base::Error ErrBadTarget;

// The page code of any error: "" for none, "signed_out", "login_not_found",
// the hub's code, "internal" or "network".
std::string Code(const base::Error& err);

// ---- what the page sees ----

// Where a sign-in stands. None: no sign-in runs and none failed last;
// Starting: the hub has not answered the start yet; Waiting: for the user to
// confirm in Telegram or the browser; Code: for the e-mail code.
enum class LoginPhase { None, Starting, Waiting, Code, Failed };
JSONX_ENUM(LoginPhase, {LoginPhase::None, ""}, {LoginPhase::Starting, "starting"},
           {LoginPhase::Waiting, "waiting"}, {LoginPhase::Code, "code"}, {LoginPhase::Failed, "failed"});

// The sign-in in progress, or the last one that failed.
struct Login {
  LoginPhase Phase = LoginPhase::None;
  std::string Provider;    // "telegram", "google" or "email"
  bool Link = false;       // adds a sign-in method to the signed-in account
  std::string VerifyCode;  // to compare with the one Telegram or the browser shows
  std::string QR;          // Telegram: the link's QR code as a PNG data address
  base::Time ExpiresAt;
  std::string Email;       // e-mail sign-in: where the code went
  base::Time ResendAt;     // e-mail sign-in: from when another code may be asked for
  std::string Error;       // phase "failed": the failure code
};
JSONX_RECORD(Login, JSONX_F(Phase, "phase"), JSONX_F(Provider, "provider"), JSONX_F(Link, "link"),
             JSONX_F(VerifyCode, "verifyCode"), JSONX_F(QR, "qr"), JSONX_F(ExpiresAt, "expiresAt"),
             JSONX_F(Email, "email"), JSONX_F(ResendAt, "resendAt"), JSONX_F(Error, "error"));

// Whether there is a session. Unknown: the saved token has not been read yet.
enum class SignInStatus { Unknown, SignedOut, SignedIn };
JSONX_ENUM(SignInStatus, {SignInStatus::Unknown, "unknown"}, {SignInStatus::SignedOut, "signedOut"},
           {SignInStatus::SignedIn, "signedIn"});

// The manager's state as the page sees it.
struct Snapshot {
  SignInStatus Status = SignInStatus::Unknown;
  std::optional<apitypes::Me> Me;     // null while signed out or not yet described
  bool Stale = false;                 // signed in on a token the hub has not confirmed
  std::string Notice;                 // why the session ended: "banned", "session_ended" or ""
  apitypes::AuthProviders Providers;  // as last read
  struct Login Login;
};
JSONX_RECORD(Snapshot, JSONX_F(Status, "status"), JSONX_F(Me, "me"), JSONX_F(Stale, "stale"),
             JSONX_F(Notice, "notice"), JSONX_F(Providers, "providers"), JSONX_F(Login, "login"));

// The links of a Telegram or Google sign-in.
struct Target {
  std::string URL;     // the https link: opened in the browser, shown as the QR code
  std::string AppURL;  // the Telegram client's "tg" link; empty for Google
  bool operator==(const Target&) const = default;
};

// ---- the hub as the manager uses it ----

// Met by the hub Client (NewClientHub). Failures are hubclient::APIError
// values or transport errors.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual std::string BaseURL() = 0;
  virtual base::Error CancelLogin(const base::Context& ctx, const std::string& pollToken) = 0;
  virtual base::Error Logout(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Error Me(const base::Context& ctx, const std::string& token, apitypes::Me* out) = 0;
  virtual base::Error PollLogin(const base::Context& ctx, const std::string& pollToken, base::Duration wait,
                                apitypes::LoginPoll* out) = 0;
  virtual base::Error Projects(const base::Context& ctx, const std::string& token, apitypes::Projects* out) = 0;
  virtual base::Error Providers(const base::Context& ctx, apitypes::AuthProviders* out) = 0;
  virtual base::Error RevokeSession(const base::Context& ctx, const std::string& token, int64_t sessionID) = 0;
  virtual base::Error Sessions(const base::Context& ctx, const std::string& token, apitypes::Sessions* out) = 0;
  virtual base::Error StartLogin(const base::Context& ctx, const std::string& token, const apitypes::LoginStart& req,
                                 apitypes::LoginStarted* out) = 0;
  virtual base::Error SubmitEmailCode(const base::Context& ctx, const std::string& pollToken,
                                      const std::string& code, apitypes::LoginPoll* out) = 0;
  virtual base::Error UnlinkIdentity(const base::Context& ctx, const std::string& token,
                                     const std::string& provider) = 0;
};

// The hub Client as the manager's Hub.
std::shared_ptr<Hub> NewClientHub(std::shared_ptr<hubclient::Client> client);

// ---- sign-in helpers ----

// Telegram's public link host: Telegram links must point here.
inline constexpr const char* kTelegramHost = "t.me";

// Checks the link the hub sent for a sign-in and rebuilds it from its checked
// parts; ErrBadTarget when any rule fails.
base::Error ParseTarget(const std::string& provider, const std::string& link, const std::string& hubAddress,
                        Target* out);

// This computer's name for the session list: host name, " · " and the system
// name (the system name alone without a host name).
std::string DeviceName();

// ---- the manager ----

using ChangeFunc = std::function<void(const Snapshot&)>;
using TokenFunc = std::function<base::Error(const std::string& token)>;

struct Options {
  // The clock of the polling and expiry timers; the system clock when null.
  base::Clock* clock = nullptr;
};

struct loginRun;

class Manager {
 public:
  Manager(std::shared_ptr<Hub> hub, std::shared_ptr<secretstore::Store> secrets, std::string device,
          base::Logger log, ChangeFunc onChange, Options opts);
  // Cancels the sign-in in progress and waits for the background tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current state.
  account::Snapshot Snapshot();

  // Reads the saved token and has the hub confirm it (once, after start-up).
  void Restore(const base::Context& ctx);
  // Reads the sign-in methods and, with a session, the account anew.
  void Refresh(const base::Context& ctx);
  // Ends the session on the hub (8 s at most) and locally.
  void Logout(const base::Context& ctx);

  // Calls f with the session token (ErrSignedOut without a session, f not
  // called); a refusal of the session by the hub drops it. f's result is
  // returned unchanged.
  base::Error Do(const TokenFunc& f) { return withToken(f); }
  // Calls f with the token, empty when signed out; never drops the session.
  base::Error DoOptional(const TokenFunc& f);

  base::Error Sessions(const base::Context& ctx, apitypes::Sessions* out);
  base::Error RevokeSession(const base::Context& ctx, int64_t sessionID);
  // Unlinks a sign-in method and reads the account anew.
  base::Error Unlink(const base::Context& ctx, const std::string& provider);
  base::Error Projects(const base::Context& ctx, apitypes::Projects* out);

  // At shut-down: cancels the running sign-in; nothing is published.
  void Stop();

  // ---- sign-in flows ----

  // Starts a Telegram or Google sign-in (or link) and gives its links once
  // the hub has answered; the sign-in goes on in the background. A start
  // that another start overtook returns base::ErrCanceled.
  base::Error StartLogin(const base::Context& ctx, const std::string& provider, Target* out);
  // The links of the Telegram or Google sign-in in progress.
  bool LoginTarget(Target* out);
  // Sends (or resends) an e-mail code. On failure *retry is the hub's retry
  // delay (0 when it gave none).
  base::Error StartEmailLogin(const base::Context& ctx, const std::string& email, const std::string& lang,
                              base::Duration* retry);
  // Submits the typed code of the e-mail sign-in waiting for it.
  base::Error SubmitEmailCode(const base::Context& ctx, const std::string& code);
  // Cancels the sign-in in progress, locally and on the hub.
  void CancelLogin();

  // The name of the saved token in the store.
  const std::string& key() const { return key_; }

 private:
  using Mutation = std::function<void()>;
  using RunPtr = std::shared_ptr<loginRun>;

  base::Error withToken(const TokenFunc& f);
  void update(const Mutation& mutate);
  account::Snapshot copyLocked() const;
  void publish(const account::Snapshot& s);
  void settle(const std::string& token, const std::optional<apitypes::Me>& me, const base::Error& err);
  void drop(const std::string& token, const std::string& notice);

  void poll(base::Context ctx, RunPtr run, std::string linkToken, base::Duration wait, base::Time expiresAt);
  void expire(base::Context ctx, RunPtr run, base::Time expiresAt);
  void confirmed(const RunPtr& run, const std::string& linkToken, const apitypes::LoginPoll& answer);
  void finish(const RunPtr& run, const std::string& code);
  // Makes run the sign-in in progress, shown as `shown`, unless the sign-in
  // was overtaken while the hub answered (stillOurs, asked under mu_, says
  // so): then run is cancelled here and on the hub and the answer is
  // ErrCanceled. alsoLocked runs under mu_ just before run is taken in.
  base::Error adoptRun(const RunPtr& run, const account::Login& shown, const std::function<bool()>& stillOurs,
                       const std::function<void()>& alsoLocked = nullptr);
  void cancelOnHub(const std::string& pollToken);
  bool sleep(const base::Context& ctx, base::Duration d);
  base::Time now();
  // Runs f on a background thread that the destructor joins.
  void spawn(std::function<void()> f);

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<secretstore::Store> secrets_;
  std::string key_;
  std::string device_;
  base::Logger log_;
  ChangeFunc onChange_;
  base::Duration retryPause_;
  base::Duration minPollGap_;
  base::Clock* clock_;

  // The saved entry follows the session in memory without a lock held across
  // a store call (a keyring call may wait on an unlock prompt or a D-Bus
  // time-out): every store call is numbered, and whoever finishes one checks
  // under mu_ that no later one began and that the entry it wrote is still
  // the one memory calls for, and otherwise writes again.
  void syncStore(uint64_t seq, std::string written);
  // What the saved entry should hold for the state in memory (mu_ held):
  // the session's token, "" for none, the entry found before this run wrote
  // to it, or nullopt when memory cannot tell (no session, and the store
  // neither read nor written yet).
  std::optional<std::string> storeWantLocked() const;

  std::mutex mu_;  // guards the fields below
  account::Snapshot snap_;
  std::string token_;
  RunPtr run_;
  uint64_t epoch_ = 0;
  uint64_t storeSeq_ = 0;     // store calls begun
  // Memory decides the saved entry: Restore has read it, or a session was
  // ended since (no session then means no entry).
  bool storeKnown_ = false;
  // The entry the store held before this run wrote to it, as Restore would
  // have read it (nullopt: not known).
  std::optional<std::string> storeBefore_;

  // Ends with the manager: bounds the hub calls of background tasks.
  base::Context life_;
  base::CancelFunc endLife_;
  base::TaskSet tasks_;
};

// Builds a manager; starts no thread and touches neither the hub nor the
// store. Without onChange a callback that does nothing is used.
std::unique_ptr<Manager> New(std::shared_ptr<Hub> hub, std::shared_ptr<secretstore::Store> secrets,
                             std::string device, base::Logger log, ChangeFunc onChange, Options opts = {});

}  // namespace account
