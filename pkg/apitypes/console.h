// Administrator console records: project review and access decisions, the
// review queue counts and the administrators' project list, the feed of
// recent version publications, the audit journal and the hub's backup state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/apitypes/projects.h"

namespace apitypes {

// Opens or closes uploads and sets the build size limit; only the members
// given are sent.
struct AdminProjectUpdate {
  std::optional<bool> UploadEnabled;
  std::optional<int64_t> MaxVersionBytes;  // 0 returns the project to the common limit
};
JSONX_RECORD(AdminProjectUpdate, JSONX_OPT(UploadEnabled, "uploadEnabled"),
             JSONX_OPT(MaxVersionBytes, "maxVersionBytes"));

// Approves or rejects a submitted project.
struct ProjectDecision {
  bool Approve = false;
  std::string Note;  // reason of a rejection, read by the owner
};
JSONX_RECORD(ProjectDecision, JSONX_F(Approve, "approve"), JSONX_F(Note, "note"));

// Blocks or unblocks a project.
struct ProjectBlock {
  bool Blocked = false;
  std::string Note;
};
JSONX_RECORD(ProjectBlock, JSONX_F(Blocked, "blocked"), JSONX_F(Note, "note"));

struct AdminSummary {
  int64_t Review = 0;    // projects waiting for review
  int64_t Requests = 0;  // projects asking for upload access
};
JSONX_RECORD(AdminSummary, JSONX_F(Review, "review"), JSONX_F(Requests, "requests"));

// One page of the administrators' project list, with the queue counts flat
// in the same object.
struct AdminProjects {
  std::vector<ManagedProject> Projects;
  int64_t Total = 0;  // matching projects in all
  AdminSummary Summary;
};
JSONX_RECORD(AdminProjects, JSONX_F(Projects, "projects"), JSONX_F(Total, "total"), JSONX_EMBED(Summary));

// One published version.
struct Publication {
  int64_t ProjectID = 0;
  std::string ProjectName;
  int64_t PackageID = 0;
  std::string PackageTitle;
  struct Version Version;
  std::string By;  // who published it
};
JSONX_RECORD(Publication, JSONX_F(ProjectID, "projectId"), JSONX_F(ProjectName, "projectName"),
             JSONX_F(PackageID, "packageId"), JSONX_F(PackageTitle, "packageTitle"), JSONX_F(Version, "version"),
             JSONX_F(By, "by"));

struct Publications {
  std::vector<Publication> Items;  // in the hub's order
};
JSONX_RECORD(Publications, JSONX_F(Items, "items"));

// One entry of the audit journal.
struct AuditEntry {
  int64_t ID = 0;
  base::Time At;
  int64_t ActorID = 0;  // 0 for the hub itself or a node
  std::string Actor;    // the account's name, empty when unknown
  std::string Action;   // e.g. "login", "node_create", "version_publish"
  std::string Target;   // kind, ":" and id, e.g. "node:7"
  std::map<std::string, nlohmann::json> Meta;  // details of the action
  std::string IP;
};
JSONX_RECORD(AuditEntry, JSONX_F(ID, "id"), JSONX_F(At, "at"), JSONX_F(ActorID, "actorId"), JSONX_F(Actor, "actor"),
             JSONX_F(Action, "action"), JSONX_F(Target, "target"), JSONX_F(Meta, "meta"), JSONX_OPT(IP, "ip"));

// One page of the audit journal, newest first.
struct AuditPage {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one is a valid page.
  std::optional<std::vector<AuditEntry>> Entries;
  int64_t Next = 0;  // pass as "before" for the next, older page; 0 when none
};
JSONX_RECORD(AuditPage, JSONX_F(Entries, "entries"), JSONX_F(Next, "next"));

// One store of backup copies.
struct BackupStore {
  bool OK = false;
  std::string Error;
  int64_t Snapshots = 0;  // copies kept
  int64_t Bytes = 0;      // space they take
};
JSONX_RECORD(BackupStore, JSONX_F(OK, "ok"), JSONX_OPT(Error, "error"), JSONX_F(Snapshots, "snapshots"),
             JSONX_F(Bytes, "bytes"));

// The state of the hub's backups.
struct BackupStatus {
  bool Known = false;  // a backup has run at least once
  base::Time Time;     // of the last backup
  bool OK = false;
  bool Stale = false;  // the last backup is too old
  std::string Error;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t New = 0;  // parts changed since the previous backup
  int64_t NewBytes = 0;
  BackupStore Local;               // copies on the hub's own server
  std::optional<BackupStore> Box;  // absent when no outside store is connected
};
JSONX_RECORD(BackupStatus, JSONX_F(Known, "known"), JSONX_F(Time, "time"), JSONX_F(OK, "ok"), JSONX_F(Stale, "stale"),
             JSONX_OPT(Error, "error"), JSONX_F(Files, "files"), JSONX_F(Bytes, "bytes"), JSONX_F(New, "new"),
             JSONX_F(NewBytes, "newBytes"), JSONX_F(Local, "local"), JSONX_OPT(Box, "box"));

}  // namespace apitypes
