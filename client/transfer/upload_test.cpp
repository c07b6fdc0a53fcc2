// Blob uploads against fake nodes on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "client/transfer/testutil.h"
#include "pkg/cas/cas.h"
#include "tests/support/hangguard.h"

namespace transfer {
namespace {

using devhub::node::StatusAct;
using devhub::node::StatusAnswer;
using devhub::node::UploadAct;
using devhub::node::UploadAnswer;
using namespace transfer::testing;

// The members depend on their order of declaration: the node starts inside dir, the client takes
// the clock, and hash and src are made from data. The tests drive the client through upload() and
// then compare three records: what the node received, what it kept, and which pauses the clock
// recorded. An empty clock.sleeps() therefore means that no attempt had to be repeated.
class UploadTest : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingClock clock;
  std::unique_ptr<devhub::node::Server> node = startNode(dir / "node");
  Client client = testClient(&clock);
  // The blob is 300 * 1024 = 307200 bytes. The "impossible offset" case below names 307201, one
  // byte past the end, so a change of this size must change that case too.
  std::string data = randomBytes(300 * 1024);
  std::string hash = cas::HashBytes(data);
  StringSource src{data};
  int64_t size() const { return static_cast<int64_t>(data.size()); }

  // Runs one upload of the fixture's blob without a progress callback. A null sent is accepted, as
  // tests that don't count bytes pass one.
  base::Error upload(int64_t* sent, const Pace& pace = {}) {
    return client.UploadPaced(base::Context::Background(), node->URL(), "g-up", hash, size(), src, nullptr, pace,
                              sent);
  }
  // Asks the node afresh on each call, so a test that looks at several requests together keeps the
  // result in a local first.
  std::vector<devhub::node::Request> puts() { return node->Requests("PUT", "blobs"); }
  std::vector<devhub::node::Request> queries() { return node->Requests("GET", "uploads"); }
};

TEST_F(UploadTest, SendsTheBlobWithTheProtocolHeaders) {
  std::atomic<int64_t> progress{0};
  int64_t sent = -1;
  base::Error err = client.Upload(base::Context::Background(), node->URL(), "g-up", hash, size(), src,
                                  [&](int64_t n) { progress += n; }, &sent);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sent, size());
  // The callback adds up its arguments, so this holds only if each call reports the bytes since
  // the last one; running totals would add up to more than the size.
  EXPECT_EQ(progress, size());
  EXPECT_TRUE(node->UploadComplete(hash));
  EXPECT_EQ(node->UploadData(hash), data);
  ASSERT_EQ(queries().size(), 1u);
  ASSERT_EQ(puts().size(), 1u);
  auto put = puts()[0];
  EXPECT_EQ(put.path, "/v1/blobs/" + hash);
  EXPECT_EQ(put.Header("Authorization"), "Bearer g-up");
  EXPECT_EQ(put.Header("User-Agent"), "TavrinDesktop/1.2.3 (linux; amd64)");
  EXPECT_EQ(put.Header("Upload-Offset"), "0");
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(size()));
  EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
  // An Expect header would have the client wait for an interim answer before it sends the body.
  EXPECT_FALSE(put.Has("Expect"));
  EXPECT_EQ(queries()[0].Header("Authorization"), "Bearer g-up");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(UploadTest, CompleteStatusSendsNothing) {
  node->SetUploadState(hash, data, true);
  // Starting at -1 tells a count of 0 that the client wrote from a variable it never touched.
  int64_t sent = -1;
  ASSERT_FALSE(upload(&sent));
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(puts().empty());
}

TEST_F(UploadTest, OffsetAtTheSizeSendsAnEmptyBody) {
  // The node holds all 307200 bytes but does not call the blob complete. The client must still
  // send a PUT, with offset 307200 and 307200 - 307200 = 0 bytes of body, because that request is
  // what completes the blob.
  node->SetUploadState(hash, data, false);
  int64_t sent = -1;
  ASSERT_FALSE(upload(&sent));
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].Header("Upload-Offset"), std::to_string(size()));
  EXPECT_EQ(puts()[0].Header("Content-Length"), "0");
  EXPECT_TRUE(node->UploadComplete(hash));
}

TEST_F(UploadTest, ResumesFromTheNodesOffsetAfterACut) {
  // A pushed answer is used for one request, after which the node behaves normally again;
  // SetUpload, used further down, keeps its answer for every send. Here the first PUT is cut after
  // 100000 bytes, the next status query names that offset, and the second PUT carries the other
  // 307200 - 100000 = 207200 bytes.
  node->PushUpload(UploadAnswer{.act = UploadAct::Cut, .after = 100000});
  int64_t sent = 0;
  base::Error err = upload(&sent);
  ASSERT_FALSE(err) << err.Message();
  auto p = puts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Header("Upload-Offset"), "0");
  EXPECT_EQ(p[1].Header("Upload-Offset"), "100000");
  EXPECT_EQ(p[1].Header("Content-Length"), std::to_string(size() - 100000));
  EXPECT_EQ(node->UploadData(hash), data);
  EXPECT_TRUE(node->UploadComplete(hash));
  EXPECT_GE(sent, size());  // the first send read more than the node kept
  // Two attempts have one pause between them, and the first pause is one second.
  EXPECT_EQ(clock.sleeps(), (std::vector<base::Duration>{std::chrono::seconds(1)}));
}

TEST_F(UploadTest, UnconfirmedSendsEndAtTheAttemptLimit) {
  // A 202 answer is no error, yet it doesn't confirm the blob either, so the client counts the
  // attempt as failed and starts over.
  node->SetUpload(UploadAnswer{.act = UploadAct::Status, .status = 202});
  int64_t sent = 0;
  base::Error err = upload(&sent);
  EXPECT_EQ(err.Message(), "загрузка не удалась после 6 попыток: узел не подтвердил приём файла");
  EXPECT_EQ(puts().size(), 6u);
  // The count runs over all attempts and isn't reset by a retry: six full sends make 6 * 307200 =
  // 1843200 bytes.
  EXPECT_EQ(sent, 6 * size());
  using std::chrono::seconds;
  // Six attempts leave five pauses, each a second longer than the one before. Nothing is slept
  // after the last attempt.
  EXPECT_EQ(clock.sleeps(), (std::vector<base::Duration>{seconds(1), seconds(2), seconds(3), seconds(4), seconds(5)}));
}

TEST_F(UploadTest, FailedStatusQueriesAreRetried) {
  // Without a status answer the client has no offset to send from, so each of the six attempts
  // ends at its query and no PUT follows. A 404 here is retried, unlike the refusals in the next
  // test.
  node->SetStatus(StatusAnswer{.act = StatusAct::Status, .status = 404});
  base::Error err = upload(nullptr);
  EXPECT_EQ(err.Message(), "загрузка не удалась после 6 попыток: узел ответил кодом 404");
  // The final message wraps the last attempt's error, and callers can still get at the node's
  // status through it.
  const auto* ne = base::As<NodeError>(err);
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Status, 404);
  EXPECT_EQ(queries().size(), 6u);
  EXPECT_TRUE(puts().empty());
}

// Each case pairs the node's answers with a check of the error and the number of PUTs expected: 1
// when the send itself is refused, 0 when the status query already ends the upload. An answer left
// as {} keeps the node's normal behaviour for that request.
TEST_F(UploadTest, FatalAnswersStopAtOnce) {
  struct Case {
    const char* name;
    UploadAnswer put;
    StatusAnswer status;
    std::function<void(const base::Error&)> check;
    size_t puts;
  } cases[] = {
      {"422", UploadAnswer{.act = UploadAct::Status, .status = 422}, {},
       [](const base::Error& e) { EXPECT_EQ(e, ErrBadHash); }, 1},
      {"no_space", UploadAnswer{.act = UploadAct::Status, .status = 507, .code = "no_space", .message = "диск полон"},
       {},
       [](const base::Error& e) {
         const auto* ne = base::As<NodeError>(e);
         ASSERT_NE(ne, nullptr);
         EXPECT_EQ(ne->Code, "no_space");
         EXPECT_EQ(e.Message(), "узел ответил 507: диск полон");
       },
       1},
      {"grant refused on send",
       UploadAnswer{.act = UploadAct::Status, .status = 401, .code = "grant_invalid", .message = "чужой"}, {},
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, ErrGrantExpired));
         EXPECT_EQ(e.Message(), "пропуск истёк, нужен новый: чужой");
       },
       1},
      {"grant refused on status", {},
       StatusAnswer{.act = StatusAct::Status, .status = 403, .code = "grant_expired", .message = "срок вышел"},
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrGrantExpired)); }, 0},
      {"impossible offset", {}, StatusAnswer{.act = StatusAct::Body, .body = R"({"offset":307201})"},
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "узел назвал невозможное смещение загрузки: 307201"); }, 0},
      {"negative offset", {}, StatusAnswer{.act = StatusAct::Body, .body = R"({"offset":-1,"x":2})"},
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "узел назвал невозможное смещение загрузки: -1"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Replacing the fixture's node gives every case an empty request log, and puts() below reads
    // this new node.
    node = startNode(d / "node");
    node->SetUpload(c.put);
    node->SetStatus(c.status);
    // A clock per case shows that this very upload made no pause, which is how a fatal answer
    // differs from one that is retried.
    RecordingClock fresh;
    Client own = testClient(&fresh);
    base::Error err = own.UploadPaced(base::Context::Background(), node->URL(), "g-up", hash, size(), src, nullptr,
                                      Pace{}, nullptr);
    // The checks look inside the error, so an upload that succeeded has to stop the test before
    // they run.
    ASSERT_TRUE(err);
    c.check(err);
    EXPECT_EQ(puts().size(), c.puts);
    EXPECT_TRUE(fresh.sleeps().empty());
  }
}

TEST_F(UploadTest, OtherErrorAnswersAreRetried) {
  // The two queued answers hit different attempts. Attempt 1 can't read its status and sends
  // nothing, attempt 2 gets an offset but its PUT is answered 500, and attempt 3 succeeds: two
  // PUTs and two pauses.
  node->PushUpload(UploadAnswer{.act = UploadAct::Status, .status = 500, .code = "internal"});
  node->PushStatus(StatusAnswer{.act = StatusAct::Body, .body = "not json"});
  ASSERT_FALSE(upload(nullptr));
  EXPECT_EQ(puts().size(), 2u);  // an unreadable status, a send answered 500, then success
  EXPECT_TRUE(node->UploadComplete(hash));
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST_F(UploadTest, StalledSendIsReportedAndRetried) {
  // The first send stops being read after its first piece; the next one goes
  // through. A 3 s cut still catches the stalled send (the node holds it for
  // a minute) and leaves the healthy one room on a loaded machine.
  node->PushUpload(UploadAnswer{.act = UploadAct::Slow, .pause = std::chrono::milliseconds(60000)});
  Client cut = testClient(&clock, std::chrono::seconds(3));
  ASSERT_FALSE(cut.Upload(base::Context::Background(), node->URL(), "g", hash, size(), src, nullptr, nullptr));
  EXPECT_EQ(puts().size(), 2u);
  EXPECT_TRUE(node->UploadComplete(hash));

  // A node that never reads on: every send is cut and reported as stalled.
  node->SetUpload(UploadAnswer{.act = UploadAct::Slow, .pause = std::chrono::milliseconds(60000)});
  RecordingClock fresh;
  Client quick = testClient(&fresh, std::chrono::milliseconds(300));
  // A different blob, so nothing the node kept from the first half of the test can shorten this
  // upload.
  std::string other = randomBytes(200 * 1024, 5);
  StringSource src2(other);
  base::Error err = quick.Upload(base::Context::Background(), node->URL(), "g", cas::HashBytes(other),
                                 static_cast<int64_t>(other.size()), src2, nullptr, nullptr);
  ASSERT_TRUE(base::Is(err, ErrStalled)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with(
      "загрузка не удалась после 6 попыток: передача стояла без движения и оборвана: "))
      << err.Message();
  // The client cuts the stalled transfer itself, and that must not look like a cancellation by the
  // caller.
  EXPECT_FALSE(base::Is(err, base::ErrCanceled));
  node->Release();
}

// The node closes idle connections after 1 s and the test waits 1.5 s between two uploads, so the
// second one finds its earlier connection closed. The client must get past that without spending
// an attempt, since a failed attempt would show up as a recorded pause.
TEST(UploadReuse, ConnectionClosedByTheNodeWhileIdleIsNoFailure) {
  TempDir dir;
  std::unique_ptr<devhub::node::Server> node;
  devhub::node::Config cfg;
  cfg.keepAliveSec = 1;
  ASSERT_FALSE(devhub::node::New(dir / "node", &node, cfg));
  RecordingClock clock;
  Client client = testClient(&clock);
  for (int i = 0; i < 2; ++i) {
    // The seed changes with i, so the second round has a new blob that really has to be sent.
    std::string data = randomBytes(100 * 1024, 20 + i);
    StringSource src(data);
    ASSERT_FALSE(client.Upload(base::Context::Background(), node->URL(), "g", cas::HashBytes(data),
                               static_cast<int64_t>(data.size()), src, nullptr, nullptr));
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the node drops the idle connection
  }
  EXPECT_TRUE(clock.sleeps().empty());  // no attempt failed
}

TEST(UploadSlow, MeterTripsOnASlowNode) {
  TempDir dir;
  // A small receive buffer, so the sender feels the slow reader at once.
  auto node = startNode(dir / "node", 16 * 1024);
  // The pace below asks for 1 MiB/s over 500 ms, which is about 512 KiB per window, while the node
  // reads with pauses of 20 ms. The stall limit of 30 s is far longer than the window, so the
  // meter is what ends the upload. The 256 MiB size keeps the source from running out first.
  node->SetUpload(UploadAnswer{.act = UploadAct::Slow, .pause = std::chrono::milliseconds(20)});
  Client client = testClient(nullptr, std::chrono::seconds(30));
  PatternSource src;
  int64_t sent = 0;
  base::Error err = client.UploadPaced(base::Context::Background(), node->URL(), "g", std::string(64, 'c'),
                                       256ll << 20, src, nullptr, Pace{1 << 20, std::chrono::milliseconds(500)},
                                       &sent);
  ASSERT_TRUE(base::Is(err, ErrNodeSlow)) << err.Message();
  EXPECT_EQ(err.Message(), "узел принимает файл слишком медленно или не отвечает: дольше 500ms меньше 1024 КБ/с");
  EXPECT_LE(node->Requests("PUT", "blobs").size(), 1u);  // the trip is final
  EXPECT_LT(sent, 256ll << 20);
  node->Release();
}

TEST(UploadSlow, SlowSourceDoesNotTripTheMeter) {
  TempDir dir;
  auto node = startNode(dir / "node");
  // At 256 KiB per read this blob takes two reads, so about 4 s pass in the source alone.
  std::string data = randomBytes(512 << 10, 3);
  std::string hash = cas::HashBytes(data);
  // Every read of the source (256 KiB) takes 2 s, twice the window: were
  // reading counted as sending, a window would pass with nothing sent. The
  // floor, 64 KiB/s, is far below what the node takes in on any machine.
  StringSource src(data, std::chrono::milliseconds(2000));
  Client client = testClient(nullptr, std::chrono::seconds(30));
  base::Error err = client.UploadPaced(base::Context::Background(), node->URL(), "g", hash,
                                       static_cast<int64_t>(data.size()), src, nullptr,
                                       Pace{64 << 10, std::chrono::seconds(1)}, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(node->UploadComplete(hash));
}

TEST(UploadSlow, CallerCancellationIsNotReportedAsSlow) {
  TempDir dir;
  auto node = startNode(dir / "node", 16 * 1024);
  node->SetUpload(UploadAnswer{.act = UploadAct::Slow, .pause = std::chrono::milliseconds(20)});
  Client client = testClient(nullptr, std::chrono::seconds(30));
  PatternSource src;
  // The caller's deadline of 300 ms falls well inside the 10 s window, so the context ends the
  // upload before the meter can judge the pace. The error must then name the deadline, although
  // the node is just as slow as in the first test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::Error err = client.UploadPaced(ctx, node->URL(), "g", std::string(64, 'c'), 256ll << 20, src, nullptr,
                                       Pace{1 << 20, std::chrono::seconds(10)}, nullptr);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrNodeSlow));
  node->Release();
}

TEST(UploadSlow, PaceOffWithoutFloorOrWindow) {
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces. Both a floor and a window must be set for the meter to run.
  EXPECT_FALSE((Pace{0, std::chrono::seconds(20)}.on()));
  EXPECT_FALSE((Pace{24576, {}}.on()));
  EXPECT_TRUE((Pace{24576, std::chrono::seconds(20)}.on()));
}

}  // namespace
}  // namespace transfer
