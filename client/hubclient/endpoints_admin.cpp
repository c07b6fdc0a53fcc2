// Releases, statistics, storage, streams, vote site, channels, audit and backups.
#include "client/hubclient/calls.h"

namespace hubclient {

using namespace detail;

namespace {
// These checks are shared by endpoints that answer with the same record; true means refused. An ID
// of 0 is what an answer without the field leaves behind, a 204 included.
bool noRelease(const apitypes::AppRelease& r) { return r.ID == 0; }
bool noChannel(const apitypes::Channel& r) { return r.ID == 0; }
// Both parts are needed: a node without its command is refused as well as a command without its
// node.
bool noInstall(const apitypes::NodeInstall& r) { return r.Node.ID == 0 || r.Command.empty(); }
bool noChannels(const apitypes::ProjectChannels& r) { return !r.Channels; }
}  // namespace

// ---- application releases ----

base::Error Client::AppUpdate(const base::Context& ctx, const std::string& token, const std::string& os,
                              const std::string& arch, const std::string& version, apitypes::AppUpdate* out) {
  // EncodeQuery escapes the values and sorts the keys, so the query on the wire reads arch, os,
  // version.
  std::string q = EncodeQuery({{"os", os}, {"arch", arch}, {"version", version}});
  // There is no plausibility check here: a record that decodes is handed out as it is, and the
  // caller has to read from its fields what the hub said.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/app/update?" + q, token, none, out);
}

base::Error Client::Releases(const base::Context& ctx, const std::string& token, apitypes::AppReleases* out) {
  // A missing list is refused, while an empty one is a valid answer.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/app/releases", token, none, out,
              [](const apitypes::AppReleases& r) { return !r.Releases; });
}

base::Error Client::CreateRelease(const base::Context& ctx, const std::string& token, const std::string& signedToken,
                                  apitypes::AppRelease* out) {
  // Two different tokens are in play: signedToken is the content of the request, token is the
  // session that authorizes it. Both are strings, so swapping them compiles.
  apitypes::AppReleaseCreate req{signedToken};
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/admin/app/releases", token, body(req), out, noRelease);
}

// Common tail of the release calls that change an existing release: they differ in method, path
// and body, and all expect the release back with a non-zero ID.
base::Error Client::releaseAction(const base::Context& ctx, const std::string& method, const std::string& path,
                                  const std::string& token, const std::optional<std::string>& reqJSON,
                                  apitypes::AppRelease* out) {
  return call(*this, ctx, kDefaultLimit, method, path, token, reqJSON, out, noRelease);
}

base::Error Client::PublishRelease(const base::Context& ctx, const std::string& token, int64_t releaseID,
                                   apitypes::AppRelease* out) {
  // The action is the last path segment and there is no body: release 12 gives
  // "/api/v1/admin/app/releases/12/publish".
  return releaseAction(ctx, "POST", "/api/v1/admin/app/releases/" + id(releaseID) + "/publish", token, none, out);
}

base::Error Client::WithdrawRelease(const base::Context& ctx, const std::string& token, int64_t releaseID,
                                    apitypes::AppRelease* out) {
  return releaseAction(ctx, "POST", "/api/v1/admin/app/releases/" + id(releaseID) + "/withdraw", token, none, out);
}

base::Error Client::SetReleaseMandatory(const base::Context& ctx, const std::string& token, int64_t releaseID,
                                        bool mandatory, apitypes::AppRelease* out) {
  apitypes::AppReleaseUpdate req;
  req.Mandatory = mandatory;  // set, so false is written too
  return releaseAction(ctx, "PATCH", "/api/v1/admin/app/releases/" + id(releaseID), token, body(req), out);
}

base::Error Client::DeleteRelease(const base::Context& ctx, const std::string& token, int64_t releaseID) {
  // No record is expected back, so any 2xx answer counts as success, whatever its body holds.
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/admin/app/releases/" + id(releaseID), token, none);
}

// ---- statistics ----

base::Error Client::ReportStat(const base::Context& ctx, const std::string& token, int64_t packageID,
                               apitypes::StatKind kind) {
  apitypes::StatEvent req;
  req.PackageID = packageID;
  req.Kind = kind;
  // The event's answer is read and dropped; a failure still comes back as an error, and it is up
  // to the caller whether a lost event matters.
  return ignore(*this, ctx, kDefaultLimit, "POST", "/api/v1/stats/events", token, body(req));
}

base::Error Client::ProjectStats(const base::Context& ctx, const std::string& token, int64_t projectID, int64_t days,
                                 apitypes::ProjectStats* out) {
  std::string path = "/api/v1/manage/projects/" + id(projectID) + "/stats";
  // A zero or negative number of days leaves the parameter out and the period to the hub; 30 gives
  // "/stats?days=30".
  if (days > 0) path += "?days=" + id(days);
  // The two lists are both required, so callers that got no error can read Days and Packages
  // without testing for them.
  return call(*this, ctx, kDefaultLimit, "GET", path, token, none, out,
              [](const apitypes::ProjectStats& r) { return !r.Days || !r.Packages; });
}

// ---- storage nodes and storage administration ----

base::Error Client::Nodes(const base::Context& ctx, const std::string& token, apitypes::NodeList* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/nodes", token, none, out);
}

base::Error Client::AddNode(const base::Context& ctx, const std::string& token, const apitypes::NodeCreate& req,
                            apitypes::NodeInstall* out) {
  // The answer is more than the new node: it must also hold the install command, as noInstall
  // demands.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/admin/nodes", token, body(req), out, noInstall);
}

base::Error Client::NodeInstall(const base::Context& ctx, const std::string& token, int64_t nodeID,
                                apitypes::NodeInstall* out) {
  // A POST although it sends no body. The answer is the same record as AddNode's and passes the
  // same check.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/admin/nodes/" + id(nodeID) + "/install", token, none, out,
              noInstall);
}

base::Error Client::UpdateNode(const base::Context& ctx, const std::string& token, int64_t nodeID,
                               const apitypes::NodeUpdate& req, apitypes::Node* out) {
  // The answer is the bare node and not a NodeInstall, hence a check of its own.
  return call(*this, ctx, kDefaultLimit, "PATCH", "/api/v1/admin/nodes/" + id(nodeID), token, body(req), out,
              [](const apitypes::Node& r) { return r.ID == 0; });
}

base::Error Client::DeleteNode(const base::Context& ctx, const std::string& token, int64_t nodeID, bool force) {
  std::string path = "/api/v1/admin/nodes/" + id(nodeID);
  // The parameter is added only when forced, so a plain delete and a forced one differ in the URL
  // alone.
  if (force) path += "?force=1";
  return ignore(*this, ctx, kDefaultLimit, "DELETE", path, token, none);
}

base::Error Client::UploadPlan(const base::Context& ctx, const std::string& token,
                               const std::vector<apitypes::BlobRef>& blobs, const std::vector<int64_t>& avoid,
                               apitypes::UploadPlan* out) {
  // Both lists travel in the body, so their length does not weigh on the URL. The limit is 60 s in
  // place of the default, as for the other calls here that take a list of blobs.
  apitypes::UploadRequest req;
  req.Blobs = blobs;
  req.Avoid = avoid;
  return call(*this, ctx, 60s, "POST", "/api/v1/admin/storage/uploads", token, body(req), out,
              [](const apitypes::UploadPlan& r) { return !r.Blobs; });
}

base::Error Client::DownloadPlan(const base::Context& ctx, const std::string& token, apitypes::DownloadPlan* out) {
  // The same record and check as Client::Downloads, from the administration path: a plan without a
  // grant is refused with ErrNotHub.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/admin/storage/downloads", token, none, out,
              [](const apitypes::DownloadPlan& r) { return r.Grant.empty(); });
}

base::Error Client::BlobStates(const base::Context& ctx, const std::string& token,
                               const std::vector<std::string>& blobs, apitypes::BlobStates* out) {
  // The digests go into a BlobQuery, the record that DeleteBlobs sends too. What tells a question
  // from a removal is the path alone, so keep "query" and "delete" apart when editing either.
  apitypes::BlobQuery req;
  req.SHA256 = blobs;
  return call(*this, ctx, 60s, "POST", "/api/v1/admin/storage/blobs/query", token, body(req), out);
}

base::Error Client::DeleteBlobs(const base::Context& ctx, const std::string& token,
                                const std::vector<std::string>& blobs, apitypes::BlobsDeleted* out) {
  apitypes::BlobQuery req;
  req.SHA256 = blobs;
  // No check follows the decoding, so success here means that the hub answered 2xx with a readable
  // record; what was deleted must be read from *out.
  return call(*this, ctx, 60s, "POST", "/api/v1/admin/storage/blobs/delete", token, body(req), out);
}

// ---- streams, vote site, votes and channels ----

base::Error Client::Streams(const base::Context& ctx, apitypes::Streams* out) {
  // A public call: the empty token keeps the Authorization header out. An empty list of streams
  // passes, a missing one does not.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/streams", "", none, out,
              [](const apitypes::Streams& r) { return !r.Streams; });
}

base::Error Client::Announcements(const base::Context& ctx, apitypes::Announcements* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/announcements", "", none, out,
              [](const apitypes::Announcements& r) { return !r.Servers; });
}

// Common tail of the two site lists, both public and both required to hold Servers. The path comes
// in complete, with its query already escaped.
base::Error Client::siteList(const base::Context& ctx, const std::string& path, apitypes::SiteList* out) {
  return call(*this, ctx, kDefaultLimit, "GET", path, "", none, out,
              [](const apitypes::SiteList& r) { return !r.Servers; });
}

base::Error Client::SiteAnnounces(const base::Context& ctx, apitypes::SiteList* out) {
  return siteList(ctx, "/api/v1/site/announces", out);
}

base::Error Client::SiteRating(const base::Context& ctx, const std::string& period, apitypes::SiteList* out) {
  // The period is escaped but not checked against known values, so an unknown one is left to the
  // hub to judge.
  return siteList(ctx, "/api/v1/site/rating?" + EncodeQuery({{"period", period}}), out);
}

base::Error Client::VoteState(const base::Context& ctx, const std::string& token, apitypes::VoteState* out) {
  // The answer has the same record as VoteOptions, without a server in the request and without a
  // plausibility check.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/vote/state", token, none, out);
}

base::Error Client::VoteOptions(const base::Context& ctx, const std::string& token, int64_t serverID,
                                apitypes::VoteState* out) {
  // The server ID is sent as a query parameter: server 5 gives "/api/v1/vote/options?server=5".
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/vote/options?" + EncodeQuery({{"server", id(serverID)}}),
              token, none, out);
}

base::Error Client::Vote(const base::Context& ctx, const std::string& token, const apitypes::VoteRequest& req,
                         apitypes::VoteResult* out) {
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/vote", token, body(req), out);
}

base::Error Client::SearchProjects(const base::Context& ctx, const std::string& token, const std::string& q,
                                   apitypes::ProjectSearch* out) {
  // The parameter is sent even when q is empty, as "?q=", unlike in AdminChannels, where an empty
  // q is left out.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/projects/search?" + EncodeQuery({{"q", q}}), token, none,
              out, [](const apitypes::ProjectSearch& r) { return !r.Projects; });
}

base::Error Client::MyChannels(const base::Context& ctx, const std::string& token, apitypes::MyChannels* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/me/channels", token, none, out,
              [](const apitypes::MyChannels& r) { return !r.Channels; });
}

base::Error Client::AddChannel(const base::Context& ctx, const std::string& token, const apitypes::ChannelAdd& req,
                               apitypes::Channel* out) {
  // Adding has a limit of its own, 25 s, while the other channel calls keep the default one.
  return call(*this, ctx, 25s, "POST", "/api/v1/me/channels", token, body(req), out, noChannel);
}

base::Error Client::SetChannelProject(const base::Context& ctx, const std::string& token, int64_t channelID,
                                      int64_t projectID, apitypes::Channel* out) {
  // ProjectID is the one field set here; the channel itself is named in the path, and the changed
  // channel comes back.
  apitypes::ChannelUpdate req;
  req.ProjectID = projectID;
  return call(*this, ctx, kDefaultLimit, "PATCH", "/api/v1/me/channels/" + id(channelID), token, body(req), out,
              noChannel);
}

base::Error Client::RemoveChannel(const base::Context& ctx, const std::string& token, int64_t channelID) {
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/me/channels/" + id(channelID), token, none);
}

base::Error Client::ProjectChannels(const base::Context& ctx, const std::string& token, int64_t projectID,
                                    apitypes::ProjectChannels* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/manage/projects/" + id(projectID) + "/channels", token, none,
              out, noChannels);
}

base::Error Client::HideProjectChannel(const base::Context& ctx, const std::string& token, int64_t projectID,
                                       int64_t channelID, bool hide, apitypes::ProjectChannels* out) {
  // Project 7 and channel 12 give "/api/v1/manage/projects/7/channels/12/hide". Both IDs are
  // int64_t, so a swapped pair compiles and addresses something else.
  std::string path = "/api/v1/manage/projects/" + id(projectID) + "/channels/" + id(channelID) +
                     (hide ? "/hide" : "/show");
  // The answer is the project's whole channel record and not the one channel, so *out can replace
  // what the caller held before.
  return call(*this, ctx, kDefaultLimit, "POST", path, token, none, out, noChannels);
}

base::Error Client::AdminChannels(const base::Context& ctx, const std::string& token, const std::string& q,
                                  apitypes::AdminChannels* out) {
  std::string path = "/api/v1/admin/channels";
  // An empty search leaves the query out altogether, so the plain path asks for the unfiltered
  // list.
  if (!q.empty()) path += "?" + EncodeQuery({{"q", q}});
  return call(*this, ctx, kDefaultLimit, "GET", path, token, none, out,
              [](const apitypes::AdminChannels& r) { return !r.Channels || !r.Platforms; });
}

base::Error Client::AdminHideChannel(const base::Context& ctx, const std::string& token, int64_t channelID,
                                     bool hide, const std::string& note, apitypes::Channel* out) {
  std::string path = "/api/v1/admin/channels/" + id(channelID);
  // Showing takes no body, so the note is dropped on this branch; hiding sends it, also when it is
  // empty. Either way the single channel comes back and is checked by noChannel.
  if (!hide) return call(*this, ctx, kDefaultLimit, "POST", path + "/show", token, none, out, noChannel);
  apitypes::ChannelHide req;
  req.Note = note;
  return call(*this, ctx, kDefaultLimit, "POST", path + "/hide", token, body(req), out, noChannel);
}

// ---- audit journal and backups ----

base::Error Client::AuditLog(const base::Context& ctx, const std::string& token, const std::string& group,
                             const std::string& q, int64_t before, apitypes::AuditPage* out) {
  std::vector<std::pair<std::string, std::string>> members;
  // Parameters without a value are left out: before = 120, no group and q = "ban" give
  // "?before=120&q=ban", and with nothing set the path has no query at all. A before of 0 or less
  // therefore asks without that bound.
  if (before > 0) members.emplace_back("before", id(before));
  if (!group.empty()) members.emplace_back("group", group);
  if (!q.empty()) members.emplace_back("q", q);
  std::string path = "/api/v1/admin/audit";
  if (!members.empty()) path += "?" + EncodeQuery(members);
  // An empty Entries list is accepted, so a caller paging with before can take it as a page
  // without entries and not as an error.
  return call(*this, ctx, kDefaultLimit, "GET", path, token, none, out,
              [](const apitypes::AuditPage& r) { return !r.Entries; });
}

base::Error Client::BackupStatus(const base::Context& ctx, const std::string& token, apitypes::BackupStatus* out) {
  // Any record that decodes is accepted, so the state of the backups must be judged by the caller
  // from the fields of *out.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/backup", token, none, out);
}

}  // namespace hubclient
