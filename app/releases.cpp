// Release administration: the hub's list of this application's releases and
// the changes of a release's state. After every change that the hub took,
// the application checks its own update offer again at once.
#include "app/service.h"
#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/releases.h"

namespace app {

base::Error AppService::Releases(apitypes::AppReleases* out) {
  base::Error e = hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->Releases(c, t, o); }, out,
      errorShape::node);
  // Done after a failure too, so the page gets an empty list rather than an absent one.
  if (!out->Releases) out->Releases.emplace();
  return e;
}

// The shared road of the release changes: fn makes the one hub request, hubCall gives it the
// context and the token, and a success is followed by refreshUpdate.
base::Error AppService::releaseAction(
    const std::function<base::Error(const base::Context&, const std::string&, apitypes::AppRelease*)>& fn,
    apitypes::AppRelease* out) {
  // Set from the hub's own answer inside the call, not from what hubCall returns. It stays false
  // when fn was never reached, and then the update offer is not checked again.
  bool done = false;
  base::Error e = hubCall(
      *this, kConsoleLimit,
      [&](const Ctx& c, const Tok& t, apitypes::AppRelease* o) {
        base::Error err = fn(c, t, o);
        // Assigned on each call of fn, so the latest answer counts.
        done = !err;
        return err;
      },
      out, errorShape::node);
  if (done) refreshUpdate();
  return e;
}

base::Error AppService::PublishRelease(int64_t releaseID, apitypes::AppRelease* out) {
  return releaseAction([&](const Ctx& c, const Tok& t, auto* o) { return hub->PublishRelease(c, t, releaseID, o); },
                       out);
}

base::Error AppService::WithdrawRelease(int64_t releaseID, apitypes::AppRelease* out) {
  return releaseAction([&](const Ctx& c, const Tok& t, auto* o) { return hub->WithdrawRelease(c, t, releaseID, o); },
                       out);
}

base::Error AppService::SetReleaseMandatory(int64_t releaseID, bool mandatory, apitypes::AppRelease* out) {
  return releaseAction(
      [&](const Ctx& c, const Tok& t, auto* o) { return hub->SetReleaseMandatory(c, t, releaseID, mandatory, o); },
      out);
}

base::Error AppService::DeleteRelease(int64_t releaseID) {
  // The hub's delete call fills no release, but releaseAction needs a place for one; the lambda
  // ignores it.
  apitypes::AppRelease unused;
  return releaseAction(
      [&](const Ctx& c, const Tok& t, apitypes::AppRelease*) { return hub->DeleteRelease(c, t, releaseID); },
      &unused);
}

}  // namespace app
