// The hub Client as the account manager's Hub: every operation is the
// Client's endpoint method of the same name.
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"

namespace account {
namespace {

// Holds no state besides the client and adds no lock, although calls can overlap: a poll runs on a
// background thread while the page makes other calls. Arguments and errors pass through unchanged,
// because the manager reads the hub's code, the refusal of a session and the retry delay out of
// the error itself.
class clientHub : public Hub {
 public:
  // The client must not be null: the methods below dereference it unchecked.
  explicit clientHub(std::shared_ptr<hubclient::Client> c) : c_(std::move(c)) {}

  std::string BaseURL() override { return c_->BaseURL(); }
  base::Error CancelLogin(const base::Context& ctx, const std::string& pollToken) override {
    return c_->CancelLogin(ctx, pollToken);
  }
  base::Error Logout(const base::Context& ctx, const std::string& token) override { return c_->Logout(ctx, token); }
  base::Error Me(const base::Context& ctx, const std::string& token, apitypes::Me* out) override {
    return c_->Me(ctx, token, out);
  }
  // May block for about as long as wait, which the manager clamps to 0..60 s; cancelling ctx is
  // how the manager ends a poll it no longer needs.
  base::Error PollLogin(const base::Context& ctx, const std::string& pollToken, base::Duration wait,
                        apitypes::LoginPoll* out) override {
    return c_->PollLogin(ctx, pollToken, wait, out);
  }
  base::Error Projects(const base::Context& ctx, const std::string& token, apitypes::Projects* out) override {
    return c_->Projects(ctx, token, out);
  }
  base::Error Providers(const base::Context& ctx, apitypes::AuthProviders* out) override {
    return c_->Providers(ctx, out);
  }
  base::Error RevokeSession(const base::Context& ctx, const std::string& token, int64_t sessionID) override {
    return c_->RevokeSession(ctx, token, sessionID);
  }
  base::Error Sessions(const base::Context& ctx, const std::string& token, apitypes::Sessions* out) override {
    return c_->Sessions(ctx, token, out);
  }
  // The manager passes an empty token while signed out, which makes this a plain sign-in; with a
  // token it links the provider to that account.
  base::Error StartLogin(const base::Context& ctx, const std::string& token, const apitypes::LoginStart& req,
                         apitypes::LoginStarted* out) override {
    return c_->StartLogin(ctx, token, req, out);
  }
  base::Error SubmitEmailCode(const base::Context& ctx, const std::string& pollToken, const std::string& code,
                              apitypes::LoginPoll* out) override {
    return c_->SubmitEmailCode(ctx, pollToken, code, out);
  }
  base::Error UnlinkIdentity(const base::Context& ctx, const std::string& token,
                             const std::string& provider) override {
    return c_->UnlinkIdentity(ctx, token, provider);
  }

 private:
  // Shared ownership keeps the client alive for as long as a manager's background tasks can still
  // reach it through this adapter.
  std::shared_ptr<hubclient::Client> c_;
};

}  // namespace

std::shared_ptr<Hub> NewClientHub(std::shared_ptr<hubclient::Client> client) {
  return std::make_shared<clientHub>(std::move(client));
}

}  // namespace account
