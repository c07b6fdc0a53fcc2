/*
 * Answers the page's calls along two paths. Lists go through siteList, which serves a recent entry
 * of lists_ or asks the hub; calls that need the user go through siteCall, which runs them with a
 * token from withToken_. The paths meet in lists_: a successful vote empties it, and
 * OpenServerSite looks up addresses nowhere else, so a list must have been loaded first. mu_ is
 * held only around lists_, not during hub or browser calls.
 */
#include "client/votesite/votesite.h"

#include "client/hubclient/hubclient.h"
#include "pkg/urlx/urlx.h"

namespace votesite {

namespace {

base::Error codeOnly(const base::Error& err) {
  if (!err) return {};
  return base::NewError(account::Code(err));
}

// Servers is optional; filling it in gives the page an empty array instead of an absent one.
void fill(apitypes::SiteList* l) {
  if (!l->Servers) l->Servers.emplace();
}

}  // namespace

bool SiteLink(const std::string& address, std::string* out) {
  urlx::URL u;
  if (!urlx::Parse(address, &u)) return false;
  if ((u.scheme != "http" && u.scheme != "https") || u.Hostname().empty() || u.userInfo) return false;
  *out = u.String();
  return true;
}

State::State(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken, OpenURLFunc openURL, base::Logger log,
             base::Clock* clock)
    : hub_(std::move(hub)),
      withToken_(std::move(withToken)),
      openURL_(std::move(openURL)),
      log_(std::move(log)),
      clock_(clock ? clock : &base::SystemClock()) {}

// An empty key asks for the announces, any other for that rating period. The entry is copied under
// the lock, which is then released for the hub call.
base::Error State::siteList(const std::string& key, bool force, apitypes::SiteList* out) {
  entry cached;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (lists_)
      if (auto it = lists_->find(key); it != lists_->end()) cached = it->second;
  }
  fill(&cached.list);
  // The comparison is strict: a list 29 s old is served, one exactly 30 s old is fetched again.
  // Without an entry, at is empty and the hub is asked.
  if (!force && cached.at && clock_->Mono() - *cached.at < kFresh) {
    *out = std::move(cached.list);
    return {};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  apitypes::SiteList fresh;
  base::Error err = key.empty() ? hub_->SiteAnnounces(ctx, &fresh) : hub_->SiteRating(ctx, key, &fresh);
  cancel();
  // The stored entry keeps its old time, so a failed refresh neither drops nor renews it.
  if (err) {
    *out = std::move(cached.list);
    return codeOnly(err);
  }
  fill(&fresh);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked again because Vote may have reset lists_ while the lock was free.
    if (!lists_) lists_.emplace();
    (*lists_)[key] = entry{fresh, clock_->Mono()};
  }
  *out = std::move(fresh);
  return {};
}

base::Error State::SiteAnnounces(bool force, apitypes::SiteList* out) { return siteList("", force, out); }

base::Error State::SiteRating(const std::string& period, bool force, apitypes::SiteList* out) {
  if (!apitypes::ValidRatingPeriod(period)) {
    *out = apitypes::SiteList{};
    fill(out);
    return base::NewError("invalid");
  }
  return siteList(period, force, out);
}

// The time limit starts before withToken_ runs, so time spent getting a token shortens what is
// left for the call.
base::Error State::siteCall(const std::function<base::Error(const base::Context&, const std::string&)>& call) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  base::Error err = withToken_([&](const std::string& token) { return call(ctx, token); });
  cancel();
  return codeOnly(err);
}

base::Error State::VoteState(apitypes::VoteState* out) {
  apitypes::VoteState r;
  base::Error err =
      siteCall([&](const base::Context& ctx, const std::string& token) { return hub_->VoteState(ctx, token, &r); });
  *out = std::move(r);
  return err;
}

base::Error State::VoteOptions(int64_t serverID, apitypes::VoteState* out) {
  apitypes::VoteState r;
  base::Error err = siteCall(
      [&](const base::Context& ctx, const std::string& token) { return hub_->VoteOptions(ctx, token, serverID, &r); });
  *out = std::move(r);
  return err;
}

base::Error State::Vote(int64_t serverID, const std::string& character, int64_t stars, apitypes::VoteResult* out) {
  apitypes::VoteResult r;
  base::Error err = siteCall([&](const base::Context& ctx, const std::string& token) {
    return hub_->Vote(ctx, token, apitypes::VoteRequest{serverID, character, stars}, &r);
  });
  // The vote makes the cached counts out of date; a failed one leaves them alone.
  if (!err) {
    std::lock_guard<std::mutex> l(mu_);
    lists_.reset();
  }
  *out = std::move(r);
  return err;
}

base::Error State::OpenServerSite(int64_t serverID) {
  std::string website;
  {
    // The map is walked in key order, so the announces, under the empty key, come before the
    // ratings. Entries without a website are passed over, and the first address found wins.
    std::lock_guard<std::mutex> l(mu_);
    if (lists_)
      for (const auto& [key, e] : *lists_) {
        if (!e.list.Servers) continue;
        for (const apitypes::SiteServer& s : *e.list.Servers)
          if (s.ID == serverID && !s.Website.empty()) {
            website = s.Website;
            break;
          }
        if (!website.empty()) break;
      }
  }
  std::string link;
  if (website.empty() || !SiteLink(website, &link)) return base::NewError("not_found");
  if (base::Error e = openURL_(link)) {
    log_.Err("сайт сервера не открылся", {{"err", e}});
    return base::NewError("browser_failed");
  }
  return {};
}

}  // namespace votesite
