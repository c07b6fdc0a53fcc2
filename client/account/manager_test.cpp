/*
 * Runs the account manager against a fake hub, an in-memory vault behind a gate that can hold
 * store calls, and a clock moved by hand. A test sets the hub's answers first, then calls the
 * manager and compares its snapshot, the saved entry, the published snapshots or the log. Sign-in
 * polling runs on the manager's own tasks, so its results are awaited with eventually or
 * driveUntilSettled, not read at once. Races are staged by parking one thread inside the hub or
 * the store while another acts. A base::Error that converts to false means success, hence the many
 * EXPECT_FALSE around calls.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/account/account.h"
#include "client/account/testhub_test.h"
#include "client/secretstore/store.h"
#include "pkg/base/clock.h"
#include "pkg/base/log.h"
#include "tests/support/enumtexts.h"
#include "tests/support/hangguard.h"

namespace account {
namespace {

using namespace account::testing;

const std::string kBotLink = "https://t.me/TavrinBot?start=app_0123456789abcdefghijABCDEFGHIJ_-";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gate sits above the vault: hold and holdDeletes stop calls at the gate, while
    // vault->FailWith makes the store beneath it fail.
    gate = std::make_shared<GateStore>(secretstore::OpenVault("Tavrin Desktop/", vault));
    m = make();
  }

  // Builds another manager over the same hub, store and clock, much like a restart of the program:
  // the saved entry stays, the session in memory does not. It holds a pointer to the clock and
  // calls back into this fixture, so it must not outlive it.
  std::unique_ptr<Manager> make() {
    return New(hub, gate, "pc1 · Linux", base::Logger(sink), [this](const Snapshot& s) { rec(s); }, Options{&clock});
  }

  base::Time now() { return base::Time::FromWall(clock.Now()); }

  // A failed read gives an empty string too, so an empty result alone does not tell a missing
  // entry from a broken store.
  std::string saved() {
    std::string v;
    if (gate->Get(m->key(), &v)) return "";
    return v;
  }

  // Puts the manager into a confirmed session with `token` through an e-mail sign-in.
  void signIn(const std::string& token, int64_t id = 7) {
    // The account is also registered with the hub, so a later Refresh with this token succeeds.
    // Both handlers stay installed after the helper returns, and several tests go on using them
    // for further e-mail sign-ins.
    hub->accounts[token] = makeMe(id, "user" + std::to_string(id));
    hub->onStart = [this](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
      // The number of the start is part of the poll token, so tests can tell one sign-in from the
      // next: the first gets "mail-1", the second "mail-2".
      out->PollToken = "mail-" + std::to_string(hub->starts());
      out->Email = "u@example.org";
      out->ExpiresAt = plus(now(), 600);
      out->ResendAfterSec = 60;
      return base::Error();
    };
    hub->onSubmit = [this, token](const std::string&, const std::string&, apitypes::LoginPoll* out) {
      out->State = "confirmed";
      out->SessionToken = token;
      out->Me = hub->accounts[token];
      return base::Error();
    };
    base::Duration retry;
    ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
    ASSERT_FALSE(m->SubmitEmailCode(base::Context::Background(), "123456"));
    ASSERT_EQ(m->Snapshot().Status, SignInStatus::SignedIn);
  }

  // Starts a Telegram sign-in whose hub answer carries `poll`.
  Target startTelegram(const std::string& poll, base::Time expiresAt, int64_t waitSec = 25) {
    // Captured by copy, because the handler stays on the hub after this helper and its arguments
    // are gone.
    hub->onStart = [=](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
      out->PollToken = poll;
      out->VerifyCode = "4821";
      out->OpenURL = kBotLink;
      out->ExpiresAt = expiresAt;
      out->PollWaitSec = waitSec;
      return base::Error();
    };
    Target t;
    // EXPECT rather than ASSERT, since a fatal assertion can't leave a function that returns a
    // value.
    EXPECT_FALSE(m->StartLogin(base::Context::Background(), "telegram", &t));
    return t;
  }

  // Lets the polling task run, moving the fake clock over its pauses, until
  // the sign-in has an outcome.
  bool driveUntilSettled() {
    return eventually([&] {
      Snapshot s = m->Snapshot();
      if (s.Login.Phase != LoginPhase::Waiting) return true;
      // The clock moves only when a task is parked on it. Three seconds cover both the retry pause
      // of 3 seconds and the poll gap of 2, so one step ends either.
      if (clock.Sleepers() > 0) clock.Advance(3s);
      return false;
    });
  }

  base::FakeClock clock;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<platform::secret::MemoryVault> vault = std::make_shared<platform::secret::MemoryVault>();
  std::shared_ptr<GateStore> gate;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  Recorder rec;
  // Declared last so that it is destroyed first: its destructor waits for tasks that may still use
  // the hub, the store, the clock and the recorder above.
  std::unique_ptr<Manager> m;
};

TEST_F(ManagerTest, KeyNamesTheHubHost) {
  struct Case {
    const char* base;
    const char* key;
  } cases[] = {{"https://hub.example", "session@hub.example"},
               {"http://127.0.0.1:8080", "session@127.0.0.1:8080"},
               {"not an address", "session@not an address"}};
  for (const Case& c : cases) {
    // The key is computed in the constructor, so the new address shows in a new manager and not in
    // m. The scheme is dropped, a port is kept, and an address without a host is used whole.
    hub->base = c.base;
    EXPECT_EQ(make()->key(), c.key);
  }
}

TEST_F(ManagerTest, RestoreWithNothingSaved) {
  m->Restore(base::Context::Background());
  auto all = rec.all();
  // One snapshot comes from Restore and one from the provider list in Refresh. With no token
  // Refresh stops there, so the hub is never asked for the account.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Status, SignInStatus::SignedOut);
  EXPECT_FALSE(all[0].Providers.Telegram);
  EXPECT_TRUE(all[1].Providers.Telegram);
  EXPECT_TRUE(hub->meTokens().empty());
}

// Restores the same saved token against different hub answers. A refusal ends the session and
// deletes the entry, while an unreachable or failing hub must cost the user nothing but a stale
// mark.
TEST_F(ManagerTest, RestoreSequences) {
  struct Case {
    const char* name;
    base::Error meErr;
    SignInStatus status;
    bool stale;
    const char* notice;
    bool keptInStore;
  } cases[] = {
      {"valid", {}, SignInStatus::SignedIn, false, "", true},
      {"unauthorized", apiErr(401, "unauthorized"), SignInStatus::SignedOut, false, "session_ended", false},
      {"banned", apiErr(403, "banned"), SignInStatus::SignedOut, false, "banned", false},
      {"unreachable", base::NewError("connection refused"), SignInStatus::SignedIn, true, "", true},
      {"hub error", apiErr(500, "internal"), SignInStatus::SignedIn, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    // Written through the previous manager's key, which is the same for the next one because the
    // hub address does not change.
    ASSERT_FALSE(gate->Set(m->key(), "saved-token"));
    hub->accounts["saved-token"] = makeMe(3, "ann");
    hub->meErr = c.meErr;
    // With the providers failing too, the failure rows publish exactly twice: the unconfirmed
    // session and the outcome. The valid row publishes three times, as the provider list comes in
    // between.
    if (c.meErr) hub->providersErr = base::NewError("connection refused");
    m = make();
    m->Restore(base::Context::Background());

    auto all = rec.all();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].Status, SignInStatus::SignedIn);
    EXPECT_TRUE(all[0].Stale);
    EXPECT_FALSE(all[0].Me);
    Snapshot s = m->Snapshot();
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Stale, c.stale);
    EXPECT_EQ(s.Notice, c.notice);
    // The account is never saved locally, so a session the hub could not confirm is signed in
    // without one.
    EXPECT_EQ(s.Me.has_value(), !c.meErr);
    EXPECT_EQ(saved() == "saved-token", c.keptInStore);
    // The hub is shared by the rows, so the failure must not leak into the next one; meErr is set
    // anew at the top.
    hub->providersErr = {};
  }
}

// A store that can't be read is treated as signed out, but unlike a missing entry it is logged as
// an error.
TEST_F(ManagerTest, RestoreWhenTheStoreFails) {
  vault->FailWith(base::NewError("служба не отвечает"));
  m->Restore(base::Context::Background());
  EXPECT_EQ(m->Snapshot().Status, SignInStatus::SignedOut);
  EXPECT_NE(sink->Text().find("level=ERROR msg=\"чтение сохранённого входа\""), std::string::npos) << sink->Text();
}

TEST_F(ManagerTest, SignInBeforeRestoreWins) {
  signIn("fresh", 8);
  // The store fails only after the sign-in has saved its token. If Restore looked at the read
  // result before the live token, it would sign the user out here.
  vault->FailWith(base::NewError("служба не отвечает"));
  m->Restore(base::Context::Background());
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  EXPECT_FALSE(s.Stale);
  ASSERT_TRUE(s.Me);
  EXPECT_EQ(s.Me->User.ID, 8);
}

// A start without a session sends no token, so a 401 for it says nothing about the saved session.
// Deleting the entry here would lose a session that Restore has not read yet.
TEST_F(ManagerTest, RefusedStartBeforeRestoreKeepsTheSavedSession) {
  ASSERT_FALSE(gate->Set(m->key(), "saved-token"));
  hub->accounts["saved-token"] = makeMe(3, "ann");
  hub->onStart = [](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted*) {
    return apiErr(401, "unauthorized");
  };
  Target t;
  EXPECT_TRUE(m->StartLogin(base::Context::Background(), "google", &t));
  EXPECT_EQ(saved(), "saved-token");
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::Failed);
  EXPECT_EQ(m->Snapshot().Login.Error, "unauthorized");

  // The kept entry is still good: Restore picks it up and the hub confirms it.
  m->Restore(base::Context::Background());
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  EXPECT_FALSE(s.Stale);
}

// A refusal that arrives late belongs to the token it was sent with. It must not end the session
// that replaced it.
TEST_F(ManagerTest, StaleRefusalLeavesTheNewSession) {
  signIn("old-token", 1);
  hub->accounts["new-token"] = makeMe(2, "second");
  // Signing out and in from inside the callback works because the manager holds no lock while it
  // runs.
  base::Error err = m->Do([&](const std::string& token) {
    EXPECT_EQ(token, "old-token");
    // While this call travels, the user signs out and in again.
    m->Logout(base::Context::Background());
    signIn("new-token", 2);
    return apiErr(401, "unauthorized");
  });
  EXPECT_EQ(Code(err), "unauthorized");
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  EXPECT_EQ(s.Me->User.ID, 2);
  EXPECT_EQ(saved(), "new-token");
  // The next call goes out with the new token, so the refusal of "old-token" left it in place.
  EXPECT_FALSE(m->Do([](const std::string& token) {
    EXPECT_EQ(token, "new-token");
    return base::Error();
  }));
}

TEST_F(ManagerTest, DoWithoutSessionAndWithRefusal) {
  bool called = false;
  base::Error err = m->Do([&](const std::string&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, ErrSignedOut));
  EXPECT_EQ(Code(err), "signed_out");
  EXPECT_FALSE(called);
  // Starts as "x" so that the empty string below proves the callback ran and was given an empty
  // token.
  std::string seen = "x";
  EXPECT_FALSE(m->DoOptional([&](const std::string& t) {
    seen = t;
    return base::Error();
  }));
  EXPECT_EQ(seen, "");

  signIn("tok");
  // DoOptional never ends the session; Do does, with the hub's notice.
  EXPECT_TRUE(m->DoOptional([](const std::string&) { return apiErr(403, "banned"); }));
  EXPECT_EQ(m->Snapshot().Status, SignInStatus::SignedIn);
  // The same 403 that DoOptional just passed through ends the session here. It counts as a refusal
  // because of its code "banned", which also becomes the notice.
  err = m->Do([](const std::string&) { return apiErr(403, "banned"); });
  EXPECT_EQ(Code(err), "banned");
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedOut);
  EXPECT_EQ(s.Notice, "banned");
  EXPECT_EQ(saved(), "");
}

TEST_F(ManagerTest, Logout) {
  // Without a session nothing is sent to the hub and nothing is published.
  m->Logout(base::Context::Background());
  EXPECT_EQ(rec.size(), 0u);
  EXPECT_TRUE(hub->logouts().empty());

  signIn("tok");
  // The hub can't be reached, yet the local session and the saved entry still go. The failure
  // shows up as a warning in the log and not as a notice to the user.
  hub->logoutErr = base::NewError("connection refused");
  m->Logout(base::Context::Background());
  EXPECT_EQ(hub->logouts(), std::vector<std::string>{"tok"});
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedOut);
  EXPECT_EQ(s.Notice, "");
  EXPECT_EQ(saved(), "");
  EXPECT_NE(sink->Text().find("level=WARN msg=\"выход: hub не подтвердил завершение сессии\""), std::string::npos);
}

// Pins the exact text the page receives, field order included, for a manager that has not been
// restored: the status is "unknown", a missing account is null and unset times are written as year
// 1.
TEST_F(ManagerTest, SnapshotJSON) {
  std::string j = jsonx::Encode(m->Snapshot());
  EXPECT_EQ(j,
            "{\"status\":\"unknown\",\"me\":null,\"stale\":false,\"notice\":\"\","
            "\"providers\":{\"telegram\":false,\"google\":false,\"email\":false},"
            "\"login\":{\"phase\":\"\",\"provider\":\"\",\"link\":false,\"verifyCode\":\"\",\"qr\":\"\","
            "\"expiresAt\":\"0001-01-01T00:00:00Z\",\"email\":\"\",\"resendAt\":\"0001-01-01T00:00:00Z\","
            "\"error\":\"\"}}");
}

// Each status and sign-in phase reaches the page as its text and is read back
// from it; a text the page does not know is refused.
TEST(Snapshot, StatusTexts) {
  testsupport::ExpectEnumTexts(&Snapshot::Status, "status",
                               {{SignInStatus::Unknown, "unknown"},
                                {SignInStatus::SignedOut, "signedOut"},
                                {SignInStatus::SignedIn, "signedIn"}},
                               "signed_in");
}

// "confirmed" is a state in the hub's poll answers, not a sign-in phase, so it serves as the text
// that must be refused.
TEST(Snapshot, LoginPhaseTexts) {
  testsupport::ExpectEnumTexts(&Login::Phase, "phase",
                               {{LoginPhase::None, ""},
                                {LoginPhase::Starting, "starting"},
                                {LoginPhase::Waiting, "waiting"},
                                {LoginPhase::Code, "code"},
                                {LoginPhase::Failed, "failed"}},
                               "confirmed");
}

TEST_F(ManagerTest, TelegramStartShowsLinksAndQR) {
  Target t = startTelegram("tg-1", plus(now(), 300));
  EXPECT_EQ(t.URL, kBotLink);
  // The app link is built from the web link: its path becomes the domain parameter and the start
  // value is carried over.
  EXPECT_EQ(t.AppURL, "tg://resolve?domain=TavrinBot&start=app_0123456789abcdefghijABCDEFGHIJ_-");
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Login.Phase, LoginPhase::Waiting);
  EXPECT_EQ(s.Login.Provider, "telegram");
  EXPECT_FALSE(s.Login.Link);
  EXPECT_EQ(s.Login.VerifyCode, "4821");
  EXPECT_TRUE(s.Login.QR.starts_with("data:image/png;base64,"));
  Target lt;
  // The link can be asked for again while the sign-in waits, and the answer equals what the start
  // returned.
  ASSERT_TRUE(m->LoginTarget(&lt));
  EXPECT_EQ(lt, t);
}

TEST_F(ManagerTest, BadLinkFromHubFailsTheStart) {
  hub->onStart = [](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
    out->PollToken = "g-1";
    // The same path is accepted on the hub's own host in the linking test, so it is the foreign
    // host that gets this link refused.
    out->OpenURL = "https://evil.example/auth/google/start?r=0123456789abcdefghijABCDEFGHIJ_-";
    return base::Error();
  };
  Target t;
  EXPECT_TRUE(base::Is(m->StartLogin(base::Context::Background(), "google", &t), ErrBadTarget));
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::Failed);
  EXPECT_EQ(m->Snapshot().Login.Error, "internal");
  // The hub had already opened the sign-in when the link was refused, so it has to be told to
  // cancel it.
  EXPECT_TRUE(hub->waitCancelled("g-1"));
  EXPECT_NE(sink->Text().find("provider=google"), std::string::npos);
}

// Two starts overlap and the later one wins. The first is held inside the hub until the second has
// finished, then comes back with an answer nobody wants.
TEST_F(ManagerTest, OvertakenStartIsCancelledOnTheHub) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstIn = false, releaseFirst = false;
  hub->onStart = [&](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
    int n = hub->starts();
    out->PollToken = "tg-" + std::to_string(n);
    out->VerifyCode = "1";
    out->OpenURL = kBotLink;
    out->ExpiresAt = plus(now(), 300);
    // Only the first start blocks. The second skips the mutex and the wait, so it can complete
    // while the first is parked.
    if (n == 1) {
      std::unique_lock lk(mu);
      firstIn = true;
      cv.notify_all();
      cv.wait(lk, [&] { return releaseFirst; });
    }
    return base::Error();
  };
  base::Error firstErr;
  std::thread first([&] {
    Target t;
    firstErr = m->StartLogin(base::Context::Background(), "telegram", &t);
  });
  {
    std::unique_lock lk(mu);
    // Without this wait the second start could reach the hub first and be the one that blocks.
    cv.wait(lk, [&] { return firstIn; });
  }
  Target t;
  ASSERT_FALSE(m->StartLogin(base::Context::Background(), "telegram", &t));
  {
    std::lock_guard lk(mu);
    releaseFirst = true;
    cv.notify_all();
  }
  first.join();
  // The overtaken caller gets a cancellation instead of a link, and the sign-in it opened is
  // cancelled on the hub while the second one keeps waiting.
  EXPECT_TRUE(base::Is(firstErr, base::ErrCanceled));
  EXPECT_TRUE(hub->waitCancelled("tg-1"));
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::Waiting);
  EXPECT_TRUE(eventually([&] {
    auto p = hub->pollTokens();
    return !p.empty() && p.back() == "tg-2";
  }));
}

TEST_F(ManagerTest, EmailStartCancelsAWaitingTelegramSignInFirst) {
  startTelegram("tg-1", plus(now(), 300));
  Snapshot seenByHub;
  hub->onStart = [&](const std::string&, const apitypes::LoginStart& req, apitypes::LoginStarted* out) {
    // Taken while the request is at the hub, which shows the order: the waiting Telegram sign-in
    // is already gone from the snapshot before the mail is asked for.
    seenByHub = m->Snapshot();
    EXPECT_EQ(req.Provider, "email");
    EXPECT_EQ(req.Email, "u@example.org");
    EXPECT_EQ(req.Lang, "en");
    EXPECT_EQ(req.Device, "pc1 · Linux");
    out->PollToken = "mail-1";
    out->Email = "u@example.org";
    out->ExpiresAt = plus(now(), 600);
    out->ResendAfterSec = 60;
    return base::Error();
  };
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "en", &retry));
  EXPECT_EQ(seenByHub.Login.Phase, LoginPhase::None);
  EXPECT_TRUE(hub->waitCancelled("tg-1"));
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Login.Phase, LoginPhase::Code);
  EXPECT_EQ(s.Login.Email, "u@example.org");
  // The hub gives the resend pause as 60 seconds, and the snapshot carries it as a point in time,
  // counted from the clock's present.
  EXPECT_EQ(s.Login.ResendAt, plus(now(), 60));
  Target t;
  // An e-mail sign-in has no link to open, so there is no target, and the one from the cancelled
  // Telegram sign-in is not handed out.
  EXPECT_FALSE(m->LoginTarget(&t));
}

// Each row queues hub replies and names the outcome. Before the deadline a network failure is
// retried, so the "denied" after it decides; past the deadline the same failure ends the sign-in
// as "network", while a pending answer ends it as "expired".
TEST_F(ManagerTest, PollOutcomes) {
  // A confirmation without a session token is useless when there is no session yet, so it must
  // fail as "internal" instead of signing in with an empty token.
  apitypes::LoginPoll confirmedNoToken = answer("confirmed");
  struct Case {
    const char* name;
    int64_t expiresIn;  // seconds from now; far in the past makes every answer late
    std::vector<PollReply> replies;
    const char* error;  // the failure code, or "" for a session
  } cases[] = {
      {"not found", 300, {{apiErr(404, "login_not_found"), {}}}, "expired"},
      {"failure, then denied", 300, {{base::NewError("timeout"), {}}, {{}, answer("denied")}}, "denied"},
      {"failure past the deadline", -31, {{base::NewError("timeout"), {}}}, "network"},
      {"pending past the deadline", -31, {{{}, answer("pending")}}, "expired"},
      {"zero expiry", 0, {{{}, answer("pending")}}, "expired"},
      {"pending, then confirmed", 300, {{{}, answer("pending")}, {{}, answer("confirmed", "", "tg-token", makeMe(5, "tg"))}}, ""},
      {"denied", 300, {{{}, answer("denied")}}, "denied"},
      {"failed with reason", 300, {{{}, answer("failed", "identity_taken")}}, "identity_taken"},
      {"failed without reason", 300, {{{}, answer("failed")}}, "internal"},
      {"expired", 300, {{{}, answer("expired")}}, "expired"},
      {"unknown state", 300, {{{}, answer("weird")}}, "internal"},
      {"confirmed without token", 300, {{{}, confirmedNoToken}}, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each row, because the row that ends in a session would otherwise hand
    // its token to the starts after it.
    m = make();
    // Queued before the start, since polling may begin as soon as the start returns.
    for (const PollReply& r : c.replies) hub->pushPoll(r);
    // This row needs the zero time itself, which is not the same as zero seconds from now, so its
    // number is not used.
    base::Time exp = std::string(c.name) == "zero expiry" ? base::Time() : plus(now(), c.expiresIn);
    startTelegram("tg", exp);
    ASSERT_TRUE(driveUntilSettled());
    Snapshot s = m->Snapshot();
    if (*c.error) {
      EXPECT_EQ(s.Login.Phase, LoginPhase::Failed);
      EXPECT_EQ(s.Login.Error, c.error);
      // A failed sign-in must not leave a QR code or a verification code on show that no longer
      // works.
      EXPECT_EQ(s.Login.QR, "");
      EXPECT_EQ(s.Login.VerifyCode, "");
    } else {
      EXPECT_EQ(s.Status, SignInStatus::SignedIn);
      EXPECT_EQ(s.Login.Phase, LoginPhase::None);
      EXPECT_EQ(saved(), "tg-token");
    }
  }
}

// The hub suggests how long a poll may wait, and the manager keeps it between 0 and 60 seconds: 25
// passes unchanged, 600 becomes 60 and -5 becomes 0.
TEST_F(ManagerTest, PollWaitIsTheHubsClamped) {
  struct Case {
    int64_t sec;
    base::Duration want;
  } cases[] = {{25, 25s}, {600, 60s}, {-5, 0s}};
  for (const Case& c : cases) {
    m = make();
    hub->pushPoll({{}, answer("denied")});
    startTelegram("tg", plus(now(), 300), c.sec);
    ASSERT_TRUE(driveUntilSettled());
    // The hub collects waits over the rows, so the last one is this row's.
    EXPECT_EQ(hub->pollWaits().back(), c.want) << c.sec;
  }
}

TEST_F(ManagerTest, PendingPollsKeepTheGap) {
  hub->pushPoll({{}, answer("pending")});
  startTelegram("tg", plus(now(), 300));
  // The task must already be asleep before the clock moves; a sleep begun after the step would end
  // later than the numbers below assume.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(hub->pollTokens().size(), 1u);
  // The gap is 2 seconds: at 1999 ms the second poll must not have gone out, and one more
  // millisecond completes the 2000.
  clock.Advance(1999ms);
  EXPECT_EQ(hub->pollTokens().size(), 1u);
  clock.Advance(1ms);
  EXPECT_TRUE(eventually([&] { return hub->pollTokens().size() == 2; }));
}

TEST_F(ManagerTest, CancelEndsThePolling) {
  startTelegram("tg-1", plus(now(), 300));
  // Makes sure a poll has reached the hub, so the cancellation meets a sign-in that is really
  // being polled.
  ASSERT_TRUE(eventually([&] { return hub->pollTokens().size() == 1; }));
  m->CancelLogin();
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::None);
  EXPECT_TRUE(hub->waitCancelled("tg-1"));
}

// A refused resend must not cost the user the code already in the mailbox: the phase, the resend
// time and the poll token of the earlier sign-in stay.
TEST_F(ManagerTest, EmailResendRefusedKeepsThePreviousCode) {
  signIn("unused");  // sets up the e-mail answers
  m->Logout(base::Context::Background());
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  // The helper's sign-in was start 1 and this is start 2, so the token is "mail-2".
  std::string firstPoll = "mail-" + std::to_string(hub->starts());
  Snapshot before = m->Snapshot();

  hub->onStart = [](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted*) {
    return apiErr(429, "mail_rate_limited", 42s);
  };
  base::Error err = m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry);
  EXPECT_EQ(Code(err), "mail_rate_limited");
  // The hub's wait of 42 seconds goes to the caller through retry; the snapshot's resend time does
  // not take it over.
  EXPECT_EQ(retry, 42s);
  Snapshot after = m->Snapshot();
  EXPECT_EQ(after.Login.Phase, LoginPhase::Code);
  EXPECT_EQ(after.Login.ResendAt, before.Login.ResendAt);

  hub->onSubmit = [](const std::string&, const std::string&, apitypes::LoginPoll*) {
    return apiErr(400, "wrong_code");
  };
  EXPECT_EQ(Code(m->SubmitEmailCode(base::Context::Background(), "000000")), "wrong_code");
  EXPECT_EQ(hub->submitted().back(), firstPoll);
  // A wrong code is returned to the caller but does not end the sign-in, so another try is
  // possible.
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::Code);
}

TEST_F(ManagerTest, EmailResendReplacesTheCode) {
  signIn("unused");
  m->Logout(base::Context::Background());
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  std::string firstPoll = "mail-" + std::to_string(hub->starts());
  // One second past the 60-second resend pause.
  clock.Advance(61s);
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  // With a new code sent, the old sign-in is cancelled on the hub, and the code below goes to the
  // newest poll token. The resend time is counted from the moved clock.
  EXPECT_TRUE(hub->waitCancelled(firstPoll));
  EXPECT_EQ(m->Snapshot().Login.ResendAt, plus(now(), 60));
  EXPECT_FALSE(m->SubmitEmailCode(base::Context::Background(), "1"));
  EXPECT_EQ(hub->submitted().back(), "mail-" + std::to_string(hub->starts()));
}

TEST_F(ManagerTest, SubmitEmailCodeCases) {
  // With no e-mail sign-in under way the call fails locally and nothing reaches the hub.
  EXPECT_TRUE(base::Is(m->SubmitEmailCode(base::Context::Background(), "1"), ErrNoEmailLogin));
  EXPECT_EQ(Code(ErrNoEmailLogin), "login_not_found");
  EXPECT_TRUE(hub->submitted().empty());

  signIn("unused");
  m->Logout(base::Context::Background());
  // The hub no longer knows the sign-in.
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  hub->onSubmit = [](const std::string&, const std::string&, apitypes::LoginPoll*) {
    return apiErr(404, "login_not_found");
  };
  base::Error err = m->SubmitEmailCode(base::Context::Background(), "1");
  // The caller gets the hub's code as it is, while the snapshot shows the sign-in as "expired". It
  // is over after that, so the next code is refused without a sign-in to send it to.
  EXPECT_EQ(Code(err), "login_not_found");
  EXPECT_EQ(m->Snapshot().Login.Phase, LoginPhase::Failed);
  EXPECT_EQ(m->Snapshot().Login.Error, "expired");
  EXPECT_TRUE(base::Is(m->SubmitEmailCode(base::Context::Background(), "1"), ErrNoEmailLogin));

  // Answers other than confirmed end the sign-in with their outcome.
  struct Case {
    apitypes::LoginPoll answer;
    const char* error;
  } cases[] = {{answer("denied"), "denied"}, {answer("pending"), "internal"}, {answer("failed", "code_attempts_exceeded"), "code_attempts_exceeded"}};
  for (const Case& c : cases) {
    // A new start for each row, because the previous answer ended its sign-in.
    ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
    hub->onSubmit = [&](const std::string&, const std::string&, apitypes::LoginPoll* out) {
      *out = c.answer;
      return base::Error();
    };
    // The hub did answer, so the call itself succeeds and the outcome is found in the snapshot.
    // "pending" is no verdict on a submitted code and counts as "internal".
    EXPECT_FALSE(m->SubmitEmailCode(base::Context::Background(), "1"));
    EXPECT_EQ(m->Snapshot().Login.Error, c.error);
  }
}

TEST_F(ManagerTest, EmailSignInExpires) {
  signIn("unused");
  m->Logout(base::Context::Background());
  struct Case {
    const char* name;
    bool zero;          // the hub gave no expiry time at all
    int64_t expiresIn;  // seconds from now otherwise
  } cases[] = {{"a second ago", false, -1}, {"not set", true, 0}, {"long ago", false, -400LL * 24 * 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero time and times in the past must all expire the sign-in, including one so old that
    // the remaining time is hugely negative.
    base::Time exp = c.zero ? base::Time() : plus(now(), c.expiresIn);
    hub->onStart = [exp](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
      out->PollToken = "mail-x";
      out->Email = "u@example.org";
      out->ExpiresAt = exp;
      return base::Error();
    };
    base::Duration retry;
    ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
    // The start succeeds and the expiry follows from a task, so it is awaited. The clock is not
    // moved: no time is left to begin with.
    EXPECT_TRUE(eventually([&] { return m->Snapshot().Login.Error == "expired"; }));
  }
}

// The user cancels after the hub has confirmed but before the token is stored. The late session
// must not come alive, neither in memory nor through the saved entry at the next start.
TEST_F(ManagerTest, ConfirmationOvertakenWhileSavingIsTakenBack) {
  signIn("unused");
  // Signing out also settles that the store should be empty, so undoing the late save means
  // deleting the entry, unlike in the next test.
  m->Logout(base::Context::Background());
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  hub->onSubmit = [this](const std::string&, const std::string&, apitypes::LoginPoll* out) {
    out->State = "confirmed";
    out->SessionToken = "late-token";
    out->Me = makeMe(9, "late");
    return base::Error();
  };
  gate->hold();
  std::thread submit([&] { EXPECT_FALSE(m->SubmitEmailCode(base::Context::Background(), "1")); });
  // Waits until the submitting thread is inside the store, so the cancellation falls in the middle
  // of the save.
  ASSERT_TRUE(gate->waitEntered());
  m->CancelLogin();  // the user gives up while the token is being saved
  gate->release();
  submit.join();
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedOut);
  EXPECT_EQ(saved(), "");
  EXPECT_TRUE(base::Is(m->Do([](const std::string&) { return base::Error(); }), ErrSignedOut));
}

// A sign-in overtaken while its token was saved, before Restore read the
// store, puts back the session an earlier run saved (and deletes nothing).
TEST_F(ManagerTest, OvertakenBeforeRestoreKeepsTheEarlierSession) {
  // Neither Restore nor a sign-out has run in this manager, so it must not take the absence of a
  // token for an empty store. The earlier entry has to be put back over "late-token".
  ASSERT_FALSE(gate->Set(m->key(), "saved-token"));
  hub->accounts["saved-token"] = makeMe(3, "ann");
  hub->onStart = [this](const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
    out->PollToken = "mail-1";
    out->Email = "u@example.org";
    out->ExpiresAt = plus(now(), 600);
    return base::Error();
  };
  hub->onSubmit = [](const std::string&, const std::string&, apitypes::LoginPoll* out) {
    out->State = "confirmed";
    out->SessionToken = "late-token";
    out->Me = makeMe(9, "late");
    return base::Error();
  };
  base::Duration retry;
  ASSERT_FALSE(m->StartEmailLogin(base::Context::Background(), "u@example.org", "ru", &retry));
  gate->hold();
  std::thread submit([&] { EXPECT_FALSE(m->SubmitEmailCode(base::Context::Background(), "1")); });
  ASSERT_TRUE(gate->waitEntered());
  m->CancelLogin();
  gate->release();
  submit.join();
  EXPECT_EQ(saved(), "saved-token");
  EXPECT_EQ(sink->Text().find("удаление"), std::string::npos) << sink->Text();
  // The entry is usable and not just present: Restore signs in with it and the hub returns account
  // 3.
  m->Restore(base::Context::Background());
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  ASSERT_TRUE(s.Me);
  EXPECT_EQ(s.Me->User.ID, 3);
}

// A keyring call that hangs (an unlock prompt, a D-Bus time-out) stalls only
// its own caller: while a sign-out's deletion hangs, page calls and a new
// sign-in go on, and once it returns the entry is the new session's.
TEST_F(ManagerTest, SlowStoreCallStallsNoOtherCall) {
  signIn("first", 1);
  gate->holdDeletes();
  std::thread logout([&] { m->Logout(base::Context::Background()); });
  // The sign-out is now stuck in the deletion, past the point where the session was cleared in
  // memory.
  ASSERT_TRUE(gate->waitEntered());
  auto others = std::async(std::launch::async, [&] {
    base::Error page = m->Do([](const std::string&) { return apiErr(401, "unauthorized"); });
    signIn("second", 2);
    return page;
  });
  // Bounded, so a call that does wait for the deletion fails the test instead of hanging it.
  bool returned = others.wait_for(testsupport::kHangGuard) == std::future_status::ready;
  // Released and joined before the assertion: leaving the test with the thread still joinable
  // would terminate the program.
  gate->release();
  logout.join();
  ASSERT_TRUE(returned) << "a call waited for the hanging deletion";
  base::Error page = others.get();
  // Both results are accepted. What matters is that the call came back while the deletion was
  // hanging.
  EXPECT_TRUE(base::Is(page, ErrSignedOut) || hubclient::IsUnauthorized(page)) << page.Message();
  Snapshot s = m->Snapshot();
  EXPECT_EQ(s.Status, SignInStatus::SignedIn);
  ASSERT_TRUE(s.Me);
  EXPECT_EQ(s.Me->User.ID, 2);
  // The deletion finishes after the new sign-in began. Should it remove the new entry, syncStore
  // sees that the store number moved and writes "second" again.
  EXPECT_EQ(saved(), "second");
}

// A sign-in started under a session links a provider to that account. The start carries the
// session token, and the confirmation brings no new token, which is fine here although it fails
// without a session.
TEST_F(ManagerTest, LinkingReadsTheAccountAnew) {
  signIn("tok", 4);
  hub->onStart = [this](const std::string& token, const apitypes::LoginStart&, apitypes::LoginStarted* out) {
    EXPECT_EQ(token, "tok");
    out->PollToken = "link-1";
    out->VerifyCode = "9";
    out->OpenURL = hub->base + "/auth/google/start?r=0123456789abcdefghijABCDEFGHIJ_-";
    out->ExpiresAt = plus(now(), 300);
    return base::Error();
  };
  apitypes::Me linked = makeMe(4, "user4");
  linked.Identities.push_back({"google", "u@gmail.com", {}});
  hub->pushPoll({{}, answer("confirmed")});
  // Changed after the sign-in, so the second identity can appear only if the manager asks the hub
  // for the account again.
  hub->accounts["tok"] = linked;
  Target t;
  ASSERT_FALSE(m->StartLogin(base::Context::Background(), "google", &t));
  EXPECT_EQ(t.URL, "https://hub.example/auth/google/start?r=0123456789abcdefghijABCDEFGHIJ_-");
  // Google has no app link, so just the web address on the hub's own host is filled in.
  EXPECT_EQ(t.AppURL, "");
  EXPECT_TRUE(eventually([&] {
    Snapshot s = m->Snapshot();
    return s.Me && s.Me->Identities.size() == 2 && s.Login.Phase == LoginPhase::None;
  }));
  // Linking keeps the session, so the saved token stays the same.
  EXPECT_EQ(saved(), "tok");
}

TEST_F(ManagerTest, UnlinkRefreshesTheAccount) {
  signIn("tok", 4);
  apitypes::Me fewer = makeMe(4, "user4");
  fewer.Identities.clear();
  // The snapshot still holds the account from the sign-in; the empty list can come only from the
  // refresh after the unlink. That refresh runs inside the call, so no waiting is needed.
  hub->accounts["tok"] = fewer;
  ASSERT_FALSE(m->Unlink(base::Context::Background(), "telegram"));
  EXPECT_TRUE(m->Snapshot().Me->Identities.empty());
}

}  // namespace
}  // namespace account
