// The account's page methods, its change callback and its reaction to the
// hub coming back online.
#include <chrono>

#include "app/records.h"
#include "app/service.h"
#include "client/account/account.h"
#include "client/hubstatus/hubstatus.h"
#include "pkg/apitypes/account.h"
#include "pkg/jsonx/codec.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// A fresh limit for a page call: from the background, so that shutting down
// does not cancel a call under way.
std::pair<base::Context, base::CancelFunc> callLimit(base::Duration d) {
  // The caller has to call the returned function once its call is over. The methods below do so as
  // soon as the account call returns, before they look at its error.
  return base::WithTimeout(base::Context::Background(), d);
}

}  // namespace

// The cache is emptied before the page hears of the change, so a page that asks for files on this
// event is not answered from the earlier account's lists.
void AppService::onAccount(const account::Snapshot& s) {
  manifests.clear();  // a cached file list belongs to the account that fetched it
  emit("account:changed", jsonx::Encode(s));
  kickUpdate();
  // Resuming runs through spawn, apart from this callback, and only for a sign-in whose snapshot
  // is not stale. A stale one waits for the refresh that accountOnHubStatus starts.
  if (s.Status == account::SignInStatus::SignedIn && !s.Stale) spawn([this] { resumeAfterSignIn(); });
}

// Refreshes the account when the hub comes online, but only if there is something to learn: the
// snapshot is stale, or it names none of the three providers. A fresh snapshot with only Google
// set returns early; a fresh one with none set goes on to the refresh.
void AppService::accountOnHubStatus(const hubstatus::Status& s) {
  if (s.State != hubstatus::HubState::Online) return;
  account::Snapshot snap = account->Snapshot();
  if (snap.Status == account::SignInStatus::Unknown) return;
  bool known = snap.Providers.Telegram || snap.Providers.Google || snap.Providers.Email;
  if (!snap.Stale && known) return;
  bool clear = false;
  // Only the caller that turns the flag from false to true starts a refresh; another Online status
  // during it returns here. A failed exchange overwrites `clear`, so it must be a new local at
  // each call.
  if (!refreshing_.compare_exchange_strong(clear, true)) return;
  spawn([this] {
    auto [ctx, done] = callLimit(20s);
    account->Refresh(ctx);
    done();
    // Cleared only after Refresh has returned. Were it left set, no later Online status could
    // start a refresh.
    refreshing_.store(false);
  });
}

account::Snapshot AppService::Account() { return account->Snapshot(); }

// Waits for the refresh, at most as long as the limit allows, and then gives the snapshot as it
// stands. It does not look at refreshing_, so it may run beside a background refresh.
account::Snapshot AppService::RefreshAccount() {
  auto [ctx, done] = callLimit(20s);
  account->Refresh(ctx);
  done();
  return account->Snapshot();
}

base::Error AppService::SignIn(const std::string& provider) {
  if (provider != "telegram" && provider != "google") return base::NewError("unknown_provider");
  auto [ctx, done] = callLimit(20s);
  account::Target t;
  base::Error e = account->StartLogin(ctx, provider, &t);
  done();
  // Tested before the general error: a cancelled start gives the page an empty error, as success
  // does, but opens nothing.
  if (base::Is(e, base::ErrCanceled)) return {};
  if (e) {
    const std::string code = account::Code(e);
    log.Warn("вход не начат", {{"provider", provider}, {"reason", code}});
    return base::NewError(code);
  }
  openTarget(t, false);
  return {};
}

EmailResult AppService::SignInEmail(const std::string& email, const std::string& lang) {
  auto [ctx, done] = callLimit(35s);
  base::Duration retry{};
  base::Error e = account->StartEmailLogin(ctx, email, lang, &retry);
  done();
  if (!e || base::Is(e, base::ErrCanceled)) return {};
  EmailResult r;
  r.Error = account::Code(e);
  log.Warn("вход по почте не начат", {{"reason", r.Error}});
  // Whole seconds, a started one counting as whole.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry).count();
  // Adding 999 before the division rounds up: 1500 ms gives 2499 / 1000 = 2, and 1000 ms stays 1.
  r.RetryAfterSec = ms <= 0 ? 0 : (ms + 999) / 1000;
  return r;
}

EmailResult AppService::SubmitEmailCode(const std::string& code) {
  auto [ctx, done] = callLimit(20s);
  base::Error e = account->SubmitEmailCode(ctx, code);
  done();
  EmailResult r;
  if (e) r.Error = account::Code(e);
  return r;
}

base::Error AppService::OpenSignIn(bool inBrowser) {
  account::Target t;
  if (!account->LoginTarget(&t)) return base::NewError("login_not_found");
  openTarget(t, inBrowser);
  return {};
}

base::Error AppService::CopySignInLink() {
  account::Target t;
  if (!account->LoginTarget(&t)) return base::NewError("login_not_found");
  shell::App* a = app.load();
  // The pointer is loaded once, so the null test and the call see the same shell. SetClipboard
  // gives a true value when it fails.
  if (!a || a->SetClipboard(t.URL)) return base::NewError("copy_failed");
  return {};
}

// The app link is tried first, and only when there is one and Telegram is installed. openURL
// returns an error, so `!openURL` means it opened; if it did not, the web link is opened instead.
void AppService::openTarget(const account::Target& t, bool inBrowser) {
  if (!inBrowser && !t.AppURL.empty() && telegramInstalled() && !openURL(t.AppURL)) return;
  if (base::Error e = openURL(t.URL)) {
    // The link's query holds the one-time key of the sign-in: the log gets
    // only the address before it, also where the error repeats the link.
    const std::string address = t.URL.substr(0, t.URL.find_first_of("?#"));
    std::string text = e.Message();
    for (size_t at; (at = text.find(t.URL)) != std::string::npos;) text.replace(at, t.URL.size(), address);
    log.Err("ссылка входа не открылась", {{"link", address}, {"err", text}});
  }
}

void AppService::CancelSignIn() { account->CancelLogin(); }

void AppService::SignOut() {
  auto [ctx, done] = callLimit(20s);
  account->Logout(ctx);
  done();
}

base::Error AppService::Devices(apitypes::Sessions* out) {
  auto [ctx, done] = callLimit(20s);
  apitypes::Sessions s;
  base::Error e = account->Sessions(ctx, &s);
  done();
  // On failure the page gets only the short code, and *out keeps what it held, since the answer
  // was read into a local.
  if (e) return base::NewError(account::Code(e));
  *out = std::move(s);
  return {};
}

base::Error AppService::RevokeDevice(int64_t id) {
  auto [ctx, done] = callLimit(20s);
  base::Error e = account->RevokeSession(ctx, id);
  done();
  if (e) return base::NewError(account::Code(e));
  return {};
}

base::Error AppService::UnlinkIdentity(const std::string& provider) {
  auto [ctx, done] = callLimit(20s);
  base::Error e = account->Unlink(ctx, provider);
  done();
  if (e) return base::NewError(account::Code(e));
  return {};
}

base::Error AppService::MyProjects(apitypes::Projects* out) {
  auto [ctx, done] = callLimit(20s);
  apitypes::Projects p;
  base::Error e = account->Projects(ctx, &p);
  done();
  if (e) return base::NewError(account::Code(e));
  *out = std::move(p);
  return {};
}

}  // namespace app
