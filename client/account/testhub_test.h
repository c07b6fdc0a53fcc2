// A scripted account Hub, a change recorder and a store wrapper for the
// account manager's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "tests/support/hangguard.h"

namespace account::testing {

using namespace std::chrono_literals;

// Builds the error a real hub answer would turn into. The message is fixed, so tests should tell
// these errors apart by status and code.
inline base::Error apiErr(int64_t status, const std::string& code, base::Duration retry = {}) {
  return base::MakeError<hubclient::APIError>(status, code, "отказ hub", retry);
}

// An account with a single Telegram identity. The link time is a constant, so two calls with the
// same arguments give the same account.
inline apitypes::Me makeMe(int64_t id, const std::string& name) {
  apitypes::Me me;
  me.User.ID = id;
  me.User.Name = name;
  me.Identities.push_back({"telegram", "@" + name, base::Time::FromUnix(1700000000)});
  return me;
}

// Moves a time by whole seconds, back when sec is negative, and keeps its nanoseconds.
inline base::Time plus(const base::Time& t, int64_t sec) { return base::Time::FromUnix(t.Unix() + sec, t.Nanos()); }

// Waits (in real time, at most the hang guard) until pred holds.
inline bool eventually(const std::function<bool()>& pred) {
  return testsupport::WaitUntil(pred, testsupport::kHangGuard, 1ms);
}

// Builds a poll answer; a plain state needs just the first argument, and without an account Me
// stays unset.
inline apitypes::LoginPoll answer(std::string state, std::string failure = "", std::string token = "",
                                  std::optional<apitypes::Me> me = std::nullopt) {
  apitypes::LoginPoll a;
  a.State = std::move(state);
  a.Failure = std::move(failure);
  a.SessionToken = std::move(token);
  a.Me = std::move(me);
  return a;
}

// One scripted reply to a poll. When err is set, PollLogin returns it and leaves the caller's
// output alone.
struct PollReply {
  base::Error err;
  apitypes::LoginPoll answer;
};

// Stands in for the hub: it records what it is asked and answers from the script. mu_ guards the
// records and the poll queue. It is private, so a test cannot hold it while changing the public
// fields; these have to be set before another thread makes calls.
class FakeHub : public Hub {
 public:
  std::string base = "https://hub.example";

  // Scripted answers, set by the tests before use.
  base::Error providersErr;
  apitypes::AuthProviders providers{true, true, true};
  // A token that is not in the map gets a 401, as an ended session would.
  std::map<std::string, apitypes::Me> accounts;  // session token -> account
  base::Error meErr;                             // Me fails with this when set
  // While unset, StartLogin fails with 500 "internal".
  std::function<base::Error(const std::string&, const apitypes::LoginStart&, apitypes::LoginStarted*)> onStart;
  // While unset, each submitted code is answered with 400 "wrong_code".
  std::function<base::Error(const std::string&, const std::string&, apitypes::LoginPoll*)> onSubmit;
  base::Error logoutErr;
  base::Error unlinkErr;

  // Replies are used up in the order pushed, one per poll. A poll that already found the queue
  // empty waits on its context alone and is not woken by this, so push before the poll starts.
  void pushPoll(PollReply r) {
    std::lock_guard lk(mu_);
    polls_.push_back(std::move(r));
  }

  // ---- what the manager asked ----
  std::vector<std::string> meTokens() { return locked(meTokens_); }
  std::vector<std::string> cancelled() { return locked(cancelled_); }
  std::vector<std::string> logouts() { return locked(logouts_); }
  std::vector<std::string> pollTokens() { return locked(pollTokens_); }
  std::vector<base::Duration> pollWaits() { return locked(pollWaits_); }
  std::vector<std::string> submitted() { return locked(submitted_); }
  int starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  // Cancellations may arrive from another thread, so each try looks at a fresh copy of the list.
  bool waitCancelled(const std::string& poll) {
    return eventually([&] {
      auto c = cancelled();
      return std::find(c.begin(), c.end(), poll) != c.end();
    });
  }

  // ---- Hub ----
  std::string BaseURL() override { return base; }
  base::Error CancelLogin(const base::Context&, const std::string& pollToken) override {
    std::lock_guard lk(mu_);
    cancelled_.push_back(pollToken);
    return {};
  }
  base::Error Logout(const base::Context&, const std::string& token) override {
    std::lock_guard lk(mu_);
    logouts_.push_back(token);
    return logoutErr;
  }
  base::Error Me(const base::Context&, const std::string& token, apitypes::Me* out) override {
    std::lock_guard lk(mu_);
    // Recorded before the outcome is known, so refused tokens show up in meTokens as well.
    meTokens_.push_back(token);
    if (meErr) return meErr;
    auto it = accounts.find(token);
    if (it == accounts.end()) return apiErr(401, "unauthorized");
    *out = it->second;
    return {};
  }
  base::Error PollLogin(const base::Context& ctx, const std::string& pollToken, base::Duration wait,
                        apitypes::LoginPoll* out) override {
    std::unique_lock lk(mu_);
    pollTokens_.push_back(pollToken);
    pollWaits_.push_back(wait);
    if (polls_.empty()) {
      // Nothing scripted: hold the poll until the manager gives it up.
      lk.unlock();
      ctx.Wait();
      return ctx.Err();
    }
    PollReply r = polls_.front();
    polls_.pop_front();
    if (!r.err) *out = r.answer;
    return r.err;
  }
  base::Error Projects(const base::Context&, const std::string&, apitypes::Projects* out) override {
    out->TelegramLinked = true;
    return {};
  }
  base::Error Providers(const base::Context&, apitypes::AuthProviders* out) override {
    std::lock_guard lk(mu_);
    if (providersErr) return providersErr;
    *out = providers;
    return {};
  }
  base::Error RevokeSession(const base::Context&, const std::string&, int64_t) override { return {}; }
  base::Error Sessions(const base::Context&, const std::string&, apitypes::Sessions*) override { return {}; }
  base::Error StartLogin(const base::Context&, const std::string& token, const apitypes::LoginStart& req,
                         apitypes::LoginStarted* out) override {
    {
      // The lock ends with this block, so onStart may itself use the hub's queries, such as
      // starts(), without a deadlock.
      std::lock_guard lk(mu_);
      ++starts_;
    }
    return onStart ? onStart(token, req, out) : apiErr(500, "internal");
  }
  base::Error SubmitEmailCode(const base::Context&, const std::string& pollToken, const std::string& code,
                              apitypes::LoginPoll* out) override {
    {
      std::lock_guard lk(mu_);
      // Only the poll token is kept; the code itself goes to onSubmit. The lock is released first,
      // as in StartLogin.
      submitted_.push_back(pollToken);
    }
    return onSubmit ? onSubmit(pollToken, code, out) : apiErr(400, "wrong_code");
  }
  base::Error UnlinkIdentity(const base::Context&, const std::string&, const std::string&) override {
    return unlinkErr;
  }

 private:
  // Copies a list under the lock. The mutex is not recursive, so this must not be called with mu_
  // held.
  template <class T>
  std::vector<T> locked(const std::vector<T>& v) {
    std::lock_guard lk(mu_);
    return v;
  }

  std::mutex mu_;
  std::deque<PollReply> polls_;
  std::vector<std::string> meTokens_, cancelled_, logouts_, pollTokens_, submitted_;
  std::vector<base::Duration> pollWaits_;
  int starts_ = 0;
};

// Keeps every published snapshot.
class Recorder {
 public:
  // The mutex makes a Recorder impossible to copy, so hand it out by reference where a copyable
  // callback is wanted.
  void operator()(const Snapshot& s) {
    std::lock_guard lk(mu_);
    all_.push_back(s);
  }
  std::vector<Snapshot> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  void clear() {
    std::lock_guard lk(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Snapshot> all_;
};

// A store whose calls can be held at a gate, to catch what happens meanwhile.
class GateStore : public secretstore::Store {
 public:
  // The intended order is hold or holdDeletes, start the call on another thread, waitEntered,
  // check what has to be true meanwhile, then release. A thread held here cannot be joined before
  // release.
  explicit GateStore(std::shared_ptr<secretstore::Store> inner) : inner_(std::move(inner)) {}

  base::Error Delete(const std::string& name) override {
    std::unique_lock lk(mu_);
    if (holdDeletes_) {
      entered_ = true;
      cv_.notify_all();
      // The wait gives up mu_, which lets waitEntered and release get in.
      cv_.wait(lk, [&] { return !holdDeletes_; });
    }
    // Unlocked before the real store is called, so a slow store does not block the gate.
    lk.unlock();
    return inner_->Delete(name);
  }
  // Reads are not held, whichever gate is closed.
  base::Error Get(const std::string& name, std::string* value) override { return inner_->Get(name, value); }
  base::Error Set(const std::string& name, const std::string& value) override {
    std::unique_lock lk(mu_);
    if (holdSets_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !holdSets_; });
    }
    lk.unlock();
    return inner_->Set(name, value);
  }

  void hold() {
    std::lock_guard lk(mu_);
    holdSets_ = true;
    // Reset so that waitEntered reports a call held from now on and not an earlier one.
    entered_ = false;
  }
  // False means that no call reached a gate before the hang guard ran out. After release it stays
  // true until the next hold.
  bool waitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::kHangGuard, [&] { return entered_; });
  }
  // As hold, for deletions (a sign-out whose keyring call hangs).
  void holdDeletes() {
    std::lock_guard lk(mu_);
    holdDeletes_ = true;
    entered_ = false;
  }
  void release() {
    std::lock_guard lk(mu_);
    holdSets_ = false;
    holdDeletes_ = false;
    // One condition variable serves held calls and waitEntered alike, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
  }

 private:
  std::shared_ptr<secretstore::Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdSets_ = false, holdDeletes_ = false, entered_ = false;
};

}  // namespace account::testing
