// The streams area behind the page: the feed of live streams and the
// announced openings (each cached for 20 s), project search, and the
// streaming channels of the user, of a managed project and of the
// administrators. Every picture address the hub hands out is registered with
// the stream-picture store and rewritten to the page-local "/streampic/<id>";
// a channel change marks the cached feed stale.
//
// The service holds one State, made by NewState from the hub client, the
// account manager's token function, the version and the test build's picture
// settings. The page methods of streams and channels are this State's own:
// the service's method table binds them to it one to one, by name.
//
// Every method makes its own time limit from a background context (not the
// service's run context) and returns the page's error text (StreamsError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/account/account.h"
#include "client/streampics/streampics.h"
#include "pkg/apitypes/streams.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace hubclient {
class Client;
}

namespace streams {

// Runs a hub call with the session token: account::Manager::Do. Without a
// session it fails with account::ErrSignedOut and does not call f.
using SessionFunc = std::function<base::Error(const account::TokenFunc& f)>;

inline constexpr base::Duration kFresh = std::chrono::seconds(20);
inline constexpr base::Duration kCallLimit = std::chrono::seconds(20);
inline constexpr base::Duration kAddLimit = std::chrono::seconds(30);
inline constexpr base::Duration kPreviewTTL = std::chrono::seconds(100);
inline constexpr base::Duration kAvatarTTL = std::chrono::hours(6);

// The page's error of a failure: "" for none; the account code ("signed_out",
// the hub's code, "network"); "invalid: <detail>" for the hub's "invalid"
// with a message, less its lead-in "неверные данные: ".
base::Error StreamsError(const base::Error& err);

class State {
 public:
  State(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken, std::unique_ptr<streampics::Store> pics,
        base::Clock* clock = nullptr);

  // The picture store (its "/streampic/" route goes into the asset chain).
  streampics::Store& pics() { return *pics_; }

  // ---- page methods ----
  // On failure *out holds the last cached list (empty when none) beside the error.
  base::Error Streams(bool force, apitypes::Streams* out);
  base::Error Announcements(bool force, apitypes::Announcements* out);
  base::Error SearchProjects(const std::string& text, std::vector<apitypes::ProjectRef>* out);
  base::Error MyChannels(apitypes::MyChannels* out);
  base::Error AddChannel(const std::string& url, int64_t projectID, apitypes::Channel* out);
  base::Error SetChannelProject(int64_t channelID, int64_t projectID, apitypes::Channel* out);
  base::Error RemoveChannel(int64_t channelID);
  base::Error ProjectChannels(int64_t projectID, std::vector<apitypes::Channel>* out);
  base::Error HideProjectChannel(int64_t projectID, int64_t channelID, bool hide,
                                 std::vector<apitypes::Channel>* out);
  base::Error AdminChannels(const std::string& text, apitypes::AdminChannels* out);
  base::Error AdminHideChannel(int64_t channelID, bool hide, const std::string& note, apitypes::Channel* out);

 private:
  friend class StateProbe;

  // "/streampic/<id>?t=<unix seconds / 100>", or "" when the store refuses the address.
  std::string previewPath(const std::string& address, base::WallTime now);
  // The avatar registered for 6 hours and rewritten, or emptied.
  void fillChannel(apitypes::Channel* c);
  // Makes the cached feed stale (its data stays as the fallback).
  void dropFeed();
  base::Error streamsCall(base::Duration limit, const std::function<base::Error(const base::Context&,
                                                                                 const std::string&)>& call);
  std::vector<apitypes::Channel> filled(const std::optional<std::vector<apitypes::Channel>>& list);

  std::shared_ptr<hubclient::Client> hub_;
  SessionFunc withToken_;
  std::unique_ptr<streampics::Store> pics_;
  base::Clock* clock_;

  std::mutex mu_;  // guards the four fields below
  apitypes::Streams feed_;
  std::optional<base::MonoTime> feedAt_;  // none: never fetched, or stale
  apitypes::Announcements announce_;
  std::optional<base::MonoTime> announceAt_;
};

// The streams state with the built-in picture domains and the user agent
// "TavrinDesktop/<version>". Starts no thread. `pics` carries the picture
// store's test-only settings (none by default).
std::unique_ptr<State> NewState(std::shared_ptr<hubclient::Client> hub, SessionFunc withToken,
                                const std::string& version, streampics::Options pics = {});

}  // namespace streams
