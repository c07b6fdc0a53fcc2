// Usage events: which finished jobs are reported, the tries of one event, and
// a project's statistics.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/console_fixture.h"
#include "client/games/sqlite.h"
#include "client/hubclient/http.h"

namespace {

using app::testing::Fixture;
using devhub::hub::Reply;
using namespace std::chrono_literals;

// Counts the events a service sends and keeps its debug records.
struct Events {
  // Guards sent and debug. The tests read both without it, which holds because by then reportStat
  // has returned on the same thread or its thread has been joined.
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> sent;
  std::vector<std::string> debug;
  std::atomic<int> tries{0};
  // Left empty it reads as success, so reportStat stops after one try. Set it before the sending
  // starts: it is written without the lock.
  base::Error answer;  // what every try gets

  // Both hooks keep a pointer to this object, so it must stay in place while reports run. With the
  // sender replaced, reportStat needs no token and asks nothing of the hub.
  void attach(app::AppService& s) {
    probe(s).statSend() = [this](const base::Context&, int64_t id, apitypes::StatKind kind) {
      // Counted before the send returns, so a thread that sees the new count may still be ahead of
      // the answer. It is atomic because the quitting test polls it while another thread sends.
      tries++;
      std::lock_guard l(mu);
      sent.emplace_back(id, jsonx::TextOf(kind));
      return answer;
    };
    probe(s).hooks().debugLog = [this](const std::string& line) {
      std::lock_guard l(mu);
      debug.push_back(line);
    };
  }
};

// A real database in a temporary directory. Members are destroyed in reverse order, so the
// database closes before its directory goes.
struct Library {
  testsupport::TempDir dir;
  std::unique_ptr<games::DB> db;
  Library() { EXPECT_FALSE(games::OpenDB(dir / "library.db", &db)); }
  int64_t add(int64_t packageID, bool review) {
    int64_t id = 0;
    EXPECT_FALSE(db->tx(base::Context::Background(), [&](games::Tx& t) -> base::Error {
      if (base::Error e = t.Exec("INSERT INTO games (package_id, project_id, project_name, title, kind, dir, review) "
                                 "VALUES (?, 7, 'P', 'T', 'client', ?, ?)",
                                 {packageID, "/lib/x-" + std::to_string(packageID), review}))
        return e;
      // Read inside the transaction that made the row; reportJob later finds the game by this id.
      id = t.LastInsertId();
      return {};
    }));
    return id;
  }
};

games::JobView job(games::JobKind kind, int64_t gameID) {
  games::JobView j;
  j.kind = kind;
  j.gameId = gameID;
  j.packageId = 999;  // the package id comes from the game, not from the job
  return j;
}

TEST(Stats, OnlyInstallsAndUpdatesOfOrdinaryGames) {
  Fixture f(true);
  Events ev;
  ev.attach(*f.svc);
  Library lib;
  probe(f.svc).hooks().reportDB = lib.db.get();
  int64_t game = lib.add(41, false), review = lib.add(42, true);
  // Verify falls out by its kind, the two review jobs by the game's review flag, and 12345 by the
  // failed lookup. None of them reaches the sender.
  probe(f.svc).reportJob(job(games::JobKind::Verify, game));
  probe(f.svc).reportJob(job(games::JobKind::Install, review));
  probe(f.svc).reportJob(job(games::JobKind::Update, review));
  probe(f.svc).reportJob(job(games::JobKind::Install, 12345));  // the game is gone
  EXPECT_EQ(ev.tries, 0);
  probe(f.svc).reportJob(job(games::JobKind::Install, game));
  probe(f.svc).reportJob(job(games::JobKind::Update, game));
  EXPECT_EQ(ev.sent, (std::vector<std::pair<int64_t, std::string>>{{41, "install"}, {41, "update"}}));
  EXPECT_TRUE(ev.debug.empty());
  // Without a library nothing is read or sent.
  probe(f.svc).hooks().reportDB = nullptr;
  // With the hook null, libraryDB() falls back to the service's own library. The count stays at
  // the two tries made above.
  probe(f.svc).reportJob(job(games::JobKind::Install, game));
  EXPECT_EQ(ev.tries, 2);
}

TEST(Stats, NetworkFailuresAreTriedThreeTimes) {
  Fixture f(true);
  Events ev;
  ev.attach(*f.svc);
  // An error without a hub code counts as "network", the one code reportStat tries again.
  ev.answer = base::NewError("соединение не установлено");
  probe(f.svc).hooks().statRetryPause = 1ms;
  probe(f.svc).reportStat(41, apitypes::StatKind::Launch);
  EXPECT_EQ(ev.tries, 3);
  ASSERT_EQ(ev.debug.size(), 1u);
  const std::string& line = ev.debug[0];
  EXPECT_NE(line.find("level=DEBUG"), std::string::npos) << line;
  EXPECT_NE(line.find("событие статистики не отправлено"), std::string::npos) << line;
  // The loop leaves by break on the last try, before its counter moves on, so the record says
  // try=3 and not 4.
  EXPECT_NE(line.find("package=41 kind=launch try=3 err=\"соединение не установлено\""), std::string::npos) << line;
  // Nothing of it reaches the application's log.
  EXPECT_EQ(f.logs->Text().find("событие статистики"), std::string::npos);
}

TEST(Stats, RefusalIsTriedOnce) {
  for (bool realSender : {false, true}) {
    SCOPED_TRACE(realSender);
    Fixture f(true);
    Events ev;
    ev.attach(*f.svc);
    if (realSender) {
      // A null sender makes reportStat build its own from the account and the hub. The debug hook
      // set by attach stays, so the record is still caught here.
      probe(f.svc).statSend() = nullptr;
      f.hub.Reply("POST", "/api/v1/stats/events", Reply::Error(403, "forbidden", "нельзя"));
    } else {
      ev.answer = base::MakeError<hubclient::APIError>(403, "forbidden", "нельзя");
    }
    probe(f.svc).reportStat(41, apitypes::StatKind::Install);
    if (realSender) {
      auto reqs = f.console();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, R"({"packageId":41,"kind":"install"})");
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    } else {
      EXPECT_EQ(ev.tries, 1);
    }
    ASSERT_EQ(ev.debug.size(), 1u);
    // A one-word error is printed bare, while texts with spaces are quoted, as in the other tests.
    EXPECT_NE(ev.debug[0].find("try=1 err=нельзя"), std::string::npos) << ev.debug[0];
  }
}

TEST(Stats, SignedOutSendsNothing) {
  Fixture f(false);
  Events ev;
  // Only the record hook is set, so the real sender runs and fails for want of a session. That
  // code is not "network", hence a single try.
  probe(f.svc).hooks().debugLog = [&](const std::string& line) { ev.debug.push_back(line); };
  probe(f.svc).reportStat(41, apitypes::StatKind::Install);
  EXPECT_TRUE(f.console().empty());
  ASSERT_EQ(ev.debug.size(), 1u);
  EXPECT_NE(ev.debug[0].find("try=1 err=\"вход не выполнен\""), std::string::npos) << ev.debug[0];
}

TEST(Stats, QuittingDuringThePauseLeavesNoRecord) {
  Fixture f(true);
  Events ev;
  ev.attach(*f.svc);
  ev.answer = base::NewError("network");
  auto [run, stop] = base::WithCancel(base::Context::Background());
  // Must be in place before the thread starts: both the time limit of a try and the pause hang on
  // this context.
  probe(f.svc).runCtx() = run;
  std::thread t([&] { probe(f.svc).reportStat(41, apitypes::StatKind::Update); });
  while (ev.tries < 1) std::this_thread::sleep_for(1ms);
  // The try has returned; the 20 s pause begins right after it. Stopping
  // during the try itself would end the sending with a record.
  std::this_thread::sleep_for(500ms);
  auto quit = std::chrono::steady_clock::now();
  stop();
  t.join();
  // The pause is 20 s, so a return within 15 s shows that stop() cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 15s);  // not the whole pause
  EXPECT_EQ(ev.tries, 1);
  EXPECT_TRUE(ev.debug.empty());
}

}  // namespace
