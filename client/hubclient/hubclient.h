// The hub client: the application's only way to the hub's REST interface.
//
// One Client is built at start-up and shared by every thread:
//
//   std::shared_ptr<hubclient::Client> hub;
//   if (base::Error e = hubclient::New("https://hub.example", TAVRIN_VERSION, &hub)) ...
//   apitypes::Me me;
//   if (base::Error e = hub->Me(ctx, token, &me)) {
//     if (hubclient::IsUnauthorized(e)) ...       // session refused
//     if (base::Is(e, hubclient::ErrNotHub)) ...   // something else answers
//   }
//
// Every request carries its own time limit (narrowing the caller's context),
// is paced process-wide (a burst of 3, then 4 per second; not for a loopback
// hub) and reads at most its answer cap. A non-2xx answer is an APIError with
// the hub's code, message and retry delay; an answer that is not the hub's
// (too large, not the expected JSON, a field the hub always fills missing) is
// ErrNotHub. Transport failures are NetError values (client/hubclient/http.h)
// or the context's error. Nothing is retried here.
//
// Endpoint methods take the caller's context first, then their arguments, and
// write the answer record into the last (out) argument, which may be null when
// the caller does not want it; on an error the record is of no use. The
// records are those of pkg/apitypes; include the headers you need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/hubclient/http.h"
#include "client/hubclient/pacer.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/target.h"

namespace apitypes {
enum class StatKind;
struct Ping;
struct AuthProviders;
struct LoginStart;
struct LoginStarted;
struct LoginPoll;
struct Me;
struct Sessions;
struct Projects;
struct Catalog;
struct CatalogPage;
struct DownloadPlan;
struct ManagedProjects;
struct ManagedProject;
struct ProjectDetails;
struct PageUpdate;
struct Media;
struct Package;
struct PackageCreate;
struct PackageUpdate;
struct VersionCreated;
struct Version;
struct ExecChanges;
struct VersionUploadPlan;
struct VersionPublish;
struct Members;
struct InviteCreated;
struct AdminProjects;
struct AdminSummary;
struct AdminProjectUpdate;
struct ProjectDecision;
struct ProjectBlock;
struct Publications;
struct AppUpdate;
struct AppReleases;
struct AppRelease;
struct AppReleaseUpdate;
struct ProjectStats;
struct NodeList;
struct NodeCreate;
struct NodeInstall;
struct NodeUpdate;
struct Node;
struct BlobRef;
struct UploadPlan;
struct BlobStates;
struct BlobsDeleted;
struct Streams;
struct Announcements;
struct SiteList;
struct VoteState;
struct VoteRequest;
struct VoteResult;
struct ProjectSearch;
struct MyChannels;
struct ChannelAdd;
struct Channel;
struct ProjectChannels;
struct AdminChannels;
struct AuditPage;
struct BackupStatus;
}  // namespace apitypes

namespace hubclient {

using base::Duration;

// "по адресу hub отвечает другая служба": the answer does not come from a hub.
// Plausibility checks return it bare; wrapped forms carry a detail after it.
extern const base::Error ErrNotHub;

// The error of a non-2xx answer (or of a request refused before sending, like
// an unknown sign-in provider).
class APIError : public base::ErrorNode {
 public:
  APIError(int64_t status, std::string code, std::string message, Duration retryAfter = {})
      : Status(status), Code(std::move(code)), HubMessage(std::move(message)), RetryAfter(retryAfter) {}
  int64_t Status;
  std::string Code;      // the hub's error code, empty when the body was not an error record
  std::string HubMessage;  // the hub's message
  Duration RetryAfter;   // from "Retry-After" (1 to 86400 s), else 0
  // The hub's message, or "hub ответил кодом <status>".
  std::string Message() const override;
};

// True when the chain holds an APIError with code "unauthorized" or "banned".
bool IsUnauthorized(const base::Error& err);
// The Code of the APIError in the chain, or "".
std::string ErrorCode(const base::Error& err);
// The RetryAfter of the APIError in the chain, or 0.
Duration RetryAfter(const base::Error& err);


// The built-in hub address quoted in the address-form message.
extern const char* const kDefaultHubURL;

// The checked form of a hub address.
struct HubURL {
  std::string scheme;  // "https" or "http", lower case
  std::string host;    // as written, with brackets for IPv6, without port
  std::string port;    // empty when none
  std::string path;    // without trailing "/", may be empty
  // scheme://host[:port]path
  std::string String() const;
};

// Checks a hub address: blanks and trailing "/" trimmed; https anywhere, http
// only to a loopback host; no user information, query or fragment.
base::Error CheckURL(std::string_view text, HubURL* out);

// What one request looks like before it leaves; for tests and diagnostics.
struct RequestInfo {
  std::string method;
  std::string path;  // with its query
  Duration limit;
  size_t maxAnswer;
  // Time left of the caller's context when it has a deadline: the request
  // ends at the earlier of the two.
  std::optional<Duration> callerLeft;
};

struct Options {
  // The pacer's clock; the system clock when null.
  base::Clock* clock = nullptr;
  // Pace even a loopback hub (tests of the pacing).
  bool paceLoopback = false;
  // Called for every request just before pacing.
  std::function<void(const RequestInfo&)> onRequest;
  // Tests only: a CA file that replaces the system's for a loopback hub
  // over https (a test server's certificate); ignored for any other hub.
  std::string caFile;
};

class Client;

// Builds a client for the base address (checked with CheckURL) and the
// application's version (for the user agent).
base::Error New(std::string_view baseURL, std::string_view version, std::shared_ptr<Client>* out,
                Options opts = {});

// Answer caps and limits of the exchanges.
inline constexpr size_t kMaxJSONAnswer = 4 * 1024 * 1024;
// The memory a decoded JSON answer may take: an answer of many tiny elements
// that would inflate past it is refused as not the hub's.
inline constexpr size_t kMaxAnswerMemory = 8 * kMaxJSONAnswer;
inline constexpr size_t kMaxMediaAnswer = 8 * 1024 * 1024;
inline constexpr size_t kMaxManifestGzip = 32 * 1024 * 1024;
inline constexpr size_t kMaxManifest = 96 * 1024 * 1024;
inline constexpr Duration kDefaultLimit = std::chrono::seconds(15);

class Client {
 public:
  Client(HubURL base, std::string userAgent, Options opts);

  // The checked base address, without trailing slash.
  std::string BaseURL() const { return baseText_; }
  const std::string& userAgent() const { return userAgent_; }
  bool paced() const { return pace_ != nullptr; }

  // ---- reachability ----
  // GET /api/v1/ping; latency includes any wait for the pacer.
  base::Error Ping(const base::Context& ctx, apitypes::Ping* out, Duration* latency);

  // ---- sign-in and account ----
  base::Error Providers(const base::Context& ctx, apitypes::AuthProviders* out);
  base::Error StartLogin(const base::Context& ctx, const std::string& token, const apitypes::LoginStart& req,
                         apitypes::LoginStarted* out);
  base::Error SubmitEmailCode(const base::Context& ctx, const std::string& pollToken, const std::string& code,
                              apitypes::LoginPoll* out);
  base::Error PollLogin(const base::Context& ctx, const std::string& pollToken, Duration wait,
                        apitypes::LoginPoll* out);
  base::Error CancelLogin(const base::Context& ctx, const std::string& pollToken);
  base::Error Logout(const base::Context& ctx, const std::string& token);
  base::Error Me(const base::Context& ctx, const std::string& token, apitypes::Me* out);
  base::Error Sessions(const base::Context& ctx, const std::string& token, apitypes::Sessions* out);
  base::Error RevokeSession(const base::Context& ctx, const std::string& token, int64_t sessionID);
  base::Error UnlinkIdentity(const base::Context& ctx, const std::string& token, const std::string& provider);
  base::Error Projects(const base::Context& ctx, const std::string& token, apitypes::Projects* out);

  // ---- catalog, manifests, download grant ----
  base::Error Catalog(const base::Context& ctx, apitypes::Catalog* out);
  base::Error CatalogPage(const base::Context& ctx, int64_t projectID, apitypes::CatalogPage* out);
  // The decompressed manifest bytes (at most 96 MiB).
  base::Error CatalogManifest(const base::Context& ctx, const std::string& token, int64_t versionID,
                              std::string* out);
  base::Error Downloads(const base::Context& ctx, const std::string& token, apitypes::DownloadPlan* out);

  // ---- project management ----
  base::Error ManagedProjects(const base::Context& ctx, const std::string& token, apitypes::ManagedProjects* out);
  base::Error ManagedProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                             apitypes::ProjectDetails* out);
  base::Error SetProjectPage(const base::Context& ctx, const std::string& token, int64_t projectID,
                             const apitypes::PageUpdate& page, apitypes::ProjectDetails* out);
  base::Error RequestProjectAccess(const base::Context& ctx, const std::string& token, int64_t projectID,
                                   apitypes::ProjectDetails* out);
  base::Error SubmitProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                            apitypes::ProjectDetails* out);
  base::Error WithdrawProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                              apitypes::ProjectDetails* out);
  // The kind is one escaped path segment; "", "." and ".." are refused.
  base::Error AddProjectMedia(const base::Context& ctx, const std::string& token, int64_t projectID,
                              const std::string& kind, const std::string& image, apitypes::Media* out);
  base::Error DeleteProjectMedia(const base::Context& ctx, const std::string& token, int64_t mediaID);
  base::Error CreatePackage(const base::Context& ctx, const std::string& token, int64_t projectID,
                            const apitypes::PackageCreate& req, apitypes::Package* out);
  base::Error UpdatePackage(const base::Context& ctx, const std::string& token, int64_t packageID,
                            const apitypes::PackageUpdate& req, apitypes::Package* out);
  base::Error DeletePackage(const base::Context& ctx, const std::string& token, int64_t packageID);
  // Sends the manifest bytes as one gzip stream.
  base::Error CreateVersion(const base::Context& ctx, const std::string& token, int64_t packageID,
                            const std::string& manifest, apitypes::VersionCreated* out);
  base::Error Version(const base::Context& ctx, const std::string& token, int64_t versionID,
                      apitypes::Version* out);
  base::Error VersionManifest(const base::Context& ctx, const std::string& token, int64_t versionID,
                              std::string* out);
  base::Error VersionExecChanges(const base::Context& ctx, const std::string& token, int64_t versionID,
                                 apitypes::ExecChanges* out);
  base::Error VersionUploads(const base::Context& ctx, const std::string& token, int64_t versionID,
                             const std::string& after, const std::vector<int64_t>& avoid,
                             apitypes::VersionUploadPlan* out);
  base::Error PublishVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                             const apitypes::VersionPublish& req, apitypes::Version* out);
  base::Error SetCurrentVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                                apitypes::Package* out);
  base::Error DeleteVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                            apitypes::Package* out);
  base::Error ProjectMembers(const base::Context& ctx, const std::string& token, int64_t projectID,
                             apitypes::Members* out);
  base::Error InviteMember(const base::Context& ctx, const std::string& token, int64_t projectID,
                           apitypes::InviteCreated* out);
  base::Error RemoveMember(const base::Context& ctx, const std::string& token, int64_t projectID, int64_t userID);
  base::Error AcceptInvite(const base::Context& ctx, const std::string& token, const std::string& code,
                           apitypes::ManagedProject* out);

  // ---- administration of projects ----
  base::Error AdminProjects(const base::Context& ctx, const std::string& token, const std::string& filter,
                            const std::string& q, int64_t limit, int64_t offset, apitypes::AdminProjects* out);
  base::Error AdminSummary(const base::Context& ctx, const std::string& token, apitypes::AdminSummary* out);
  base::Error AdminUpdateProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                 const apitypes::AdminProjectUpdate& req, apitypes::ProjectDetails* out);
  base::Error ReviewProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                            const apitypes::ProjectDecision& req, apitypes::ProjectDetails* out);
  base::Error BlockProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                           const apitypes::ProjectBlock& req, apitypes::ProjectDetails* out);
  base::Error UnpublishProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                               apitypes::ProjectDetails* out);
  base::Error Publications(const base::Context& ctx, const std::string& token, int64_t limit,
                           apitypes::Publications* out);

  // ---- hub images ----
  // The path must be "/media/<64 lower-case hex>.jpg" or ".png"; the bytes
  // come back undecoded (at most 8 MiB).
  base::Error Media(const base::Context& ctx, const std::string& path, std::string* out);

  // ---- application releases ----
  base::Error AppUpdate(const base::Context& ctx, const std::string& token, const std::string& os,
                        const std::string& arch, const std::string& version, apitypes::AppUpdate* out);
  base::Error Releases(const base::Context& ctx, const std::string& token, apitypes::AppReleases* out);
  base::Error CreateRelease(const base::Context& ctx, const std::string& token, const std::string& signedToken,
                            apitypes::AppRelease* out);
  base::Error PublishRelease(const base::Context& ctx, const std::string& token, int64_t releaseID,
                             apitypes::AppRelease* out);
  base::Error WithdrawRelease(const base::Context& ctx, const std::string& token, int64_t releaseID,
                              apitypes::AppRelease* out);
  base::Error SetReleaseMandatory(const base::Context& ctx, const std::string& token, int64_t releaseID,
                                  bool mandatory, apitypes::AppRelease* out);
  base::Error DeleteRelease(const base::Context& ctx, const std::string& token, int64_t releaseID);

  // ---- statistics ----
  base::Error ReportStat(const base::Context& ctx, const std::string& token, int64_t packageID,
                         apitypes::StatKind kind);
  base::Error ProjectStats(const base::Context& ctx, const std::string& token, int64_t projectID, int64_t days,
                           apitypes::ProjectStats* out);

  // ---- storage nodes and storage administration ----
  base::Error Nodes(const base::Context& ctx, const std::string& token, apitypes::NodeList* out);
  base::Error AddNode(const base::Context& ctx, const std::string& token, const apitypes::NodeCreate& req,
                      apitypes::NodeInstall* out);
  base::Error NodeInstall(const base::Context& ctx, const std::string& token, int64_t nodeID,
                          apitypes::NodeInstall* out);
  base::Error UpdateNode(const base::Context& ctx, const std::string& token, int64_t nodeID,
                         const apitypes::NodeUpdate& req, apitypes::Node* out);
  base::Error DeleteNode(const base::Context& ctx, const std::string& token, int64_t nodeID, bool force);
  base::Error UploadPlan(const base::Context& ctx, const std::string& token, const std::vector<apitypes::BlobRef>& blobs,
                         const std::vector<int64_t>& avoid, apitypes::UploadPlan* out);
  base::Error DownloadPlan(const base::Context& ctx, const std::string& token, apitypes::DownloadPlan* out);
  base::Error BlobStates(const base::Context& ctx, const std::string& token, const std::vector<std::string>& blobs,
                         apitypes::BlobStates* out);
  base::Error DeleteBlobs(const base::Context& ctx, const std::string& token, const std::vector<std::string>& blobs,
                          apitypes::BlobsDeleted* out);

  // ---- streams, vote site, votes and channels ----
  base::Error Streams(const base::Context& ctx, apitypes::Streams* out);
  base::Error Announcements(const base::Context& ctx, apitypes::Announcements* out);
  base::Error SiteAnnounces(const base::Context& ctx, apitypes::SiteList* out);
  base::Error SiteRating(const base::Context& ctx, const std::string& period, apitypes::SiteList* out);
  base::Error VoteState(const base::Context& ctx, const std::string& token, apitypes::VoteState* out);
  base::Error VoteOptions(const base::Context& ctx, const std::string& token, int64_t serverID,
                          apitypes::VoteState* out);
  base::Error Vote(const base::Context& ctx, const std::string& token, const apitypes::VoteRequest& req,
                   apitypes::VoteResult* out);
  base::Error SearchProjects(const base::Context& ctx, const std::string& token, const std::string& q,
                             apitypes::ProjectSearch* out);
  base::Error MyChannels(const base::Context& ctx, const std::string& token, apitypes::MyChannels* out);
  base::Error AddChannel(const base::Context& ctx, const std::string& token, const apitypes::ChannelAdd& req,
                         apitypes::Channel* out);
  base::Error SetChannelProject(const base::Context& ctx, const std::string& token, int64_t channelID,
                                int64_t projectID, apitypes::Channel* out);
  base::Error RemoveChannel(const base::Context& ctx, const std::string& token, int64_t channelID);
  base::Error ProjectChannels(const base::Context& ctx, const std::string& token, int64_t projectID,
                              apitypes::ProjectChannels* out);
  base::Error HideProjectChannel(const base::Context& ctx, const std::string& token, int64_t projectID,
                                 int64_t channelID, bool hide, apitypes::ProjectChannels* out);
  base::Error AdminChannels(const base::Context& ctx, const std::string& token, const std::string& q,
                            apitypes::AdminChannels* out);
  base::Error AdminHideChannel(const base::Context& ctx, const std::string& token, int64_t channelID, bool hide,
                               const std::string& note, apitypes::Channel* out);

  // ---- audit journal and backups ----
  base::Error AuditLog(const base::Context& ctx, const std::string& token, const std::string& group,
                       const std::string& q, int64_t before, apitypes::AuditPage* out);
  base::Error BackupStatus(const base::Context& ctx, const std::string& token, apitypes::BackupStatus* out);

  // ---- exchanges (used by the endpoint methods) ----

  // One exchange: the answer body (at most maxAnswer bytes) and status. A
  // body pointer that is null sends no body; a content type goes with a body.
  base::Error send(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& token, const std::string* body, const std::string& contentType,
                   Duration limit, size_t maxAnswer, std::string* answer, int64_t* status);

  // One JSON call: `encodeReq` gives the request's JSON (absent: no body),
  // `decodeAns` reads a 2xx answer other than 204 (absent: ignored).
  base::Error doWithin(const base::Context& ctx, Duration limit, const std::string& method, const std::string& path,
                       const std::string& token, const std::optional<std::string>& reqJSON,
                       const std::function<base::Error(std::string_view)>& decodeAns);

 private:
  // The exchange under send: body bytes go to the sink.
  base::Error exchange(const base::Context& ctx, const std::string& method, const std::string& path,
                       const std::string& token, const std::string* body, const std::string& contentType,
                       Duration limit, size_t maxAnswer, BodySink& sink, HTTPResponse* resp);
  base::Error manifestAt(const base::Context& ctx, const std::string& path, const std::string& token,
                         std::string* out);
  base::Error details(const base::Context& ctx, const std::string& method, const std::string& path,
                      const std::string& token, const std::optional<std::string>& reqJSON,
                      apitypes::ProjectDetails* out);
  base::Error releaseAction(const base::Context& ctx, const std::string& method, const std::string& path,
                            const std::string& token, const std::optional<std::string>& reqJSON,
                            apitypes::AppRelease* out);
  base::Error siteList(const base::Context& ctx, const std::string& path, apitypes::SiteList* out);
  std::string urlFor(const std::string& path) const;

  HubURL base_;
  std::string baseText_;
  std::string userAgent_;
  Options opts_;
  std::unique_ptr<pacer> pace_;
  std::unique_ptr<HTTP> http_;
};

// ---- request building helpers ----

// Query escaping: letters, digits and "-_.~" stay, space becomes "+", every
// other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Path-segment escaping: letters, digits, "-_.~" and "$&+:=@" stay, every
// other byte %XX.
std::string PathEscape(std::string_view s);
// Members written in ascending key order, "k=v" joined by "&", both escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace hubclient
