// The vote site behind the page: the openings ("announces") and the rating
// lists with a 30 s cache per list, the user's voting state, the vote, and
// opening a listed server's website in the browser.
//
// The service holds one State, made from the hub client, the account
// manager's token function, the browser opener and the log. The page methods
// of the vote site are this State's own: the service's method table binds
// them to it one to one, by name.
//
// Errors are the page's codes alone: the account code ("signed_out", the
// hub's code, "network"), "invalid" for an unknown rating period,
// "not_found" and "browser_failed" for websites.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/account/account.h"
#include "pkg/apitypes/vote.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace hubclient {
class Client;
}

namespace votesite {

// account::Manager::Do.
using SessionFunc = std::function<base::Error(const account::TokenFunc& f)>;
// Opens an address in the default browser (the core's openURL).
using OpenURLFunc = std::function<base::Error(const std::string& url)>;

inline constexpr base::Duration kFresh = std::chrono::seconds(30);
inline constexpr base::Duration kCallLimit = std::chrono::seconds(20);

// The website test: an http or https address with a host and no user
// information, written out again.
bool SiteLink(const std::string& address, std::string* out);

class State {
 public:
  State(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken, OpenURLFunc openURL, base::Logger log,
        base::Clock* clock = nullptr);

  // ---- page methods ----
  // On failure *out holds the cached list (empty when none) beside the error.
  base::Error SiteAnnounces(bool force, apitypes::SiteList* out);
  base::Error SiteRating(const std::string& period, bool force, apitypes::SiteList* out);
  base::Error VoteState(apitypes::VoteState* out);
  base::Error VoteOptions(int64_t serverID, apitypes::VoteState* out);
  base::Error Vote(int64_t serverID, const std::string& character, int64_t stars, apitypes::VoteResult* out);
  base::Error OpenServerSite(int64_t serverID);

 private:
  struct entry {
    apitypes::SiteList list;
    std::optional<base::MonoTime> at;
  };
  base::Error siteList(const std::string& key, bool force, apitypes::SiteList* out);
  base::Error siteCall(const std::function<base::Error(const base::Context&, const std::string&)>& call);

  std::shared_ptr<hubclient::Client> hub_;
  SessionFunc withToken_;
  OpenURLFunc openURL_;
  base::Logger log_;
  base::Clock* clock_;

  std::mutex mu_;  // guards lists_
  // The empty key holds the announces list, the others a rating period.
  std::optional<std::map<std::string, entry>> lists_;
};

}  // namespace votesite
