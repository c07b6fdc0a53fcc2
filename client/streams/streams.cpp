/*
 * Turns hub replies into what the page can show: picture addresses become local paths, missing
 * lists become empty ones and failures become the page's error text. The two cached reads copy the
 * cache under the mutex, call the hub with the mutex released and store the reply under a second
 * short lock, so a slow hub does not hold up other readers of the cache. Calls that need a session
 * go through streamsCall, and those that change a channel then mark the feed stale, but only on
 * success. Results are written on failure too, as the cached copy or as empty values.
 */
#include "client/streams/streams.h"

#include "client/hubclient/hubclient.h"
#include "client/hubclient/pageerror.h"

namespace streams {

base::Error StreamsError(const base::Error& err) {
  if (!err) return {};
  // NodeError gets the code and the error itself, because the detail after "invalid: " comes from
  // the error's message and not from the code.
  return hubclient::NodeError(err, account::Code(err));
}

// The clock is kept as a plain pointer and not owned, so one passed in must outlive this State.
State::State(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken, std::unique_ptr<streampics::Store> pics,
             base::Clock* clock)
    : hub_(std::move(hub)),
      withToken_(std::move(withToken)),
      pics_(std::move(pics)),
      clock_(clock ? clock : &base::SystemClock()) {}

std::unique_ptr<State> NewState(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken,
                                const std::string& version, streampics::Options pics) {
  // No clock is passed on here, so the State runs on the system clock even if pics.clock is set;
  // that one reaches only the picture store.
  return std::make_unique<State>(
      std::move(hub), std::move(withToken),
      std::make_unique<streampics::Store>(streampics::BuiltinHosts(), version, std::move(pics)));
}

std::string State::previewPath(const std::string& address, base::WallTime now) {
  std::string id = pics_->Ref(address, kPreviewTTL);
  if (id.empty()) return "";
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The id depends on the address alone, so the tag is what changes the path when a preview is due
  // to be loaded again. Integer division gives steps of 100 s: seconds 200 to 299 all yield
  // "?t=2".
  return "/streampic/" + id + "?t=" + std::to_string(sec / 100);
}

// Run this once per channel: a path that is already rewritten is not an https address, so a second
// pass would empty it.
void State::fillChannel(apitypes::Channel* c) {
  std::string id = pics_->Ref(c->Avatar, kAvatarTTL);
  c->Avatar = id.empty() ? "" : "/streampic/" + id;
}

void State::dropFeed() {
  std::lock_guard<std::mutex> l(mu_);
  feedAt_.reset();
}

base::Error State::Streams(bool force, apitypes::Streams* out) {
  apitypes::Streams copy;
  std::optional<base::MonoTime> at;
  {
    std::lock_guard<std::mutex> l(mu_);
    // List and time are copied under one lock so that they belong to the same fetch.
    copy = feed_;
    at = feedAt_;
  }
  // Before the first successful fetch the cached list is unset; the caller gets an empty list
  // instead, also when the hub call below fails.
  if (!copy.Streams) copy.Streams.emplace();
  // The comparison is strict: an answer aged 19 s is reused, one aged exactly 20 s is fetched
  // again. Monotonic time keeps wall clock changes out of this.
  if (!force && at && clock_->Mono() - *at < kFresh) {
    *out = std::move(copy);
    return {};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  apitypes::Streams fresh;
  base::Error err = hub_->Streams(ctx, &fresh);
  cancel();
  // The cache fields stay untouched on failure, so an earlier success still counts as fresh for
  // the rest of its 20 s.
  if (err) {
    *out = std::move(copy);
    return StreamsError(err);
  }
  // Both times are read after the reply, so the wait for the hub does not shorten the fresh
  // period, and one `now` gives all previews of a feed the same tag.
  base::WallTime now = clock_->Now();
  base::MonoTime mono = clock_->Mono();
  if (!fresh.Streams) fresh.Streams.emplace();
  for (apitypes::Stream& s : *fresh.Streams) {
    s.Preview = previewPath(s.Preview, now);
    std::string id = pics_->Ref(s.Avatar, kAvatarTTL);
    s.Avatar = id.empty() ? "" : "/streampic/" + id;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // The rewritten feed is what gets cached, so later cached answers repeat the same paths, tags
    // included, without registering the pictures again.
    feed_ = fresh;
    feedAt_ = mono;
  }
  *out = std::move(fresh);
  return {};
}

// Works like Streams, but has no pictures to rewrite, and channel changes do not make it stale.
base::Error State::Announcements(bool force, apitypes::Announcements* out) {
  apitypes::Announcements copy;
  std::optional<base::MonoTime> at;
  {
    std::lock_guard<std::mutex> l(mu_);
    copy = announce_;
    at = announceAt_;
  }
  if (!copy.Servers) copy.Servers.emplace();
  if (!force && at && clock_->Mono() - *at < kFresh) {
    *out = std::move(copy);
    return {};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCallLimit);
  apitypes::Announcements fresh;
  base::Error err = hub_->Announcements(ctx, &fresh);
  cancel();
  if (err) {
    *out = std::move(copy);
    return StreamsError(err);
  }
  if (!fresh.Servers) fresh.Servers.emplace();
  {
    std::lock_guard<std::mutex> l(mu_);
    announce_ = fresh;
    announceAt_ = clock_->Mono();
  }
  *out = std::move(fresh);
  return {};
}

base::Error State::streamsCall(base::Duration limit,
                               const std::function<base::Error(const base::Context&, const std::string&)>& call) {
  // The limit starts before the token is asked for, so time spent on getting one is taken from the
  // hub call's share.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  // The lambda holds references to locals of this method and of its caller, so withToken_ has to
  // run it before returning. When signed out it is not run, and the caller's result keeps its
  // default value.
  base::Error err = withToken_([&](const std::string& token) { return call(ctx, token); });
  cancel();
  return StreamsError(err);
}

std::vector<apitypes::Channel> State::filled(const std::optional<std::vector<apitypes::Channel>>& list) {
  std::vector<apitypes::Channel> out;
  if (!list) return out;
  out.reserve(list->size());
  // Each entry is copied because the list is const and fillChannel edits in place.
  for (apitypes::Channel c : *list) {
    fillChannel(&c);
    out.push_back(std::move(c));
  }
  return out;
}

base::Error State::SearchProjects(const std::string& text, std::vector<apitypes::ProjectRef>* out) {
  apitypes::ProjectSearch r;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->SearchProjects(ctx, token, text, &r);
  });
  *out = r.Projects ? std::move(*r.Projects) : std::vector<apitypes::ProjectRef>{};
  return err;
}

base::Error State::MyChannels(apitypes::MyChannels* out) {
  apitypes::MyChannels r;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->MyChannels(ctx, token, &r);
  });
  // Assigning a plain vector sets the optional, so Channels holds a list even when the call
  // failed.
  r.Channels = filled(r.Channels);
  *out = std::move(r);
  return err;
}

base::Error State::AddChannel(const std::string& url, int64_t projectID, apitypes::Channel* out) {
  apitypes::Channel c;
  base::Error err = streamsCall(kAddLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->AddChannel(ctx, token, apitypes::ChannelAdd{url, projectID}, &c);
  });
  // A refused change leaves the hub's feed as it was, so the cached one may still be used.
  if (!err) dropFeed();
  fillChannel(&c);
  *out = std::move(c);
  return err;
}

base::Error State::SetChannelProject(int64_t channelID, int64_t projectID, apitypes::Channel* out) {
  apitypes::Channel c;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->SetChannelProject(ctx, token, channelID, projectID, &c);
  });
  // Streams in the feed carry their project, so a new assignment outdates the cached copy.
  if (!err) dropFeed();
  fillChannel(&c);
  *out = std::move(c);
  return err;
}

base::Error State::RemoveChannel(int64_t channelID) {
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->RemoveChannel(ctx, token, channelID);
  });
  if (!err) dropFeed();
  return err;
}

base::Error State::ProjectChannels(int64_t projectID, std::vector<apitypes::Channel>* out) {
  apitypes::ProjectChannels r;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->ProjectChannels(ctx, token, projectID, &r);
  });
  *out = filled(r.Channels);
  return err;
}

base::Error State::HideProjectChannel(int64_t projectID, int64_t channelID, bool hide,
                                      std::vector<apitypes::Channel>* out) {
  apitypes::ProjectChannels r;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->HideProjectChannel(ctx, token, projectID, channelID, hide, &r);
  });
  if (!err) dropFeed();
  *out = filled(r.Channels);
  return err;
}

base::Error State::AdminChannels(const std::string& text, apitypes::AdminChannels* out) {
  apitypes::AdminChannels r;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->AdminChannels(ctx, token, text, &r);
  });
  r.Channels = filled(r.Channels);
  // Set after the call and regardless of its error, so a signed-out page also gets a list here.
  if (!r.Platforms) r.Platforms.emplace();
  *out = std::move(r);
  return err;
}

base::Error State::AdminHideChannel(int64_t channelID, bool hide, const std::string& note, apitypes::Channel* out) {
  apitypes::Channel c;
  base::Error err = streamsCall(kCallLimit, [&](const base::Context& ctx, const std::string& token) {
    return hub_->AdminHideChannel(ctx, token, channelID, hide, note, &c);
  });
  if (!err) dropFeed();
  fillChannel(&c);
  *out = std::move(c);
  return err;
}

}  // namespace streams
