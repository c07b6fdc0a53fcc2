/*
 * Drives State through a real hub client against a scripted hub server, and judges it by the
 * requests that arrive as well as by the results. The fixture sets one canned reply per route; a
 * test then swaps replies, moves the fake clock and counts requests to tell a cached answer from a
 * fetched one. State and its picture store share that clock, and a bool plays the session.
 * Pictures themselves are not downloaded: the checks stop at ids, paths and the number of
 * registered addresses.
 */
#include "client/streams/streams.h"

#include <gtest/gtest.h>

#include "client/hubclient/hubclient.h"
#include "devhub/hub/hub.h"
#include "tests/support/session.h"

namespace streams {

// Reaches the private previewPath as the friend that State names. It must stay outside the unnamed
// namespace below, or it would be a different class without that access.
class StateProbe {
 public:
  static std::string previewPath(State& s, const std::string& address, base::WallTime now) {
    return s.previewPath(address, now);
  }
};

namespace {

using namespace std::chrono_literals;
using devhub::hub::Reply;

// Stream 1 has two acceptable pictures. Stream 2 has an avatar on a host outside the list and a
// preview on an allowed host but over http, so each is refused for its own reason. The null
// "platforms" has to read as an empty list.
const char* kFeed = R"({"streams":[
  {"channelId":1,"platform":"twitch","name":"A","avatar":"https://static-cdn.jtvnw.net/a.png","url":"https://twitch.tv/a",
   "embed":"/embed/twitch/a","title":"T","category":"L2","viewers":5,"since":"2026-12-15T10:00:00Z",
   "preview":"https://static-cdn.jtvnw.net/p.jpg","project":{"id":3,"name":"P","domain":"p.example"}},
  {"channelId":2,"platform":"kick","name":"B","avatar":"https://evil.example/a.png","url":"https://kick.com/b",
   "embed":"/embed/kick/b","title":"U","category":"","viewers":1,"since":"2026-12-15T10:00:00Z",
   "preview":"http://files.kick.com/p.jpg","project":null}],"platforms":null})";

// A single channel object, used alone as a reply and also pasted into the "channels" arrays of the
// list replies.
const char* kChannel = R"({"id":9,"platform":"twitch","name":"C","avatar":"https://static-cdn.jtvnw.net/c.png",
  "url":"https://twitch.tv/c","project":null,"projectHidden":false,"hidden":false,"hiddenNote":"","live":false,
  "title":"","viewers":0,"createdAt":"2026-12-15T10:00:00Z"})";

class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() {
    hub_.Reply("GET", "/api/v1/streams", Reply::JSON(200, kFeed));
    hub_.Reply("GET", "/api/v1/announcements", Reply::JSON(200, R"({"servers":[],"now":"2026-12-15T10:00:00Z"})"));
    hub_.Reply("POST", "/api/v1/me/channels", Reply::JSON(200, kChannel));
    hub_.Reply("GET", "/api/v1/manage/projects/{id}/channels",
               Reply::JSON(200, std::string(R"({"channels":[)") + kChannel + "]}"));
    hub_.Reply("POST", "/api/v1/manage/projects/{id}/channels/{ch}/hide",
               Reply::JSON(200, std::string(R"({"channels":[)") + kChannel + "]}"));
    // New fills client_, so this has to come before the State that takes it.
    EXPECT_FALSE(hubclient::New(hub_.URL(), "1.0.0", &client_));
    state_ = std::make_unique<State>(
        client_,
        testsupport::TokenWhile(&signedIn_),
        std::make_unique<streampics::Store>(
            std::vector<std::string>{"jtvnw.net", "ytimg.com", "ggpht.com", "googleusercontent.com", "kick.com"},
            "1.0.0", picOptions()),
        &clock_);
  }

  streampics::Options picOptions() {
    streampics::Options o;
    o.clock = &clock_;
    return o;
  }

  // Compares the concrete path, such as ".../projects/3/channels/9/hide", not the pattern a reply
  // was set for.
  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : hub_.Requests())
      if (r.method == method && r.path == path) n++;
    return n;
  }
  // Repeats the formula of previewPath for the present fake time, so it matches only feeds fetched
  // within the same 100 s step.
  std::string tag() {
    int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    return "?t=" + std::to_string(sec / 100);
  }

  devhub::hub::Server hub_;
  std::shared_ptr<hubclient::Client> client_;
  base::FakeClock clock_;
  bool signedIn_ = true;
  // Declared last and therefore destroyed first: the State and its store hold pointers to clock_,
  // and the token function holds one to signedIn_.
  std::unique_ptr<State> state_;
};

// Fetches happen at 0 s and at 20 s, where the age is no longer below the limit, and once more at
// 20 s by force. The read at 5 s adds none.
TEST_F(StreamsTest, FeedCacheAndForce) {
  apitypes::Streams s;
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 1);
  clock_.Advance(5s);
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 1);
  clock_.Advance(15s);  // 20 s after the fetch
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);
  ASSERT_FALSE(state_->Streams(true, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 3);
  ASSERT_TRUE(s.Streams);
  EXPECT_EQ(s.Streams->size(), 2u);
}

TEST_F(StreamsTest, PicturesRewritten) {
  apitypes::Streams s;
  // Taken before the call; the clock is not advanced in between, so both see the same time.
  std::string t = tag();
  ASSERT_FALSE(state_->Streams(false, &s));
  ASSERT_EQ(s.Streams->size(), 2u);
  const apitypes::Stream& a = (*s.Streams)[0];
  EXPECT_EQ(a.Preview, "/streampic/" + streampics::PictureID("https://static-cdn.jtvnw.net/p.jpg") + t);
  EXPECT_EQ(a.Avatar, "/streampic/" + streampics::PictureID("https://static-cdn.jtvnw.net/a.png"));
  const apitypes::Stream& b = (*s.Streams)[1];
  EXPECT_EQ(b.Preview, "");  // http
  EXPECT_EQ(b.Avatar, "");   // not a picture host
  EXPECT_EQ(b.Name, "B");
  EXPECT_EQ(b.URL, "https://kick.com/b");
  EXPECT_EQ(b.Embed, "/embed/kick/b");
  EXPECT_TRUE(s.Platforms.empty());
  // Even if these 10 s cross into the next 100 s step, the preview keeps its old tag, because the
  // cached feed already holds the finished path.
  clock_.Advance(10s);
  apitypes::Streams again;
  ASSERT_FALSE(state_->Streams(false, &again));
  EXPECT_EQ((*again.Streams)[0].Preview, a.Preview);
  // Four addresses were offered and two refused. This is checked before the probe below, which
  // registers a third.
  EXPECT_EQ(state_->pics().stats().sources, 2u);

  // 250 s divided by 100 gives 2, with the remainder dropped.
  EXPECT_EQ(StateProbe::previewPath(*state_, "https://i.ytimg.com/vi/x.jpg", base::WallTime(250s)),
            "/streampic/" + streampics::PictureID("https://i.ytimg.com/vi/x.jpg") + "?t=2");
  // The host is allowed and the scheme is https, so it is the port that gets this address refused.
  EXPECT_EQ(StateProbe::previewPath(*state_, "https://i.ytimg.com:8443/vi/x.jpg", base::WallTime(250s)), "");
}

TEST_F(StreamsTest, FailedRefreshKeepsTheOldFeed) {
  apitypes::Streams s;
  ASSERT_FALSE(state_->Streams(false, &s));
  hub_.Reply("GET", "/api/v1/streams", Reply::Error(503, "unavailable", "later"));
  apitypes::Streams failed;
  // Force is needed here: without it the fresh cache would answer and the 503 would not be seen.
  EXPECT_EQ(state_->Streams(true, &failed).Message(), "unavailable");
  ASSERT_TRUE(failed.Streams);
  EXPECT_EQ(failed.Streams->size(), 2u);
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);
  // The failed refresh happened at 0 s too and did not clear the fetch time, so at 19 s the cache
  // still answers and the count stays at 2.
  clock_.Advance(19s);
  EXPECT_FALSE(state_->Streams(false, &s));  // still within 20 s of the success
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);
}

// With no earlier success there is nothing to fall back on, so the lists must be set but empty
// beside the error.
TEST_F(StreamsTest, UnreachableHubCachesNothing) {
  hub_.Stop();
  apitypes::Streams s;
  EXPECT_EQ(state_->Streams(false, &s).Message(), "network");
  ASSERT_TRUE(s.Streams);
  EXPECT_TRUE(s.Streams->empty());
  apitypes::Announcements a;
  EXPECT_EQ(state_->Announcements(false, &a).Message(), "network");
  ASSERT_TRUE(a.Servers);
  EXPECT_TRUE(a.Servers->empty());
}

// One fetch serves 0 s and 19 s, the second comes at 20 s, and the forced one makes three.
TEST_F(StreamsTest, AnnouncementsCache) {
  apitypes::Announcements a;
  ASSERT_FALSE(state_->Announcements(false, &a));
  clock_.Advance(19s);
  ASSERT_FALSE(state_->Announcements(false, &a));
  EXPECT_EQ(count("GET", "/api/v1/announcements"), 1);
  clock_.Advance(1s);
  ASSERT_FALSE(state_->Announcements(false, &a));
  ASSERT_FALSE(state_->Announcements(true, &a));
  EXPECT_EQ(count("GET", "/api/v1/announcements"), 3);
}

TEST_F(StreamsTest, ChannelChangesMarkTheFeedStale) {
  apitypes::Streams s;
  ASSERT_FALSE(state_->Streams(false, &s));
  // Only 2 s pass in the whole test, so a repeated feed request can come only from the stale mark
  // and not from age.
  clock_.Advance(2s);
  apitypes::Channel c;
  ASSERT_FALSE(state_->AddChannel("https://twitch.tv/c", 0, &c));
  EXPECT_EQ(c.Avatar, "/streampic/" + streampics::PictureID("https://static-cdn.jtvnw.net/c.png"));
  EXPECT_EQ(hub_.Last().body, R"({"url":"https://twitch.tv/c","projectId":0})");
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);

  // A refused change must not cost a new fetch: the count stays at 2.
  hub_.Reply("POST", "/api/v1/me/channels", Reply::Error(409, "channel_taken", "занят"));
  EXPECT_EQ(state_->AddChannel("https://twitch.tv/c", 0, &c).Message(), "channel_taken");
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);

  std::vector<apitypes::Channel> list;
  ASSERT_FALSE(state_->ProjectChannels(3, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Avatar.starts_with("/streampic/"));
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 2);  // reading never marks it stale

  // This is the second successful change, and it brings the third fetch. Its reply is the
  // project's whole list, which replaces the old contents of `list`.
  ASSERT_FALSE(state_->HideProjectChannel(3, 9, true, &list));
  EXPECT_EQ(count("POST", "/api/v1/manage/projects/3/channels/9/hide"), 1);
  ASSERT_FALSE(state_->Streams(false, &s));
  EXPECT_EQ(count("GET", "/api/v1/streams"), 3);
}

// The signed-out error must come from the token function, before anything is sent to the hub.
TEST_F(StreamsTest, SignedOutMakesNoRequest) {
  signedIn_ = false;
  // Drops whatever was recorded during setup, so the zero count below speaks for these calls
  // alone.
  hub_.ClearRequests();
  std::vector<apitypes::ProjectRef> refs;
  EXPECT_EQ(state_->SearchProjects("x", &refs).Message(), "signed_out");
  apitypes::MyChannels mine;
  EXPECT_EQ(state_->MyChannels(&mine).Message(), "signed_out");
  EXPECT_EQ(state_->RemoveChannel(9).Message(), "signed_out");
  apitypes::AdminChannels admin;
  EXPECT_EQ(state_->AdminChannels("", &admin).Message(), "signed_out");
  EXPECT_EQ(hub_.Count(), 0u);
  // The calls failed, yet both results hold lists, because the empty lists are filled in after the
  // error is known.
  ASSERT_TRUE(mine.Channels);
  ASSERT_TRUE(admin.Channels && admin.Platforms);
}

// The first two cases show that a message gives the same text with or without the lead-in. The
// third has no message and so gets no colon. Other codes pass through without their message, and a
// 200 answer that is not JSON counts as "network".
TEST_F(StreamsTest, ErrorShaping) {
  struct {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Error(400, "invalid", "неверные данные: ссылка не похожа на канал"), "invalid: ссылка не похожа на канал"},
      {Reply::Error(400, "invalid", "ссылка не похожа на канал"), "invalid: ссылка не похожа на канал"},
      {Reply::Error(400, "invalid", ""), "invalid"},
      {Reply::Error(409, "channel_limit", "предел"), "channel_limit"},
      {Reply::Error(503, "platform_unavailable", "нет ответа"), "platform_unavailable"},
      {Reply::Text(200, "<html></html>"), "network"},
  };
  for (auto& c : cases) {
    // Replaces the reply of the same route on each pass, so one client and one State serve all
    // cases.
    hub_.Reply("POST", "/api/v1/me/channels", c.reply);
    apitypes::Channel ch;
    EXPECT_EQ(state_->AddChannel("x", 0, &ch).Message(), c.want);
  }
  EXPECT_FALSE(StreamsError({}));
}

TEST_F(StreamsTest, ListsAreNeverNull) {
  hub_.Reply("GET", "/api/v1/projects/search", Reply::JSON(200, R"({"projects":[]})"));
  hub_.Reply("GET", "/api/v1/me/channels",
             Reply::JSON(200, std::string(R"({"channels":[)") + kChannel + R"(],"limit":3})"));
  hub_.Reply("GET", "/api/v1/admin/channels", Reply::JSON(200, R"({"channels":[],"platforms":[]})"));
  // Starts with one entry to prove that the call replaces the vector's contents and does not
  // append to them.
  std::vector<apitypes::ProjectRef> refs{{1, "x", "y"}};
  ASSERT_FALSE(state_->SearchProjects("a b", &refs));
  EXPECT_TRUE(refs.empty());
  // The space in "a b" has to arrive encoded as a plus sign.
  EXPECT_EQ(hub_.Last().query, "q=a+b");
  apitypes::MyChannels mine;
  ASSERT_FALSE(state_->MyChannels(&mine));
  ASSERT_EQ(mine.Channels->size(), 1u);
  EXPECT_TRUE((*mine.Channels)[0].Avatar.starts_with("/streampic/"));
  EXPECT_EQ(mine.Limit, 3);
  // The reply above has no "platforms" key at all, which must read as an empty list.
  EXPECT_TRUE(mine.Platforms.empty());
  apitypes::AdminChannels admin;
  ASSERT_FALSE(state_->AdminChannels("", &admin));
  EXPECT_TRUE(admin.Channels && admin.Platforms);
}

}  // namespace
}  // namespace streams
