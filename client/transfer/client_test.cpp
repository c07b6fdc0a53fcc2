// The node client's address policy, error answers, user agent and pace meter.
#include <gtest/gtest.h>

#include <atomic>

#include "client/transfer/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/timer.h"
#include "client/transfer/testutil.h"
#include "tests/support/hangguard.h"

namespace transfer {
namespace {

const std::string kHash(64, 'a');

TEST(NodeURL, AddressPolicy) {
  const std::string https = "адрес узла %q: без https можно обращаться только к локальному адресу";
  struct Case {
    std::string address;
    std::string want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"https://node1.example.net", "https://node1.example.net/v1/blobs/" + kHash, true},
      {"https://node1.example.net:8443/", "https://node1.example.net:8443/v1/blobs/" + kHash, true},
      {"https://node1.example.net/store/a/", "https://node1.example.net/store/a/v1/blobs/" + kHash, true},
      {"https://node1.example.net/store/./x/../", "https://node1.example.net/store/v1/blobs/" + kHash, true},
      {"https://node1.example.net//store//", "https://node1.example.net/store/v1/blobs/" + kHash, true},
      {"http://localhost:9000", "http://localhost:9000/v1/blobs/" + kHash, true},
      {"http://127.0.0.1", "http://127.0.0.1/v1/blobs/" + kHash, true},
      {"http://127.10.0.3:81/n", "http://127.10.0.3:81/n/v1/blobs/" + kHash, true},
      {"http://[::1]:8080", "http://[::1]:8080/v1/blobs/" + kHash, true},
      {"http://node1.example.net", base::Sprintf(https, std::string("http://node1.example.net")), false},
      {"http://10.0.0.1:80", base::Sprintf(https, std::string("http://10.0.0.1:80")), false},
      {"http://[::2]", base::Sprintf(https, std::string("http://[::2]")), false},
      {"ftp://node1.example.net", "адрес узла \"ftp://node1.example.net\" не разобран", false},
      {"https://user:pw@node1.example.net", "адрес узла \"https://user:pw@node1.example.net\" не разобран", false},
      {"http://user@127.0.0.1", "адрес узла \"http://user@127.0.0.1\" не разобран", false},
      {"node1.example.net/x", "адрес узла \"node1.example.net/x\" не разобран", false},
      {"https://", "адрес узла \"https://\" не разобран", false},
      {"", "адрес узла \"\" не разобран", false},
  };
  for (const auto& c : cases) {
    std::string got;
    base::Error err = nodeURL(c.address, {"v1", "blobs", kHash}, &got);
    if (c.ok) {
      EXPECT_FALSE(err) << c.address << ": " << err.Message();
      EXPECT_EQ(got, c.want) << c.address;
    } else {
      ASSERT_TRUE(err) << c.address << " gave " << got;
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(NodeError, AnswersAndTexts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string code;
    bool grant;
  } cases[] = {
      {404, "", "узел ответил кодом 404", "", false},
      {500, "not json", "узел ответил кодом 500", "", false},
      {503, R"({"error":"node_disabled","message":"узел выключен"})", "узел ответил 503: узел выключен",
       "node_disabled", false},
      {507, R"({"error":"no_space","extra":1})", "узел ответил кодом 507", "no_space", false},
      {401, R"({"error":"grant_expired","message":"срок вышел"})", "пропуск истёк, нужен новый: срок вышел", "",
       true},
      {200, R"({"error":"grant_invalid","message":"чужой"})", "пропуск истёк, нужен новый: чужой", "", true},
  };
  for (const auto& c : cases) {
    base::Error err = nodeError(c.status, c.body);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(base::Is(err, ErrGrantExpired), c.grant);
    if (!c.grant) {
      const auto* ne = base::As<NodeError>(err);
      ASSERT_NE(ne, nullptr);
      EXPECT_EQ(ne->Status, c.status);
      EXPECT_EQ(ne->Code, c.code);
    }
  }
}

TEST(Client, UserAgentAndBlobNames) {
  EXPECT_EQ(New("0.13.1").UserAgent(), "TavrinDesktop/0.13.1 (linux; amd64)");
  EXPECT_FALSE(checkBlob(kHash, 0));
  EXPECT_EQ(checkBlob(std::string(64, 'A'), 1).Message(),
            "блоб назван неверно: \"" + std::string(64, 'A') + "\", 1 байт");
  EXPECT_TRUE(checkBlob(kHash.substr(1), 1));
  EXPECT_EQ(checkBlob(kHash, -1).Message(), "блоб назван неверно: \"" + kHash + "\", -1 байт");
}

TEST(Watchdog, FiresOnlyWhenNotKeptAlive) {
  std::atomic<int> fired{0};
  {
    // Kept alive every 50 ms, 40 times as often as it needs: only a thread
    // held up for two whole seconds would let it fire.
    watchdog d(std::chrono::seconds(2), [&] { fired++; });
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      d.alive();
    }
    EXPECT_EQ(fired, 0);  // 3 s kept alive
    testsupport::WaitUntil([&] { return fired > 0; });
    EXPECT_EQ(fired, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fired, 1);  // one shot
  }
  // Stopped well before its time (a 20 ms one fired first on a loaded CI
  // machine), it never fires.
  watchdog stopped(std::chrono::milliseconds(500), [&] { fired++; });
  stopped.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(fired, 1);
}

// A request's watchdog is taken back when the request ends, so short
// requests leave no timers behind.
TEST(Watchdog, StoppedWatchdogsLeaveNoTimers) {
  const size_t before = base::PendingTimers();
  for (int i = 0; i < 100000; ++i) {
    watchdog d(std::chrono::seconds(45), [] {});
    d.alive();
    if (i % 2 == 0) d.stop();
  }
  EXPECT_EQ(base::PendingTimers(), before);
}

// The meter driven by a fake clock: the test moves time and checks at each
// step (the meter's own thread checks at the same instants, which changes
// nothing).
class MeterTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::atomic<int> trips{0};
  std::unique_ptr<meter> start(int64_t floor, base::Duration window) {
    return std::make_unique<meter>(Pace{floor, window}, clock, [this] { trips++; });
  }
  void step(meter& m, base::Duration d) {
    clock.Advance(d);
    m.check(clock.Mono());
  }
};

TEST_F(MeterTest, TripsBelowTheFloorOverAWindow) {
  using std::chrono::seconds;
  auto m = start(24576, seconds(20));
  m->add(24576 * 20 - 1);
  step(*m, seconds(19));
  EXPECT_FALSE(m->tripped());
  step(*m, seconds(1));
  EXPECT_TRUE(m->tripped());
  step(*m, seconds(20));
  EXPECT_EQ(trips, 1);
  m->stop();
}

TEST_F(MeterTest, EnoughBytesStartAFreshWindow) {
  using std::chrono::seconds;
  auto m = start(24576, seconds(20));
  m->add(24576 * 20);
  step(*m, seconds(20));
  EXPECT_FALSE(m->tripped());
  // The next window counts from zero again.
  m->add(24576 * 19);
  step(*m, seconds(20));
  EXPECT_TRUE(m->tripped());
}

TEST_F(MeterTest, HeldTimeAndTheTailDoNotCount) {
  using std::chrono::seconds;
  auto m = start(1000, seconds(10));
  m->add(5000);
  step(*m, seconds(5));
  m->hold();  // reading the source
  m->hold();  // nested
  step(*m, seconds(30));
  m->release();
  step(*m, seconds(1));
  m->release();
  EXPECT_FALSE(m->tripped());
  m->beginTail();
  m->beginTail();  // taken once
  step(*m, seconds(60));
  m->endTail();
  EXPECT_FALSE(m->tripped());
  step(*m, seconds(4));  // 5 + 4 s active, 5000 bytes: still inside the window
  EXPECT_FALSE(m->tripped());
  step(*m, seconds(1));  // 10 s active, 5000 < 10000
  EXPECT_TRUE(m->tripped());
}

TEST(Meter, TickIsATenthOfTheWindowAtLeast10ms) {
  using namespace std::chrono;
  EXPECT_EQ(meter::tick(milliseconds(50)), milliseconds(10));
  EXPECT_EQ(meter::tick(seconds(20)), seconds(2));
  EXPECT_EQ(meter::tick(milliseconds(1)), milliseconds(10));
}

}  // namespace
}  // namespace transfer
