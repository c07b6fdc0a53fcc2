// Vote site records: the openings and rating lists the hub mirrors from the
// public vote site, the user's voting state and the vote itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// Reports whether a rating period is one the hub knows: "day", "week",
// "month" or "all", exactly.
inline bool ValidRatingPeriod(std::string_view period) {
  return period == "day" || period == "week" || period == "month" || period == "all";
}

// One server of a vote-site list.
struct SiteServer {
  int64_t ID = 0;  // the vote site's id, used to vote and to open the website
  std::string Name;
  std::string Title;    // shown after the name
  std::string Website;  // may be empty
  std::string Chronicle;
  std::string ChronicleSlug;  // matches SiteChronicle::Slug
  std::string Rate;           // as the site writes it
  int64_t Players = 0;
  int64_t Votes = 0;  // in the list's period; all-time in the openings list
  int64_t VotesTotal = 0;
  int64_t Tier = 0;  // 0 none, 1 "VIP", 2 "TOP"
  bool InRating = false;
  std::string Registered;  // "YYYY-MM-DD" or empty
  std::string OpensOn;     // "YYYY-MM-DD" or empty
  int64_t ProjectID = 0;   // 0 for none
};
JSONX_RECORD(SiteServer, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Title, "title"),
             JSONX_F(Website, "website"), JSONX_F(Chronicle, "chronicle"), JSONX_F(ChronicleSlug, "chronicleSlug"),
             JSONX_F(Rate, "rate"), JSONX_F(Players, "players"), JSONX_F(Votes, "votes"),
             JSONX_F(VotesTotal, "votesTotal"), JSONX_F(Tier, "tier"), JSONX_F(InRating, "inRating"),
             JSONX_F(Registered, "registered"), JSONX_F(OpensOn, "opensOn"), JSONX_F(ProjectID, "projectId"));

struct SiteChronicle {
  std::string Slug;
  std::string Name;
  bool Main = false;  // shown as a filter of its own
  int64_t Count = 0;  // servers in it
};
JSONX_RECORD(SiteChronicle, JSONX_F(Slug, "slug"), JSONX_F(Name, "name"), JSONX_F(Main, "main"),
             JSONX_F(Count, "count"));

struct SiteTotals {
  int64_t Servers = 0;
  int64_t Votes = 0;
};
JSONX_RECORD(SiteTotals, JSONX_F(Servers, "servers"), JSONX_F(Votes, "votes"));

// One list of the vote site: the openings or a rating.
struct SiteList {
  bool Enabled = false;  // the hub has the lists switched on
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one passes.
  std::optional<std::vector<SiteServer>> Servers;
  std::vector<SiteChronicle> Chronicles;
  SiteTotals Totals;
  std::string Period;  // of a rating list
  base::Time UpdatedAt;
  bool Stale = false;  // the hub failed to refresh the list lately
  base::Time Now;      // the hub's clock
};
JSONX_RECORD(SiteList, JSONX_F(Enabled, "enabled"), JSONX_F(Servers, "servers"), JSONX_F(Chronicles, "chronicles"),
             JSONX_F(Totals, "totals"), JSONX_OPT(Period, "period"), JSONX_F(UpdatedAt, "updatedAt"),
             JSONX_F(Stale, "stale"), JSONX_F(Now, "now"));

// A server a vote can go to.
struct VoteChoice {
  int64_t ID = 0;
  std::string Name;
  std::string Rate;
  std::string Chronicle;
};
JSONX_RECORD(VoteChoice, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Rate, "rate"),
             JSONX_F(Chronicle, "chronicle"));

// The user's voting state.
struct VoteState {
  bool Enabled = false;   // voting from the application is switched on
  bool Telegram = false;  // Telegram is linked; votes count per Telegram account
  bool CanVote = false;
  std::optional<base::Time> NextVoteAt;  // null when none
  int64_t VotedServerID = 0;             // voted for today, 0 for none
  std::string Character;                 // of the last vote
  std::vector<VoteChoice> Servers;       // the vote options
};
JSONX_RECORD(VoteState, JSONX_F(Enabled, "enabled"), JSONX_F(Telegram, "telegram"), JSONX_F(CanVote, "canVote"),
             JSONX_F(NextVoteAt, "nextVoteAt"), JSONX_F(VotedServerID, "votedServerId"),
             JSONX_F(Character, "character"), JSONX_F(Servers, "servers"));

// A vote.
struct VoteRequest {
  int64_t ServerID = 0;
  std::string Character;  // the in-game character that receives the bonus
  int64_t Stars = 0;      // 1 to 5
};
JSONX_RECORD(VoteRequest, JSONX_F(ServerID, "serverId"), JSONX_F(Character, "character"), JSONX_F(Stars, "stars"));

struct VoteResult {
  int64_t ServerID = 0;
  int64_t Votes = 0;  // the server's votes after this one
  base::Time NextVoteAt;
  std::string Character;
};
JSONX_RECORD(VoteResult, JSONX_F(ServerID, "serverId"), JSONX_F(Votes, "votes"), JSONX_F(NextVoteAt, "nextVoteAt"),
             JSONX_F(Character, "character"));

}  // namespace apitypes
