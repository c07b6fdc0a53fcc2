// Stream records: the feed of live streams, the announced server openings,
// the project search a channel is bound through, and the streaming channels
// that users link, that project managers hide from their list and that
// administrators moderate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// The project a channel is bound to.
struct StreamProject {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
};
JSONX_RECORD(StreamProject, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Domain, "domain"));

// One live stream.
struct Stream {
  int64_t ChannelID = 0;  // unique within the feed
  std::string Platform;   // "twitch", "youtube", "kick"
  std::string Name;
  std::string Avatar;  // picture address
  std::string URL;     // the stream on its platform
  std::string Embed;   // the hub's player page, "/embed/..."
  std::string Title;
  std::string Category;
  int64_t Viewers = 0;
  base::Time Since;     // went live
  std::string Preview;  // picture address
  std::optional<StreamProject> Project;  // null when not bound
};
JSONX_RECORD(Stream, JSONX_F(ChannelID, "channelId"), JSONX_F(Platform, "platform"), JSONX_F(Name, "name"),
             JSONX_F(Avatar, "avatar"), JSONX_F(URL, "url"), JSONX_F(Embed, "embed"), JSONX_F(Title, "title"),
             JSONX_F(Category, "category"), JSONX_F(Viewers, "viewers"), JSONX_F(Since, "since"),
             JSONX_F(Preview, "preview"), JSONX_F(Project, "project"));

// The live feed.
struct Streams {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one is an empty feed.
  std::optional<std::vector<Stream>> Streams;
  std::vector<std::string> Platforms;  // platforms switched on; empty: streams not connected
};
JSONX_RECORD(Streams, JSONX_F(Streams, "streams"), JSONX_F(Platforms, "platforms"));

// One announced server opening.
struct Announcement {
  int64_t ServerID = 0;   // the vote site's server id
  int64_t ProjectID = 0;  // the hub's project id
  std::string Project;    // project name
  std::string Domain;
  std::string Server;  // server name
  std::string Chronicle;
  int64_t Rates = 0;
  base::Time OpensAt;
  int64_t Tier = 0;  // 0 none, 1 "VIP", 2 "TOP"
  int64_t Votes = 0;
};
JSONX_RECORD(Announcement, JSONX_F(ServerID, "serverId"), JSONX_F(ProjectID, "projectId"),
             JSONX_F(Project, "project"), JSONX_F(Domain, "domain"), JSONX_F(Server, "server"),
             JSONX_F(Chronicle, "chronicle"), JSONX_F(Rates, "rates"), JSONX_F(OpensAt, "opensAt"),
             JSONX_F(Tier, "tier"), JSONX_F(Votes, "votes"));

struct Announcements {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one passes.
  std::optional<std::vector<Announcement>> Servers;
  base::Time Now;  // the hub's clock when it answered
};
JSONX_RECORD(Announcements, JSONX_F(Servers, "servers"), JSONX_F(Now, "now"));

// A project a channel can be bound to.
struct ProjectRef {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
};
JSONX_RECORD(ProjectRef, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Domain, "domain"));

struct ProjectSearch {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one passes.
  std::optional<std::vector<ProjectRef>> Projects;
};
JSONX_RECORD(ProjectSearch, JSONX_F(Projects, "projects"));

// One linked streaming channel.
struct Channel {
  int64_t ID = 0;
  std::string Platform;
  std::string Name;
  std::string Avatar;  // picture address
  std::string URL;
  std::optional<StreamProject> Project;  // null when not bound
  bool ProjectHidden = false;            // hidden from the project's list by its managers
  bool Hidden = false;                   // hidden by an administrator
  std::string HiddenNote;
  bool Live = false;
  std::string Title;
  int64_t Viewers = 0;
  std::string Owner;  // the owning user's name (administrator list)
  base::Time CreatedAt;
};
JSONX_RECORD(Channel, JSONX_F(ID, "id"), JSONX_F(Platform, "platform"), JSONX_F(Name, "name"),
             JSONX_F(Avatar, "avatar"), JSONX_F(URL, "url"), JSONX_F(Project, "project"),
             JSONX_F(ProjectHidden, "projectHidden"), JSONX_F(Hidden, "hidden"), JSONX_F(HiddenNote, "hiddenNote"),
             JSONX_F(Live, "live"), JSONX_F(Title, "title"), JSONX_F(Viewers, "viewers"), JSONX_OPT(Owner, "owner"),
             JSONX_F(CreatedAt, "createdAt"));

// The user's channels.
struct MyChannels {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one passes.
  std::optional<std::vector<Channel>> Channels;
  std::vector<std::string> Platforms;  // platforms whose channels can be linked now
  int64_t Limit = 0;                   // most channels one user may link
};
JSONX_RECORD(MyChannels, JSONX_F(Channels, "channels"), JSONX_F(Platforms, "platforms"), JSONX_F(Limit, "limit"));

// Links a channel.
struct ChannelAdd {
  std::string URL;        // the channel address as typed
  int64_t ProjectID = 0;  // 0 for none
};
JSONX_RECORD(ChannelAdd, JSONX_F(URL, "url"), JSONX_F(ProjectID, "projectId"));

// Binds a channel to a project.
struct ChannelUpdate {
  int64_t ProjectID = 0;
};
JSONX_RECORD(ChannelUpdate, JSONX_F(ProjectID, "projectId"));

// An administrator's reason for hiding a channel; the streamer sees it.
struct ChannelHide {
  std::string Note;
};
JSONX_RECORD(ChannelHide, JSONX_F(Note, "note"));

// The channels bound to a managed project.
struct ProjectChannels {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one passes.
  std::optional<std::vector<Channel>> Channels;
};
JSONX_RECORD(ProjectChannels, JSONX_F(Channels, "channels"));

// The hub's poller of one streaming platform.
struct PlatformState {
  std::string Platform;
  bool Enabled = false;
  std::optional<base::Time> PolledAt;  // last successful poll, null when none
  std::optional<base::Time> FailedAt;  // last failed poll, null when none
  std::string Failure;                 // the last failure's message
};
JSONX_RECORD(PlatformState, JSONX_F(Platform, "platform"), JSONX_F(Enabled, "enabled"),
             JSONX_F(PolledAt, "polledAt"), JSONX_F(FailedAt, "failedAt"), JSONX_F(Failure, "failure"));

// The administrators' channel list.
struct AdminChannels {
  // Both lists are checked by the hub client: an absent or null list means
  // the answer did not come from a hub, empty ones pass.
  std::optional<std::vector<Channel>> Channels;
  std::optional<std::vector<PlatformState>> Platforms;
};
JSONX_RECORD(AdminChannels, JSONX_F(Channels, "channels"), JSONX_F(Platforms, "platforms"));

}  // namespace apitypes
