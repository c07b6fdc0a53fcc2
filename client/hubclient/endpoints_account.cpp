// Sign-in, account and catalog endpoints.
#include "client/hubclient/calls.h"

namespace hubclient {

using namespace detail;

base::Error Client::Providers(const base::Context& ctx, apitypes::AuthProviders* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/auth/providers", "", none, out);
}

// An empty token picks the sign-in path and sends no Authorization header; a non-empty one goes
// along with the linking request.
base::Error Client::StartLogin(const base::Context& ctx, const std::string& token, const apitypes::LoginStart& req,
                               apitypes::LoginStarted* out) {
  // Without a session this signs in; with one it links a further method.
  std::string path = token.empty() ? "/api/v1/auth/login" : "/api/v1/me/identities";
  // Decides two things: email gets 30 s in place of the default limit, and its answer is checked
  // for other fields.
  bool email = req.Provider == "email";
  return call(*this, ctx, email ? Duration(30s) : kDefaultLimit, "POST", path, token, body(req), out,
              [email](const apitypes::LoginStarted& r) {
                // PollToken is required for each provider, because the later steps
                // SubmitEmailCode, PollLogin and CancelLogin identify the login by it. Email must
                // also return Email; the others must return both OpenURL and VerifyCode.
                if (r.PollToken.empty()) return true;
                if (email) return r.Email.empty();
                return r.OpenURL.empty() || r.VerifyCode.empty();
              });
}

// No session exists yet at this step, so the request goes without a token and pollToken in the
// body ties the code to its login.
base::Error Client::SubmitEmailCode(const base::Context& ctx, const std::string& pollToken, const std::string& code,
                                    apitypes::LoginPoll* out) {
  apitypes::LoginEmailCode req{pollToken, code};
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/auth/login/email", "", body(req), out,
              [](const apitypes::LoginPoll& r) { return r.State.empty(); });
}

base::Error Client::PollLogin(const base::Context& ctx, const std::string& pollToken, Duration wait,
                              apitypes::LoginPoll* out) {
  apitypes::LoginPollRequest req;
  req.PollToken = pollToken;
  // Whole seconds are sent, rounded down: a wait of 1500 ms is sent as 1. The request limit below
  // adds the full wait to the default limit, so a hub that holds the answer for that long does not
  // run into the timeout.
  req.WaitSec = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return call(*this, ctx, wait + kDefaultLimit, "POST", "/api/v1/auth/login/poll", "", body(req), out,
              [](const apitypes::LoginPoll& r) { return r.State.empty(); });
}

base::Error Client::CancelLogin(const base::Context& ctx, const std::string& pollToken) {
  apitypes::LoginCancel req{pollToken};
  return ignore(*this, ctx, kDefaultLimit, "POST", "/api/v1/auth/login/cancel", "", body(req));
}

// The session to end is given by the token alone; there is no request body, and the answer is
// dropped.
base::Error Client::Logout(const base::Context& ctx, const std::string& token) {
  return ignore(*this, ctx, kDefaultLimit, "POST", "/api/v1/auth/logout", token, none);
}

base::Error Client::Me(const base::Context& ctx, const std::string& token, apitypes::Me* out) {
  // A decoded answer without a user ID is refused with ErrNotHub, but *out still receives it, so
  // callers must look at the error first.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/me", token, none, out,
              [](const apitypes::Me& r) { return r.User.ID == 0; });
}

base::Error Client::Sessions(const base::Context& ctx, const std::string& token, apitypes::Sessions* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/me/sessions", token, none, out);
}

base::Error Client::RevokeSession(const base::Context& ctx, const std::string& token, int64_t sessionID) {
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/me/sessions/" + id(sessionID), token, none);
}

base::Error Client::UnlinkIdentity(const base::Context& ctx, const std::string& token, const std::string& provider) {
  // An unknown name is turned down before a request is made, which also keeps it out of the path,
  // where it is joined unescaped. The error has the shape of a hub answer, so ErrorCode gives
  // "unknown_provider" for it.
  if (provider != "email" && provider != "google" && provider != "telegram")
    return base::MakeError<APIError>(400, "unknown_provider", "");
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/me/identities/" + provider, token, none);
}

base::Error Client::Projects(const base::Context& ctx, const std::string& token, apitypes::Projects* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/me/projects", token, none, out);
}

base::Error Client::Catalog(const base::Context& ctx, apitypes::Catalog* out) {
  // The check asks whether the list is there and not how long it is, so an empty catalog is
  // accepted.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/catalog", "", none, out,
              [](const apitypes::Catalog& r) { return !r.Projects; });
}

base::Error Client::CatalogPage(const base::Context& ctx, int64_t projectID, apitypes::CatalogPage* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/catalog/projects/" + id(projectID), "", none, out,
              [](const apitypes::CatalogPage& r) { return r.Project.ID == 0; });
}

base::Error Client::CatalogManifest(const base::Context& ctx, const std::string& token, int64_t versionID,
                                    std::string* out) {
  // The manifest is a compressed body and not a JSON record, so it goes through manifestAt and
  // reaches the caller as inflated text.
  return manifestAt(ctx, "/api/v1/catalog/versions/" + id(versionID) + "/manifest", token, out);
}

base::Error Client::Downloads(const base::Context& ctx, const std::string& token, apitypes::DownloadPlan* out) {
  // A POST without a body; a plan with an empty Grant is refused.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/downloads", token, none, out,
              [](const apitypes::DownloadPlan& r) { return r.Grant.empty(); });
}

}  // namespace hubclient
