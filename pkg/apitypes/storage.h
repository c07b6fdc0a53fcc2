// Storage records: the download grant that names the nodes serving a grant,
// the upload plans that say which blob goes to which node, the storage
// administration requests on blobs, and the administrators' view of the
// storage nodes with their traffic, limits, install commands and the roll-out
// of the node agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// A download grant: a bearer token the listed nodes accept for downloads.
struct DownloadPlan {
  std::string Grant;  // never empty in a plan from the hub
  base::Time ExpiresAt;
  std::vector<NodeAddr> Nodes;  // in the hub's order
};
JSONX_RECORD(DownloadPlan, JSONX_F(Grant, "grant"), JSONX_F(ExpiresAt, "expiresAt"), JSONX_F(Nodes, "nodes"));

// What an upload plan asks of one blob (UploadBlob::Status).
enum class BlobStatus { Have, Send, Conflict };
JSONX_ENUM(BlobStatus, {BlobStatus::Have, "have"}, {BlobStatus::Send, "send"}, {BlobStatus::Conflict, "conflict"});

// One blob of an upload plan. Status stays the hub's text: one this program
// does not know means "not now".
struct UploadBlob {
  std::string SHA256;  // the stored object's hash (the packed form's for a packed file)
  std::string Status;  // "have", "send", "conflict"; anything else: not now
  int64_t NodeID = 0;  // the node to send to
  std::string Grant;   // the grant for that node
};
JSONX_RECORD(UploadBlob, JSONX_F(SHA256, "sha256"), JSONX_F(Status, "status"), JSONX_OPT(NodeID, "nodeId"),
             JSONX_OPT(Grant, "grant"));

// Which blobs go to which node, with their grants.
struct UploadPlan {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one is a valid plan.
  std::optional<std::vector<UploadBlob>> Blobs;
  std::vector<NodeAddr> Nodes;  // the nodes the blobs refer to
  base::Time ExpiresAt;
};
JSONX_RECORD(UploadPlan, JSONX_F(Blobs, "blobs"), JSONX_F(Nodes, "nodes"), JSONX_F(ExpiresAt, "expiresAt"));

struct BlobRef {
  std::string SHA256;
  int64_t Size = 0;
};
JSONX_RECORD(BlobRef, JSONX_F(SHA256, "sha256"), JSONX_F(Size, "size"));

// Asks for upload grants for blobs.
struct UploadRequest {
  std::vector<BlobRef> Blobs;
  std::vector<int64_t> Avoid;  // storage node ids not to use
};
JSONX_RECORD(UploadRequest, JSONX_F(Blobs, "blobs"), JSONX_OPT(Avoid, "avoid"));

// Blob identities for a query or a deletion.
struct BlobQuery {
  std::vector<std::string> SHA256;
};
JSONX_RECORD(BlobQuery, JSONX_F(SHA256, "sha256"));

struct BlobState {
  std::string SHA256;
  int64_t Size = 0;
  std::string State;
  std::vector<int64_t> Nodes;  // ids of the nodes that hold it
};
JSONX_RECORD(BlobState, JSONX_F(SHA256, "sha256"), JSONX_F(Size, "size"), JSONX_F(State, "state"),
             JSONX_F(Nodes, "nodes"));

struct BlobStates {
  std::vector<BlobState> Blobs;
};
JSONX_RECORD(BlobStates, JSONX_F(Blobs, "blobs"));

struct BlobsDeleted {
  int64_t Deleting = 0;  // blobs sent for deletion from the nodes
};
JSONX_RECORD(BlobsDeleted, JSONX_F(Deleting, "deleting"));

// Traffic of a node in the provider's current period.
struct NodeTraffic {
  int64_t UsedBytes = 0;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  std::optional<base::Time> PeriodStart;
  std::optional<base::Time> PeriodEnd;
};
JSONX_RECORD(NodeTraffic, JSONX_F(UsedBytes, "usedBytes"), JSONX_F(RxBytes, "rxBytes"), JSONX_F(TxBytes, "txBytes"),
             JSONX_OPT(PeriodStart, "periodStart"), JSONX_OPT(PeriodEnd, "periodEnd"));

struct NodeLimits {
  int64_t TrafficLimitBytes = 0;  // per period, 0 = no limit
  int64_t TrafficResetDay = 0;    // day of the month the period begins, 1 to 28
  std::string TrafficMode;        // "sum" or "out"
  int64_t MaxConnections = 0;     // 0 = the node's default
  int64_t SpeedLimitBps = 0;      // bytes per second, 0 = no limit
  int64_t DiskReserveBytes = 0;   // free space the node keeps
};
JSONX_RECORD(NodeLimits, JSONX_F(TrafficLimitBytes, "trafficLimitBytes"), JSONX_F(TrafficResetDay, "trafficResetDay"),
             JSONX_F(TrafficMode, "trafficMode"), JSONX_F(MaxConnections, "maxConnections"),
             JSONX_F(SpeedLimitBps, "speedLimitBps"), JSONX_F(DiskReserveBytes, "diskReserveBytes"));

// A storage node as the administrators see it.
struct Node {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Location;
  std::string State;  // "pending", "disabled", "offline", "unreachable", "exhausted", "syncing", "active"
  bool Enabled = false;
  std::string Problem;  // why the node is unreachable
  std::string AgentVersion;
  std::optional<base::Time> JoinedAt;
  std::optional<base::Time> LastSeenAt;
  int64_t DiskTotalBytes = 0;
  int64_t DiskFreeBytes = 0;
  int64_t Blobs = 0;
  int64_t BlobBytes = 0;
  int64_t MissingBlobs = 0;  // library blobs the node still lacks
  int64_t Transfers = 0;     // running now
  int64_t Tasks = 0;
  int64_t FailingTasks = 0;
  std::string LastTaskError;
  NodeTraffic Traffic;
  NodeLimits Limits;
};
JSONX_RECORD(Node, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(URL, "url"), JSONX_F(Location, "location"),
             JSONX_F(State, "state"), JSONX_F(Enabled, "enabled"), JSONX_OPT(Problem, "problem"),
             JSONX_F(AgentVersion, "agentVersion"), JSONX_OPT(JoinedAt, "joinedAt"),
             JSONX_OPT(LastSeenAt, "lastSeenAt"), JSONX_F(DiskTotalBytes, "diskTotalBytes"),
             JSONX_F(DiskFreeBytes, "diskFreeBytes"), JSONX_F(Blobs, "blobs"), JSONX_F(BlobBytes, "blobBytes"),
             JSONX_F(MissingBlobs, "missingBlobs"), JSONX_F(Transfers, "transfers"), JSONX_F(Tasks, "tasks"),
             JSONX_F(FailingTasks, "failingTasks"), JSONX_OPT(LastTaskError, "lastTaskError"),
             JSONX_F(Traffic, "traffic"), JSONX_F(Limits, "limits"));

// One node in the roll-out of a new node agent.
struct AgentRolloutNode {
  int64_t ID = 0;
  std::string Name;
  std::string Version;  // the agent version the node runs
  std::string State;    // "updated", "updating" or "waiting"
  std::string Hold;     // why it waits: "turn", "soak", "peer", "self", "last"
  std::optional<base::Time> UpdatedAt;
  std::optional<base::Time> CheckedAt;
};
JSONX_RECORD(AgentRolloutNode, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Version, "version"),
             JSONX_F(State, "state"), JSONX_OPT(Hold, "hold"), JSONX_OPT(UpdatedAt, "updatedAt"),
             JSONX_OPT(CheckedAt, "checkedAt"));

// The roll-out of a node agent version across the nodes.
struct AgentRollout {
  std::string Version;
  std::string State;  // "rolling", "done" or "failed"
  std::string FailedNode;
  std::string FailedError;
  std::optional<base::Time> FailedAt;
  std::optional<base::Time> NextAt;  // when the next node is offered the version
  std::vector<AgentRolloutNode> Nodes;
};
JSONX_RECORD(AgentRollout, JSONX_F(Version, "version"), JSONX_F(State, "state"), JSONX_OPT(FailedNode, "failedNode"),
             JSONX_OPT(FailedError, "failedError"), JSONX_OPT(FailedAt, "failedAt"), JSONX_OPT(NextAt, "nextAt"),
             JSONX_F(Nodes, "nodes"));

struct NodeList {
  std::vector<Node> Nodes;
  int64_t LibraryBlobs = 0;  // blobs the library holds
  int64_t LibraryBytes = 0;
  std::optional<AgentRollout> AgentUpdate;  // absent when no roll-out is known
};
JSONX_RECORD(NodeList, JSONX_F(Nodes, "nodes"), JSONX_F(LibraryBlobs, "libraryBlobs"),
             JSONX_F(LibraryBytes, "libraryBytes"), JSONX_OPT(AgentUpdate, "agentUpdate"));

// A new storage node.
struct NodeCreate {
  std::string Name;
  std::string Domain;
  std::string Location;
};
JSONX_RECORD(NodeCreate, JSONX_F(Name, "name"), JSONX_F(Domain, "domain"), JSONX_F(Location, "location"));

// A change of a node's settings; only the members given are sent.
struct NodeUpdate {
  std::optional<std::string> Domain;
  std::optional<std::string> Location;
  std::optional<bool> Enabled;
  std::optional<int64_t> TrafficLimitBytes;
  std::optional<int64_t> TrafficResetDay;
  std::optional<std::string> TrafficMode;
  std::optional<int64_t> MaxConnections;
  std::optional<int64_t> SpeedLimitBps;
  std::optional<int64_t> DiskReserveBytes;
};
JSONX_RECORD(NodeUpdate, JSONX_OPT(Domain, "domain"), JSONX_OPT(Location, "location"), JSONX_OPT(Enabled, "enabled"),
             JSONX_OPT(TrafficLimitBytes, "trafficLimitBytes"), JSONX_OPT(TrafficResetDay, "trafficResetDay"),
             JSONX_OPT(TrafficMode, "trafficMode"), JSONX_OPT(MaxConnections, "maxConnections"),
             JSONX_OPT(SpeedLimitBps, "speedLimitBps"), JSONX_OPT(DiskReserveBytes, "diskReserveBytes"));

// A node with the one-time command that installs its agent.
struct NodeInstall {
  struct Node Node;
  std::string Command;    // run as root on the node's server; valid once, until ExpiresAt
  std::string JoinToken;  // the agent's one-time join token; not shown
  base::Time ExpiresAt;
};
JSONX_RECORD(NodeInstall, JSONX_F(Node, "node"), JSONX_F(Command, "command"), JSONX_F(JoinToken, "joinToken"),
             JSONX_F(ExpiresAt, "expiresAt"));

}  // namespace apitypes
