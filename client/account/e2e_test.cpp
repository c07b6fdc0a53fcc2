// The account manager through the real hub Client against the loopback fake
// hub: a Telegram sign-in polled to "confirmed", its session restored by a
// new manager on the same secret store, and a refused session dropped.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "client/account/account.h"
#include "client/account/testhub_test.h"
#include "client/hubclient/hubclient.h"
#include "client/secretstore/store.h"
#include "devhub/hub/hub.h"
#include "pkg/apitypes/account.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/timefmt.h"

namespace account {
namespace {

using namespace account::testing;
using devhub::hub::Reply;
using devhub::hub::Request;

// Served both inside the confirmed poll answer and by /me, so a sign-in and a restore must both
// end with user 7 and session 31.
const char kMe[] =
    R"({"user":{"id":7,"name":"ann","createdAt":"2025-03-01T10:00:00Z"},)"
    R"("identities":[{"provider":"telegram","display":"@ann","linkedAt":"2025-03-01T10:00:00Z"}],)"
    R"("roles":{"admin":false,"projects":1},)"
    R"("session":{"id":31,"device":"pc1","appVersion":"0.13.1","ip":"127.0.0.1",)"
    R"("createdAt":"2025-03-01T10:00:00Z","lastSeenAt":"2025-03-01T10:00:00Z","current":true},)"
    R"("identityChangesUntil":"2025-03-01T10:10:00Z"})";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.Reply("GET", "/api/v1/auth/providers", Reply::JSON(200, R"({"telegram":true,"google":false,"email":true})"));
    // The expiry is counted from the fake clock, which the manager reads too, so the 2 s step in
    // the test stays well short of it.
    hub.Handle("POST", "/api/v1/auth/login", [this](const Request&) {
      std::string exp = base::FormatRFC3339(plus(base::Time::FromWall(clock.Now()), 300));
      return Reply::JSON(200, R"({"pollToken":"p1","verifyCode":"4821",)"
                              R"("openUrl":"https://t.me/TavrinBot?start=app_0123456789abcdefghijABCDEFGHIJ_-",)"
                              R"("expiresAt":")" + exp + R"(","pollWaitSec":25})");
    });
    // The first poll is answered "pending" and later ones "confirmed", which takes the manager
    // once round its polling loop. The lock is needed because the polls come from a background
    // task while the test reads the list.
    hub.Handle("POST", "/api/v1/auth/login/poll", [this](const Request& r) {
      std::lock_guard lk(mu);
      pollBodies.push_back(r.body);
      if (pollBodies.size() == 1) return Reply::JSON(200, R"({"state":"pending"})");
      return Reply::JSON(200, std::string(R"({"state":"confirmed","sessionToken":"sess-1","me":)") + kMe + "}");
    });
    hub.Reply("POST", "/api/v1/auth/login/cancel", Reply::JSON(200, "{}"));
    // Accepts only the token handed out by the poll, so a restore confirmed here proves that the
    // saved token was read back and sent.
    hub.Handle("GET", "/api/v1/me", [](const Request& r) {
      if (r.Header("Authorization") != "Bearer sess-1") return Reply::Error(401, "unauthorized", "сессия не найдена");
      return Reply::JSON(200, kMe);
    });
    // Refuses even the token /me accepts, so the session ends at the moment the test chooses: its
    // call through Do.
    hub.Reply("GET", "/api/v1/me/sessions", Reply::Error(401, "unauthorized", "сессия завершена"));
    ASSERT_FALSE(hubclient::New(hub.URL(), "0.13.1", &client));
  }

  // Each manager gets the same client, store, clock and log, so a second one can learn of the
  // session only from the store.
  std::unique_ptr<Manager> make() {
    return New(NewClientHub(client), store, "pc1 · Linux", base::Logger(sink), nullptr, Options{&clock});
  }

  devhub::hub::Server hub;
  std::shared_ptr<hubclient::Client> client;
  base::FakeClock clock;
  std::shared_ptr<platform::secret::MemoryVault> vault = std::make_shared<platform::secret::MemoryVault>();
  std::shared_ptr<secretstore::Store> store = secretstore::OpenVault("Tavrin Desktop/", vault);
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::mutex mu;
  std::vector<std::string> pollBodies;
};

TEST_F(EndToEnd, TelegramSignInRestoreAndRefusal) {
  const base::Context bg = base::Context::Background();
  {
    // Leaving this scope destroys the first manager, which joins its background tasks; the second
    // one then starts with no task of the first still running.
    auto m = make();
    m->Restore(bg);
    ASSERT_EQ(m->Snapshot().Status, SignInStatus::SignedOut);
    EXPECT_TRUE(m->Snapshot().Providers.Telegram);

    Target t;
    ASSERT_FALSE(m->StartLogin(bg, "telegram", &t));
    EXPECT_EQ(t.AppURL, "tg://resolve?domain=TavrinBot&start=app_0123456789abcdefghijABCDEFGHIJ_-");
    // The first poll answers "pending"; the next one comes after the gap.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The step must follow the wait for a sleeper: a clock moved before the poll task sleeps would
    // not wake it, and nothing else moves this clock.
    clock.Advance(2s);
    // The confirmation is handled on the background thread, so the state has to be waited for.
    ASSERT_TRUE(eventually([&] { return m->Snapshot().Status == SignInStatus::SignedIn; }));
    Snapshot s = m->Snapshot();
    EXPECT_FALSE(s.Stale);
    EXPECT_EQ(s.Me->User.ID, 7);
    EXPECT_EQ(s.Login.Phase, LoginPhase::None);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(pollBodies.size(), 2u);
    // The hub's pollWaitSec of 25 lies within the 0..60 clamp and is therefore sent back
    // unchanged.
    EXPECT_EQ(pollBodies[0], R"({"pollToken":"p1","waitSec":25})");
  }
  std::string saved;
  ASSERT_FALSE(store->Get("session@" + hub.URL().substr(7), &saved));
  EXPECT_EQ(saved, "sess-1");

  auto m = make();
  m->Restore(bg);
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  // Not stale means the hub confirmed the token during Restore, not merely that one was found.
  EXPECT_FALSE(s.Stale);
  ASSERT_TRUE(s.Me);
  EXPECT_EQ(s.Me->Session.ID, 31);

  apitypes::Sessions sessions;
  // The 401 comes back to the caller unchanged, while the manager drops the session on the way.
  base::Error err = m->Do([&](const std::string& token) { return client->Sessions(bg, token, &sessions); });
  EXPECT_EQ(Code(err), "unauthorized");
  s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedOut);
  EXPECT_EQ(s.Notice, "session_ended");
  // Checked without waiting: the entry must be gone by the time Do returns, or the next start
  // would restore a refused token.
  EXPECT_TRUE(base::Is(store->Get(m->key(), &saved), secretstore::ErrSecretNotFound));
  // The code is now "signed_out" rather than "unauthorized", since without a session Do returns
  // before calling the function.
  EXPECT_EQ(Code(m->Do([&](const std::string& token) { return client->Sessions(bg, token, &sessions); })),
            "signed_out");
  // Both managers log to this sink, so the check covers the sign-in, the restore and the refusal.
  EXPECT_EQ(sink->Text().find("sess-1"), std::string::npos);
}

}  // namespace
}  // namespace account
