/*
 * Runs a State against a fake hub on a fake clock, with a stub in place of the session and another
 * in place of the browser. The tests set the hub's replies, call the page methods, and then count
 * requests to tell a cached answer from a fetched one. Time moves only when a test advances the
 * clock, so cache ages are exact. Lists accumulate in the State within a test, which makes the
 * order of calls part of what is checked.
 */
#include "client/votesite/votesite.h"

#include <gtest/gtest.h>

#include "client/hubclient/hubclient.h"
#include "devhub/hub/hub.h"
#include "tests/support/session.h"

namespace votesite {
namespace {

using namespace std::chrono_literals;
using devhub::hub::Reply;

// Builds a whole list answer around the given server objects. The text is joined in as it stands,
// so it must be valid JSON; an empty string gives an empty array.
std::string list(const std::string& servers) {
  return R"({"enabled":true,"servers":[)" + servers +
         R"(],"totals":{"servers":1,"votes":3},"updatedAt":"2026-12-15T10:00:00Z","stale":false,"now":"2026-12-15T10:00:00Z"})";
}
// The website goes in without escaping, so it must not contain quotes or backslashes.
std::string server(int64_t id, const std::string& website) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"S","website":")" + website + R"(","votes":3,"inRating":true})";
}

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() {
    // The announces hold server 1 and the ratings server 2, so an ID in a result shows which route
    // it came from.
    hub_.Reply("GET", "/api/v1/site/announces", Reply::JSON(200, list(server(1, "http://one.example/"))));
    hub_.Reply("GET", "/api/v1/site/rating", Reply::JSON(200, list(server(2, "https://two.example/a%20b"))));
    hub_.Reply("POST", "/api/v1/vote",
               Reply::JSON(200, R"({"serverId":1,"votes":4,"nextVoteAt":"2026-12-16T21:00:00Z","character":"Hero"})"));
    hub_.Reply("GET", "/api/v1/vote/state", Reply::JSON(200, R"({"enabled":true,"canVote":true,"nextVoteAt":null})"));
    hub_.Reply("GET", "/api/v1/vote/options",
               Reply::JSON(200, R"({"enabled":true,"servers":[{"id":1,"name":"S","rate":"x5","chronicle":"HF"}]})"));
    // EXPECT is used because the ASSERT macros return from the function, which a constructor
    // doesn't allow.
    EXPECT_FALSE(hubclient::New(hub_.URL(), "1.0.0", &client_));
    state_ = std::make_unique<State>(
        client_,
        testsupport::TokenWhile(&signedIn_),
        [this](const std::string& u) {
          opened_.push_back(u);
          // Read at the time of the call, so a test can make the browser fail after the State is
          // built.
          return browserFails_ ? base::NewError("no browser") : base::Error{};
        },
        base::Logger(sink_, &clock_), &clock_);
  }

  // Counts requests to a path. The default "*" accepts any query, while an empty query would match
  // only requests that have none.
  int count(const std::string& path, const std::string& query = "*") {
    int n = 0;
    for (const auto& r : hub_.Requests())
      if (r.path == path && (query == "*" || r.query == query)) n++;
    return n;
  }

  devhub::hub::Server hub_;
  std::shared_ptr<hubclient::Client> client_;
  base::FakeClock clock_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  // The token stub holds this flag's address, so flipping it signs the user out in the middle of a
  // test.
  bool signedIn_ = true;
  bool browserFails_ = false;
  std::vector<std::string> opened_;
  // Declared last and so destroyed first, while the clock it points to still exists.
  std::unique_ptr<State> state_;
};

TEST_F(SiteTest, RatingPeriods) {
  // The empty string matters most here: inside the State it is the key of the announces, so it has
  // to be refused before it gets that far.
  for (std::string p : {"year", "", "Day", "all "}) {
    apitypes::SiteList l;
    // Set beforehand to show that a refusal overwrites the caller's list and doesn't just leave it
    // as it was.
    l.Enabled = true;
    EXPECT_EQ(state_->SiteRating(p, false, &l).Message(), "invalid") << p;
    ASSERT_TRUE(l.Servers);
    EXPECT_TRUE(l.Servers->empty());
    EXPECT_FALSE(l.Enabled);
  }
  EXPECT_EQ(hub_.Count(), 0u);
  apitypes::SiteList l;
  ASSERT_FALSE(state_->SiteRating("day", false, &l));
  // "day" was fetched at 0 s. At 29 s it still comes from the cache, while "week" is fetched for
  // the first time, so each has one request.
  clock_.Advance(29s);
  ASSERT_FALSE(state_->SiteRating("day", false, &l));
  ASSERT_FALSE(state_->SiteRating("week", false, &l));
  EXPECT_EQ(count("/api/v1/site/rating", "period=day"), 1);
  EXPECT_EQ(count("/api/v1/site/rating", "period=week"), 1);
  clock_.Advance(1s);  // 30 s after the first "day"
  ASSERT_FALSE(state_->SiteRating("day", false, &l));
  // "week" is only 1 s old here, so its second request comes from force alone.
  ASSERT_FALSE(state_->SiteRating("week", true, &l));
  EXPECT_EQ(count("/api/v1/site/rating", "period=day"), 2);
  EXPECT_EQ(count("/api/v1/site/rating", "period=week"), 2);
  for (std::string p : {"month", "all"}) ASSERT_FALSE(state_->SiteRating(p, false, &l)) << p;
  // l holds the answer for "all", the last period of the loop.
  ASSERT_EQ(l.Servers->size(), 1u);
  EXPECT_EQ((*l.Servers)[0].ID, 2);
}

TEST_F(SiteTest, FailedRefreshKeepsTheOldList) {
  apitypes::SiteList l;
  ASSERT_FALSE(state_->SiteAnnounces(false, &l));
  // From here on the route fails, so any good list must come from the cache.
  hub_.Reply("GET", "/api/v1/site/announces", Reply::Error(503, "site_unavailable", "ещё нет списков"));
  apitypes::SiteList failed;
  EXPECT_EQ(state_->SiteAnnounces(true, &failed).Message(), "site_unavailable");
  ASSERT_TRUE(failed.Servers);
  ASSERT_EQ(failed.Servers->size(), 1u);
  EXPECT_EQ((*failed.Servers)[0].ID, 1);
  // The first load is now 29 s old and still served. The two requests counted are that load and
  // the forced one that failed.
  clock_.Advance(29s);
  EXPECT_FALSE(state_->SiteAnnounces(false, &l));
  EXPECT_EQ(count("/api/v1/site/announces"), 2);
  // Nothing cached and the hub failing: an empty list and the code.
  apitypes::SiteList none;
  // The status is 200 but the body is no JSON, and the page sees that as "network".
  hub_.Reply("GET", "/api/v1/site/rating", Reply::Text(200, "<html>"));
  EXPECT_EQ(state_->SiteRating("day", false, &none).Message(), "network");
  ASSERT_TRUE(none.Servers);
  EXPECT_TRUE(none.Servers->empty());
}

TEST_F(SiteTest, VoteDropsTheLists) {
  apitypes::SiteList l;
  ASSERT_FALSE(state_->SiteAnnounces(false, &l));
  ASSERT_FALSE(state_->SiteRating("day", false, &l));
  apitypes::VoteResult r;
  ASSERT_FALSE(state_->Vote(1, "Hero", 5, &r));
  EXPECT_EQ(r.Votes, 4);
  EXPECT_EQ(hub_.Last().body, R"({"serverId":1,"character":"Hero","stars":5})");
  EXPECT_EQ(hub_.Last().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(state_->OpenServerSite(1).Message(), "not_found");  // its list is gone
  ASSERT_FALSE(state_->SiteAnnounces(false, &l));
  ASSERT_FALSE(state_->SiteRating("day", false, &l));
  // One load before the vote and one after it; the same holds for the rating below.
  EXPECT_EQ(count("/api/v1/site/announces"), 2);
  EXPECT_EQ(count("/api/v1/site/rating"), 2);

  hub_.Reply("POST", "/api/v1/vote", Reply::Error(409, "vote_cooldown", "уже голосовали"));
  EXPECT_EQ(state_->Vote(1, "Hero", 5, &r).Message(), "vote_cooldown");
  ASSERT_FALSE(state_->SiteAnnounces(false, &l));
  EXPECT_EQ(count("/api/v1/site/announces"), 2);  // a failed vote keeps them
}

TEST_F(SiteTest, VoteCalls) {
  apitypes::VoteState s;
  ASSERT_FALSE(state_->VoteState(&s));
  EXPECT_TRUE(s.CanVote);
  ASSERT_FALSE(state_->VoteOptions(12, &s));
  EXPECT_EQ(hub_.Last().query, "server=12");
  ASSERT_EQ(s.Servers.size(), 1u);
  signedIn_ = false;
  // Cleared so that the count below covers the signed-out calls only. Without a token none of the
  // three may reach the hub.
  hub_.ClearRequests();
  apitypes::VoteResult r;
  EXPECT_EQ(state_->VoteState(&s).Message(), "signed_out");
  EXPECT_EQ(state_->VoteOptions(1, &s).Message(), "signed_out");
  EXPECT_EQ(state_->Vote(1, "x", 5, &r).Message(), "signed_out");
  EXPECT_EQ(hub_.Count(), 0u);
  signedIn_ = true;
  hub_.Reply("POST", "/api/v1/vote", Reply::Error(400, "bad_nick", "неверные данные: ник"));
  EXPECT_EQ(state_->Vote(1, "x", 5, &r).Message(), "bad_nick");  // no detail on vote codes
}

TEST_F(SiteTest, OpenServerSite) {
  EXPECT_EQ(state_->OpenServerSite(1).Message(), "not_found");  // nothing loaded yet
  // Each case puts the website into the announces and opens it from there. A refused address gives
  // the same "not_found" as an unknown server, and the browser must not be called.
  struct {
    std::string website;
    std::string want;   // the error, "" when it opens
    std::string opens;  // the address handed to the browser
  } cases[] = {
      {"http://one.example/", "", "http://one.example/"},
      {"https://two.example/a%20b", "", "https://two.example/a%20b"},
      {"ftp://one.example/", "not_found", ""},
      {"https://user@one.example/", "not_found", ""},
      {"https:///nohost", "not_found", ""},
      {"javascript:alert(1)", "not_found", ""},
      {"", "not_found", ""},
  };
  for (const auto& c : cases) {
    hub_.Reply("GET", "/api/v1/site/announces", Reply::JSON(200, list(server(5, c.website))));
    apitypes::SiteList l;
    // Forced, because the clock stands still and the list of the previous case would be served
    // instead.
    ASSERT_FALSE(state_->SiteAnnounces(true, &l));
    opened_.clear();
    EXPECT_EQ(state_->OpenServerSite(5).Message(), c.want) << c.website;
    if (c.want.empty()) {
      ASSERT_EQ(opened_.size(), 1u) << c.website;
      EXPECT_EQ(opened_[0], c.opens);
    } else {
      EXPECT_TRUE(opened_.empty()) << c.website;
    }
  }
  EXPECT_EQ(state_->OpenServerSite(77).Message(), "not_found");
  hub_.Reply("GET", "/api/v1/site/announces", Reply::JSON(200, list(server(5, "https://ok.example/"))));
  apitypes::SiteList l;
  ASSERT_FALSE(state_->SiteAnnounces(true, &l));
  browserFails_ = true;
  EXPECT_EQ(state_->OpenServerSite(5).Message(), "browser_failed");
  // The page gets only the code; the browser's own error text goes to the log.
  EXPECT_NE(sink_->Text().find("level=ERROR msg=\"сайт сервера не открылся\" err=\"no browser\""), std::string::npos);
}

TEST(SiteLink, Table) {
  std::string out;
  // The scheme comes back in lower case, while the host's capitals, the port and the query are
  // kept.
  EXPECT_TRUE(SiteLink("HTTP://Server.example:8080/x?y=1", &out));
  EXPECT_EQ(out, "http://Server.example:8080/x?y=1");
  EXPECT_FALSE(SiteLink("mailto:a@b.c", &out));
  EXPECT_FALSE(SiteLink("https://a:b@c.example/", &out));
  // An address without a scheme is refused, even though it names a host.
  EXPECT_FALSE(SiteLink("//c.example/", &out));
}

}  // namespace
}  // namespace votesite
