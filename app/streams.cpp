// Streams, the vote site and the player window: the page methods forward to
// the areas' states (each makes its own time limit on a background context
// and answers the page's error codes); the player gets the saved option and
// the raw messages of its window.
#include "app/service.h"

#include <string_view>

#include "pkg/base/unicode.h"

namespace app {

// ---- test settings of the picture store ----

streampics::Options picturesForTests(const char* entries, const char* caFile) {
  streampics::Options o;
  if (!entries || !*entries) return o;
  std::string_view rest = entries;
  while (!rest.empty()) {
    size_t cut = rest.find(';');
    std::string_view e = base::TrimSpace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // HOST:PORT:ADDR:PORT with ADDR the loopback address
    size_t a = e.find(':');
    size_t b = a == std::string_view::npos ? a : e.find(':', a + 1);
    if (b == std::string_view::npos || e.substr(b + 1).find("127.0.0.1:") != 0) continue;
    o.connectTo.emplace_back(e);
  }
  if (!o.connectTo.empty() && caFile && *caFile) o.caFile = caFile;
  return o;
}

// ---- streams and channels ----

base::Error AppService::Streams(bool force, apitypes::Streams* out) { return streams->Streams(force, out); }

base::Error AppService::Announcements(bool force, apitypes::Announcements* out) {
  return streams->Announcements(force, out);
}

base::Error AppService::SearchProjects(const std::string& text, std::vector<apitypes::ProjectRef>* out) {
  return streams->SearchProjects(text, out);
}

base::Error AppService::MyChannels(apitypes::MyChannels* out) { return streams->MyChannels(out); }

base::Error AppService::AddChannel(const std::string& url, int64_t projectID, apitypes::Channel* out) {
  return streams->AddChannel(url, projectID, out);
}

base::Error AppService::SetChannelProject(int64_t channelID, int64_t projectID, apitypes::Channel* out) {
  return streams->SetChannelProject(channelID, projectID, out);
}

base::Error AppService::RemoveChannel(int64_t channelID) { return streams->RemoveChannel(channelID); }

base::Error AppService::ProjectChannels(int64_t projectID, std::vector<apitypes::Channel>* out) {
  return streams->ProjectChannels(projectID, out);
}

base::Error AppService::HideProjectChannel(int64_t projectID, int64_t channelID, bool hide,
                                           std::vector<apitypes::Channel>* out) {
  return streams->HideProjectChannel(projectID, channelID, hide, out);
}

base::Error AppService::AdminChannels(const std::string& text, apitypes::AdminChannels* out) {
  return streams->AdminChannels(text, out);
}

base::Error AppService::AdminHideChannel(int64_t channelID, bool hide, const std::string& note,
                                         apitypes::Channel* out) {
  return streams->AdminHideChannel(channelID, hide, note, out);
}

// ---- vote site ----

base::Error AppService::SiteAnnounces(bool force, apitypes::SiteList* out) { return site->SiteAnnounces(force, out); }

base::Error AppService::SiteRating(const std::string& period, bool force, apitypes::SiteList* out) {
  return site->SiteRating(period, force, out);
}

base::Error AppService::VoteState(apitypes::VoteState* out) { return site->VoteState(out); }

base::Error AppService::VoteOptions(int64_t serverID, apitypes::VoteState* out) {
  return site->VoteOptions(serverID, out);
}

base::Error AppService::Vote(int64_t serverID, const std::string& character, int64_t stars, apitypes::VoteResult* out) {
  return site->Vote(serverID, character, stars, out);
}

base::Error AppService::OpenServerSite(int64_t serverID) { return site->OpenServerSite(serverID); }

// ---- player ----

base::Error AppService::OpenStream(const std::string& embed, const std::string& name, const std::string& link) {
  return player->OpenStream(embed, name, link);
}

void AppService::applyPlayerOptions(const settings::Settings& s) { player->ApplyOptions(s.PlayerOnTop); }

void AppService::onWindowMessage(shell::WindowID from, const std::string& message,
                                 const shell::MessageOrigin& origin) {
  player::Origin o{origin.origin, origin.topOrigin, origin.isMainFrame};
  player->OnWindowMessage(from, message, &o);
}

}  // namespace app
