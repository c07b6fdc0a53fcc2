/*
 * Drives an UpdateBox through fakes: the host records its events, the hub answers its questions,
 * the fetcher supplies the download, and a hand-moved clock holds its waits. Rig wires them around
 * a temporary folder holding the executable. A test offers a release, has the box check or install
 * it, waits for the resulting phase, then compares state, events, log and files. Installs and the
 * update loop run in the background, so tests poll for an outcome or wait for an armed timer
 * before moving the clock. Fields shared with that background work are mostly reached under the
 * fakes' mutexes.
 */
#include "client/selfupdate/box.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "client/selfupdate/testutil.h"
#include "client/transfer/transfer.h"
#include "tests/support/enumtexts.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace selfupdate {
namespace {

using namespace std::chrono_literals;
using release::testsign::KeyPair;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testutil::Eventually;
using testutil::FakeFetcher;
using testutil::FakeHub;
using testutil::ReleaseInfo;

// Records what the box tells its host and lets a test steer the answers. The box calls it from
// background threads too, so events are kept under mu while publishBusy and quits are atomics.
class FakeHost : public Host {
 public:
  std::mutex mu;
  std::vector<UpdateState> events;
  std::atomic<bool> publishBusy{false};
  std::atomic<int> quits{0};
  std::string lang = "ru";
  std::vector<std::string> tokens;
  base::Context run = base::Context::Background();
  base::CancelFunc cancel;

  // std::tie stores the new pair over the Background placeholder, so cancel ends exactly the
  // context that RunContext hands to the box.
  FakeHost() { std::tie(run, cancel) = base::WithCancel(base::Context::Background()); }
  ~FakeHost() override { cancel(); }

  void Emit(const std::string& event, const std::string& json) override {
    EXPECT_EQ(event, "update:state");
    UpdateState s;
    // A base::Error tests true when it holds a failure, so EXPECT_FALSE here and ASSERT_FALSE
    // around calls further down both mean "succeeded". The event is decoded back into a state so
    // that tests can compare fields instead of text.
    EXPECT_FALSE(jsonx::DecodeStrict(json, s)) << json;
    std::lock_guard<std::mutex> l(mu);
    events.push_back(s);
  }
  std::string Lang() override {
    std::lock_guard<std::mutex> l(mu);
    return lang;
  }
  bool PublishBusy() override { return publishBusy; }
  void Quit() override { ++quits; }
  // Calls f at once with a fixed token; CheckResults finds the same "tok" at the start of the
  // question the hub received.
  base::Error DoOptional(const std::function<base::Error(const std::string&)>& f) override { return f("tok"); }
  base::Context RunContext() override { return run; }

  // Returns a copy made under the lock, so a test can compare the sequence while the box may still
  // emit.
  std::vector<UpdatePhase> phases() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<UpdatePhase> out;
    for (const UpdateState& s : events) out.push_back(s.phase);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return events.size();
  }
};

// One box with its surroundings. The box holds references and callbacks into the other members, so
// it is declared last and must be destroyed before them.
struct Rig {
  TempDir dir;
  KeyPair key;
  FakeHost host;
  base::FakeClock clock;
  Gate gate;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<FakeFetcher> fetch = std::make_shared<FakeFetcher>();
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::mutex armedMu;
  // armed holds each wait the box reported, in order; jitters holds each maximum it asked the
  // jitter for. The two differ in length when a wait has no random part.
  std::vector<base::Duration> armed, jitters;
  std::unique_ptr<UpdateBox> box;

  // flags stand for the launch arguments, keys = false makes the release keys fail to parse, and
  // tweak may change the options after the defaults are set but before the box is built.
  explicit Rig(LaunchFlags flags = {}, bool keys = true, const std::function<void(BoxOptions&)>& tweak = nullptr) {
    // The content marks the running version: a test reads the file back to see whether it is still
    // "running" or has become the release's bytes.
    WriteFile(dir / "tavrin", "running");
    BoxConfig cfg;
    cfg.version = "1.4.0";
    cfg.exe = dir / "tavrin";
    cfg.os = "linux";
    cfg.arch = "amd64";
    // A gate of its own, because a gate remembers that an update has begun; sharing the process
    // gate would carry that from one test into the next.
    cfg.gate = &gate;
    cfg.keys = [this, keys](std::vector<release::PublicKey>* out) {
      if (!keys) return release::ParsePublicKeys({"bad"}, out);
      *out = {key.Public()};
      return base::Error();
    };
    BoxOptions o;
    o.log = base::Logger(sink, &clock);
    o.clock = &clock;
    // Returning the maximum makes each wait predictable, and recording it shows which period the
    // box started from: 18 min belongs to 3 h, 30 s to 5 min.
    o.jitter = [this](base::Duration max) {
      std::lock_guard<std::mutex> l(armedMu);
      jitters.push_back(max);
      return max;
    };
    o.armed = [this](base::Duration d) {
      std::lock_guard<std::mutex> l(armedMu);
      armed.push_back(d);
    };
    if (tweak) tweak(o);
    box = std::make_unique<UpdateBox>(host, hub, fetch, flags, cfg, o);
  }
  // Cancels first so that work tied to the host's context can end, then destroys the box while the
  // clock, gate and armedMu it uses still exist.
  ~Rig() {
    host.cancel();
    box.reset();
  }
  // A release that the box accepts unchanged: newer than the running 1.4.0 and built for the
  // configured system and processor. Tests spoil one field to get a refusal.
  ReleaseInfo info(std::string version = "1.5.0") {
    ReleaseInfo s;
    s.version = std::move(version);
    s.bytes = std::string(5500, 'n');
    s.os = "linux";
    s.arch = "amd64";
    return s;
  }
  // Signs the release with the rig's key, the one the box was given, and hands the fetcher the
  // same bytes, so that the signed description and the download agree.
  void offer(const ReleaseInfo& s) {
    hub->Set(testutil::ReleaseOf(key, s, {{1, "n1", "http://127.0.0.1:1"}}));
    std::lock_guard<std::mutex> l(fetch->mu);
    fetch->bytes = s.bytes;
  }
  size_t armedCount() {
    std::lock_guard<std::mutex> l(armedMu);
    return armed.size();
  }
  // Needs at least one armed wait, since back() on an empty vector is undefined; call it after
  // waitArmed.
  base::Duration lastArmed() {
    std::lock_guard<std::mutex> l(armedMu);
    return armed.back();
  }
  // Waits until the loop has armed its timer n times and sleeps on it.
  void waitArmed(size_t n) {
    // n counts the waits since the rig was built, not new ones. An ASSERT that fails here leaves
    // only this helper; the calling test goes on.
    ASSERT_TRUE(Eventually([&] { return armedCount() >= n; }));
    // Being armed is not yet sleeping: moving the clock between the two could pass the deadline
    // before the loop waits for it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  // Uses EXPECT because an ASSERT cannot return from a function with a result. The state is read
  // anew after the wait, so after a timeout it is whatever phase the box is in.
  UpdateState waitPhase(UpdatePhase phase) {
    EXPECT_TRUE(Eventually([&] { return box->State().phase == phase; })) << jsonx::TextOf(box->State().phase);
    return box->State();
  }
};

// Without usable keys the box stays Off: the loop returns, a check and an install answer
// "disabled", and neither the hub nor the page hears anything.
TEST(Box, OffWithoutKeys) {
  Rig r({}, false);
  EXPECT_EQ(r.box->State().phase, UpdatePhase::Off);
  EXPECT_NE(r.sink->Text().find("level=ERROR msg=\"обновление: ключи подписи выпусков не разобраны\""),
            std::string::npos);
  r.box->UpdateLoop(r.host.run);  // returns at once
  EXPECT_NE(r.sink->Text().find("обновление выключено: сборка без ключей подписи выпусков или сборка разработки"),
            std::string::npos);
  UpdateState st;
  EXPECT_EQ(r.box->CheckUpdate(&st).Message(), "disabled");
  EXPECT_EQ(st.phase, UpdatePhase::Off);
  EXPECT_EQ(r.box->InstallUpdate().Message(), "disabled");
  r.box->RefreshUpdate();
  EXPECT_EQ(r.hub->Calls(), 0u);
  EXPECT_EQ(r.host.count(), 0u);
}

// The launch arguments become notes in the first state. Dismissing clears both and sends one
// event; the count of 1 also shows that building the box sent none.
TEST(Box, StartState) {
  Rig r(ParseLaunch({"--updated-from=1.3.0", "--update-failed=1.4.1"}));
  UpdateState s = r.box->State();
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_EQ(s.current, "1.4.0");
  EXPECT_EQ(s.updatedFrom, "1.3.0");
  EXPECT_EQ(s.failedVersion, "1.4.1");
  s = r.box->DismissUpdateNote();
  EXPECT_EQ(s.updatedFrom, "");
  EXPECT_EQ(s.failedVersion, "");
  ASSERT_EQ(r.host.count(), 1u);
  EXPECT_EQ(r.host.events[0], s);
  // Every member is always present.
  EXPECT_EQ(jsonx::Encode(UpdateState{}),
            R"({"phase":"off","current":"","version":"","mandatory":false,"draft":false,"notes":"","size":0,"done":0,)"
            R"("error":"","updatedFrom":"","failedVersion":"","checkedAt":0})");
}

// Each phase reaches the page as its text and is read back from it; a phase
// the page does not know is refused.
TEST(Box, PhaseTexts) {
  testsupport::ExpectEnumTexts(&UpdateState::phase, "phase",
                               {{UpdatePhase::Off, "off"},
                                {UpdatePhase::Idle, "idle"},
                                {UpdatePhase::Available, "available"},
                                {UpdatePhase::Downloading, "downloading"},
                                {UpdatePhase::Installing, "installing"},
                                {UpdatePhase::Failed, "failed"}},
                               "paused");
}

// Steps the clock to 1 ms before a deadline, sees no question, then crosses it. The loop runs on
// its own thread, so each advance is preceded by a waitArmed.
TEST(Box, Schedule) {
  Rig r;
  r.hub->Set(std::nullopt);
  std::thread loop([&] { r.box->UpdateLoop(r.host.run); });

  // First check 4 s after the start.
  r.waitArmed(1);
  EXPECT_EQ(r.lastArmed(), 4s);
  r.clock.Advance(4s - 1ms);
  // A real pause gives the loop a chance to ask too early. It can miss such a mistake on a slow
  // machine but cannot fail a correct loop.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.hub->Calls(), 0u);
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 1; }));

  // Then every 3 h plus up to 10 % (the jitter here takes its maximum).
  r.waitArmed(2);
  // 3 h are 180 min and 10 % of that is 18 min.
  EXPECT_EQ(r.lastArmed(), 3h + 18min);
  r.clock.Advance(3h + 18min - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.hub->Calls(), 1u);
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 2; }));

  // A failed check retries after 5 minutes plus up to 10 %.
  r.waitArmed(3);
  // Set after the third wait is armed and before the clock moves, so the third question is the one
  // that gets the error.
  r.hub->Set(std::nullopt, base::NewError("hub down"));
  r.clock.Advance(3h + 18min);
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 3; }));
  r.waitArmed(4);
  // 5 min are 300 s and 10 % of that is 30 s.
  EXPECT_EQ(r.lastArmed(), 5min + 30s);

  // An untrusted answer keeps the normal period.
  ReleaseInfo bad = r.info();
  // The box runs as amd64, so this release is refused although its signature fits. The hub did
  // answer, hence the 3 h period and not the 5 min retry.
  bad.arch = "arm64";
  r.offer(bad);
  r.clock.Advance(5min + 30s);
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 4; }));
  r.waitArmed(5);
  EXPECT_EQ(r.lastArmed(), 3h + 18min);
  {
    std::lock_guard<std::mutex> l(r.armedMu);
    // Four entries for five waits: the first wait of 4 s asks for no jitter. The 30 s belongs to
    // the failed check.
    EXPECT_EQ(r.jitters, (std::vector<base::Duration>{18min, 18min, 30s, 18min}));
  }
  // The loop ends only with its context, so join without this cancel would block forever.
  r.host.cancel();
  loop.join();
}

// A kick asks at once when the last question is at least 30 s old and otherwise waits for the rest
// of that time. Several kicks during a running check count as one.
TEST(Box, KicksKeepThirtySecondsBetweenQuestions) {
  Rig r;
  r.hub->Set(std::nullopt);
  std::thread loop([&] { r.box->UpdateLoop(r.host.run); });
  r.waitArmed(1);
  // Before any question a kick checks at once.
  r.box->KickUpdate();
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 1; }));
  r.waitArmed(2);

  // The question was asked at second 0. A kick at second 10 leaves 20 s to wait; the next one, at
  // second 20, leaves 10 s. Both aim at second 30, so repeated kicks do not push the check back.
  r.clock.Advance(10s);
  r.box->KickUpdate();
  r.waitArmed(3);
  EXPECT_EQ(r.lastArmed(), 20s);
  r.clock.Advance(10s);
  r.box->KickUpdate();
  r.waitArmed(4);
  EXPECT_EQ(r.lastArmed(), 10s);
  r.clock.Advance(10s - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.hub->Calls(), 1u);
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return r.hub->Calls() == 2; }));
  r.waitArmed(5);
  // Once the kicked check is done the loop is back at its normal period, with no shortened wait
  // left over.
  EXPECT_EQ(r.lastArmed(), 3h + 18min);

  // A kick long after the last question checks at once.
  r.clock.Advance(1h);
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, inside = false;
  {
    std::lock_guard<std::mutex> l(r.hub->mu);
    // Holds the question open inside the hub until the test sets open, and reports through inside
    // that it got there. It captures locals by reference, so the loop must be joined before they
    // go.
    r.hub->during = [&] {
      std::unique_lock<std::mutex> g(gateMu);
      inside = true;
      gateCv.notify_all();
      gateCv.wait(g, [&] { return open; });
    };
  }
  r.box->KickUpdate();
  {
    std::unique_lock<std::mutex> g(gateMu);
    ASSERT_TRUE(gateCv.wait_for(g, testsupport::kHangGuard, [&] { return inside; }));
  }
  EXPECT_EQ(r.hub->Calls(), 3u);
  // Kicks while the check runs collapse into one, which then waits for the
  // quiet time after this question.
  for (int i = 0; i < 3; ++i) r.box->KickUpdate();
  {
    std::lock_guard<std::mutex> g(gateMu);
    open = true;
    gateCv.notify_all();
  }
  // Five waits were armed before this check. Its own next wait and the single remembered kick make
  // seven; three separate kicks would arm more.
  r.waitArmed(7);
  EXPECT_EQ(r.lastArmed(), 30s);
  std::this_thread::sleep_for(20ms);
  // Looked at again after a pause, so that a second remembered kick would have had time to arm an
  // eighth wait.
  EXPECT_EQ(r.armedCount(), 7u);
  EXPECT_EQ(r.hub->Calls(), 3u);
  r.host.cancel();
  loop.join();
}

// One box goes through an accepted offer, an unreachable hub, a refused answer and an offer in
// English, each check starting from the state the previous one left.
TEST(Box, CheckResults) {
  Rig r;
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  // The question carries the token, the system, the processor and the running version, in this
  // order.
  EXPECT_EQ(r.hub->asked.back(), "tok linux amd64 1.4.0");
  EXPECT_EQ(st.phase, UpdatePhase::Available);
  EXPECT_EQ(st.version, "1.5.0");
  EXPECT_TRUE(st.mandatory);
  EXPECT_EQ(st.size, 5500);
  EXPECT_EQ(st.notes, "Исправления");
  EXPECT_EQ(st.checkedAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                              r.clock.Now().time_since_epoch()).count());
  EXPECT_NE(r.sink->Text().find("msg=\"обновление: есть новая версия\" version=1.5.0 mandatory=true draft=false"),
            std::string::npos);

  // A hub that cannot be reached leaves the offer shown.
  const int64_t checkedAt = st.checkedAt;
  // Moves the clock so that a checkedAt wrongly renewed by the failed checks would differ from the
  // saved one.
  r.clock.Advance(1min);
  r.hub->Set(std::nullopt, base::NewError("connection refused"));
  EXPECT_EQ(r.box->CheckUpdate(&st).Message(), "network");
  EXPECT_EQ(st.phase, UpdatePhase::Available);
  EXPECT_EQ(st.checkedAt, checkedAt);

  // An untrusted answer clears it.
  ReleaseInfo old = r.info("1.4.0");
  r.offer(old);
  EXPECT_EQ(r.box->CheckUpdate(&st).Message(), "untrusted");
  EXPECT_EQ(st.phase, UpdatePhase::Idle);
  EXPECT_EQ(st.version, "");
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.checkedAt, checkedAt);
  EXPECT_NE(r.sink->Text().find("обновление: ответ hub не прошёл проверку"), std::string::npos);
  EXPECT_EQ(r.box->InstallUpdate().Message(), "no_update");

  // In English, with the English notes.
  r.host.lang = "en";
  r.offer(r.info());
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  EXPECT_EQ(st.notes, "Fixes");
  // Four checks but three events: the one that failed on the network left the shown state as it
  // was and sent nothing.
  EXPECT_EQ(r.host.phases(),
            (std::vector<UpdatePhase>{UpdatePhase::Available, UpdatePhase::Idle, UpdatePhase::Available}));
}

// Follows one install from the offer to the request to quit, and checks the events, the two files
// and the restart data it leaves.
TEST(Box, InstallCycleEventsInOrder) {
  Rig r;
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  // Success means only that the install was accepted; the download and the swap go on in the
  // background, hence the wait for the phase.
  ASSERT_FALSE(r.box->InstallUpdate());
  r.waitPhase(UpdatePhase::Installing);
  // With the file replaced, the box sleeps on the clock before it asks the host to quit. Quits
  // stays 0 until the 900 ms are up.
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  EXPECT_EQ(r.host.quits, 0);
  r.clock.Advance(900ms);
  ASSERT_TRUE(Eventually([&] { return r.host.quits == 1; }));

  // available, downloading (accepted), downloading (fresh offer), the first
  // progress report, the last one (the clock did not move in between), installing.
  std::vector<UpdateState> ev;
  {
    std::lock_guard<std::mutex> l(r.host.mu);
    ev = r.host.events;
  }
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(r.host.phases(),
            (std::vector<UpdatePhase>{UpdatePhase::Available, UpdatePhase::Downloading, UpdatePhase::Downloading,
                                      UpdatePhase::Downloading, UpdatePhase::Downloading, UpdatePhase::Installing}));
  // The release has 5500 bytes: the first report comes at 1000, and the last one must still give
  // the full size although no time has passed.
  EXPECT_EQ(ev[3].done, 1000);
  EXPECT_EQ(ev[4].done, 5500);
  EXPECT_EQ(ev[5].done, 5500);
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), std::string(5500, 'n'));
  EXPECT_EQ(ReadFile(r.dir / "tavrin.old"), "running");
  std::string cur, next;
  // Starts as the opposite of the expected answer, so the true below must come from UpdateRestart.
  bool restart = false;
  r.box->UpdateRestart(&cur, &next, &restart);
  EXPECT_EQ(cur, "1.4.0");
  EXPECT_EQ(next, "1.5.0");
  EXPECT_TRUE(restart);
  EXPECT_NE(r.sink->Text().find("msg=\"обновление: файл приложения заменён, перезапуск\" from=1.4.0 to=1.5.0"),
            std::string::npos);
  // A check now is dropped.
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  EXPECT_EQ(st.phase, UpdatePhase::Installing);
}

TEST(Box, InstallRefusalsAndOneWorker) {
  Rig r;
  EXPECT_EQ(r.box->InstallUpdate().Message(), "no_update");
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  // The refusal happens before any work starts and keeps the offer, so the same install is
  // accepted once the publish is over.
  r.host.publishBusy = true;
  EXPECT_EQ(r.box->InstallUpdate().Message(), "update_busy");
  r.host.publishBusy = false;

  // The download waits; a second install and a check change nothing.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  {
    std::lock_guard<std::mutex> l(r.fetch->mu);
    // Blocks the download until open is set, which keeps the box in Downloading while the test
    // makes its other calls.
    r.fetch->during = [&](const base::Context&) {
      std::unique_lock<std::mutex> g(gateMu);
      gateCv.wait(g, [&] { return open; });
      return base::Error();
    };
  }
  ASSERT_FALSE(r.box->InstallUpdate());
  ASSERT_TRUE(Eventually([&] { return r.fetch->Calls() == 1; }));
  EXPECT_FALSE(r.box->InstallUpdate());
  // With the release withdrawn, a check that really ran would clear the offer; the version still
  // shown proves that it was dropped.
  r.hub->Set(std::nullopt);
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  EXPECT_EQ(st.phase, UpdatePhase::Downloading);
  EXPECT_EQ(st.version, "1.5.0");
  r.offer(r.info());
  {
    std::lock_guard<std::mutex> g(gateMu);
    open = true;
    gateCv.notify_all();
  }
  r.waitPhase(UpdatePhase::Installing);
  // One fetch in total: the second InstallUpdate reported success but started no worker.
  EXPECT_EQ(r.fetch->Calls(), 1);
}

// A publish that begins while the new version downloads keeps the running one.
TEST(Box, PublishStartedDuringTheDownload) {
  Rig r;
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  {
    std::lock_guard<std::mutex> l(r.fetch->mu);
    // The publish begins inside the download, after InstallUpdate has already found the host free,
    // so only a second look before the swap can stop it.
    r.fetch->during = [&](const base::Context&) {
      r.host.publishBusy = true;
      return base::Error();
    };
  }
  ASSERT_FALSE(r.box->InstallUpdate());
  st = r.waitPhase(UpdatePhase::Failed);
  EXPECT_EQ(st.error, "update_busy");
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "tavrin.old"));
  std::string cur, next;
  // Starts as true, so the false below must come from the call.
  bool restart = true;
  r.box->UpdateRestart(&cur, &next, &restart);
  EXPECT_FALSE(restart);
  EXPECT_EQ(r.host.quits, 0);
  // Once the publish is over the offer can be installed.
  r.host.publishBusy = false;
  {
    std::lock_guard<std::mutex> l(r.fetch->mu);
    // Without this the second download would mark the host busy again and fail the same way.
    r.fetch->during = nullptr;
  }
  ASSERT_FALSE(r.box->InstallUpdate());
  r.waitPhase(UpdatePhase::Installing);
}

TEST(Box, InstallFailures) {
  // setup spoils one thing after a successful check, code is the error shown, downloads the number
  // of fetches begun, logged an extra text to find. Two expired grants give two downloads because
  // only one retry is made; the hub and folder cases fail before the first fetch.
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string code;
    int downloads;
    std::string logged = "";
  } cases[] = {
      {"expired grant twice",
       [](Rig& r) { r.fetch->errs = {transfer::ErrGrantExpired, transfer::ErrGrantExpired}; }, "failed", 2},
      {"wrong content", [](Rig& r) { r.fetch->errs = {transfer::ErrHashMismatch}; }, "untrusted", 1},
      {"no node", [](Rig& r) { r.fetch->errs = {transfer::ErrNoNode}; }, "unavailable", 1},
      {"hub gone on the second question",
       [](Rig& r) { r.hub->during = [&r] { r.hub->err = base::NewError("down"); }; }, "failed", 0},
      {"a folder others can write in", [](Rig& r) { ::chmod(r.dir.path().c_str(), 0777); }, "not_writable", 0,
       "папка приложения открыта для записи другим пользователям: "},
      // Another user got there first with the update's lock, which this
      // user can neither use nor remove: refused before the download
      // rather than failing at the lock after it.
      {"a sticky folder where another user made the lock",
       [](Rig& r) {
         ::chmod(r.dir.path().c_str(), 01777);
         const std::string lock = r.dir / "tavrin.lock";
         // The lock must belong to someone else, so another user creates it, which mode 01777 on
         // the folder permits. A failing ASSERT leaves only this setup function.
         ASSERT_EQ(testsupport::RunUnprivileged([&] {
                     const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
                     return fd < 0 ? 1 : 0;
                   }),
                   0);
       },
       "not_writable", 0, "(права 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.offer(r.info());
    UpdateState st;
    ASSERT_FALSE(r.box->CheckUpdate(&st));
    {
      // Takes both mutexes together without risk of deadlock. setup therefore writes the fakes'
      // fields directly and must not lock them again.
      std::scoped_lock l(r.fetch->mu, r.hub->mu);
      c.setup(r);
    }
    ASSERT_FALSE(r.box->InstallUpdate());
    st = r.waitPhase(UpdatePhase::Failed);
    EXPECT_EQ(st.error, c.code);
    EXPECT_EQ(st.version, "1.5.0");  // the offer stays
    EXPECT_EQ(r.fetch->Calls(), c.downloads);
    EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
    EXPECT_NE(r.sink->Text().find("level=ERROR msg=\"обновление не удалось\""), std::string::npos);
    // A download is logged only where one began.
    int told = 0;
    // Adds each comparison as 0 or 1, which counts the matching lines.
    for (const std::string& line : r.sink->Lines()) told += line.find("msg=\"обновление: загрузка\"") != std::string::npos;
    EXPECT_EQ(told, c.downloads) << r.sink->Text();
    if (!c.logged.empty()) {
      EXPECT_NE(r.sink->Text().find(c.logged), std::string::npos) << r.sink->Text();
    }
    ::chmod(r.dir.path().c_str(), 0700);
  }
}

TEST(Box, ExpiredGrantAsksAgainAndSucceeds) {
  Rig r;
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  // One error for the first fetch; the second finds the list used up and delivers the bytes.
  r.fetch->errs = {transfer::ErrGrantExpired};
  ASSERT_FALSE(r.box->InstallUpdate());
  r.waitPhase(UpdatePhase::Installing);
  EXPECT_EQ(r.fetch->Calls(), 2);
  EXPECT_EQ(r.hub->Calls(), 3u);  // the check and one question per attempt
}

TEST(Box, WithdrawnReleaseEndsIdle) {
  Rig r;
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  r.hub->Set(std::nullopt);
  // The install asks the hub again before it downloads. A release withdrawn meanwhile is no
  // failure: the box returns to Idle without an error and without a fetch.
  ASSERT_FALSE(r.box->InstallUpdate());
  st = r.waitPhase(UpdatePhase::Idle);
  EXPECT_EQ(st.version, "");
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(r.fetch->Calls(), 0);
  EXPECT_EQ(r.box->InstallUpdate().Message(), "no_update");
  // After a failure a successful check shows the offer again, without the error.
  r.offer(r.info());
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  r.fetch->errs = {transfer::ErrNoNode};
  ASSERT_FALSE(r.box->InstallUpdate());
  r.waitPhase(UpdatePhase::Failed);
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  EXPECT_EQ(st.phase, UpdatePhase::Available);
  EXPECT_EQ(st.error, "");
}

TEST(Box, InstallationTimesOut) {
  // The fake clock is not moved in this test, so these 200 ms pass in real time.
  Rig r({}, true, [](BoxOptions& o) { o.installLimit = 200ms; });
  r.offer(r.info());
  UpdateState st;
  ASSERT_FALSE(r.box->CheckUpdate(&st));
  // Waits until the install's context ends and returns its error, as a stalled download would; the
  // box must report it as "timeout".
  r.fetch->during = [](const base::Context& ctx) {
    ctx.Wait();
    return ctx.Err();
  };
  ASSERT_FALSE(r.box->InstallUpdate());
  st = r.waitPhase(UpdatePhase::Failed);
  EXPECT_EQ(st.error, "timeout");
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
}

TEST(Box, RefreshChecksInTheBackground) {
  Rig r;
  r.offer(r.info());
  // Returns no result of its own, so the outcome is read from the state.
  r.box->RefreshUpdate();
  r.waitPhase(UpdatePhase::Available);
  EXPECT_EQ(r.hub->Calls(), 1u);
}

}  // namespace
}  // namespace selfupdate
