// Project records shared by the library, publishing and administration: a
// project as its managers see it with its page, pictures, limits, review
// history, packages and versions, plus the request that accepts a helper
// invite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// A project as its owner, a helper or an administrator sees it.
struct ManagedProject {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
  bool InRating = false;
  std::string Role;  // "owner", "helper" or "admin"
  bool UploadEnabled = false;
  std::optional<base::Time> AccessRequestedAt;
  std::string Status;  // "draft", "review", "published", "rejected"
  bool Blocked = false;
  int64_t Packages = 0;
  std::string Logo;  // hub image path, empty when none
  std::optional<base::Time> SubmittedAt;
  int64_t MaxVersionBytes = 0;
};
JSONX_RECORD(ManagedProject, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Domain, "domain"),
             JSONX_F(InRating, "inRating"), JSONX_F(Role, "role"), JSONX_F(UploadEnabled, "uploadEnabled"),
             JSONX_OPT(AccessRequestedAt, "accessRequestedAt"), JSONX_F(Status, "status"),
             JSONX_F(Blocked, "blocked"), JSONX_F(Packages, "packages"), JSONX_F(Logo, "logo"),
             JSONX_OPT(SubmittedAt, "submittedAt"), JSONX_F(MaxVersionBytes, "maxVersionBytes"));

struct ProjectLink {
  std::string Kind;  // "site", "telegram", "discord", "vk", "youtube", "other"
  std::string URL;
};
JSONX_RECORD(ProjectLink, JSONX_F(Kind, "kind"), JSONX_F(URL, "url"));

// The owner-written project page.
struct ProjectPage {
  std::string About;  // replaces the vote site's description when not empty
  std::string AboutEn;
  std::vector<ProjectLink> Links;
};
JSONX_RECORD(ProjectPage, JSONX_F(About, "about"), JSONX_F(AboutEn, "aboutEn"), JSONX_F(Links, "links"));

// One project picture.
struct Media {
  int64_t ID = 0;
  std::string Kind;  // "logo", "banner" or "shot"
  std::string Path;  // "/media/<sha256>.jpg" or ".png"
  int64_t Width = 0;
  int64_t Height = 0;
};
JSONX_RECORD(Media, JSONX_F(ID, "id"), JSONX_F(Kind, "kind"), JSONX_F(Path, "path"), JSONX_F(Width, "width"),
             JSONX_F(Height, "height"));

struct ProjectLimits {
  int64_t MaxVersionBytes = 0;
  int64_t MaxFiles = 0;
  int64_t MaxPackages = 0;
  int64_t MaxShots = 0;
  int64_t MaxImageBytes = 0;
  int64_t MaxHelpers = 0;
  int64_t MaxAbout = 0;  // characters
  int64_t MaxLinks = 0;
};
JSONX_RECORD(ProjectLimits, JSONX_F(MaxVersionBytes, "maxVersionBytes"), JSONX_F(MaxFiles, "maxFiles"),
             JSONX_F(MaxPackages, "maxPackages"), JSONX_F(MaxShots, "maxShots"),
             JSONX_F(MaxImageBytes, "maxImageBytes"), JSONX_F(MaxHelpers, "maxHelpers"),
             JSONX_F(MaxAbout, "maxAbout"), JSONX_F(MaxLinks, "maxLinks"));

// Review and block history of a project.
struct ProjectReview {
  std::optional<base::Time> SubmittedAt;
  std::optional<base::Time> ReviewedAt;
  std::optional<base::Time> PublishedAt;
  std::string Note;       // reason of a rejection
  std::string BlockNote;  // reason of a block
};
JSONX_RECORD(ProjectReview, JSONX_OPT(SubmittedAt, "submittedAt"), JSONX_OPT(ReviewedAt, "reviewedAt"),
             JSONX_OPT(PublishedAt, "publishedAt"), JSONX_F(Note, "note"), JSONX_F(BlockNote, "blockNote"));

// Where a version stands (Version::State).
enum class VersionState { Uploading, Ready, Published };
JSONX_ENUM(VersionState, {VersionState::Uploading, "uploading"}, {VersionState::Ready, "ready"},
           {VersionState::Published, "published"});

// One version of a package. State stays the hub's text.
struct Version {
  int64_t ID = 0;
  int64_t PackageID = 0;
  int64_t Number = 0;
  std::string State;  // "uploading", "ready" or "published"
  std::string ManifestID;
  int64_t Files = 0;
  int64_t TotalBytes = 0;
  int64_t NewBytes = 0;
  int64_t ExecFiles = 0;
  int64_t ExecAdded = 0;
  int64_t ExecChanged = 0;
  int64_t MissingBlobs = 0;  // blobs the storage nodes still lack
  int64_t MissingBytes = 0;
  std::string Changelog;
  base::Time CreatedAt;
  std::optional<base::Time> ReadyAt;
  std::optional<base::Time> PublishedAt;
  bool Current = false;
};
JSONX_RECORD(Version, JSONX_F(ID, "id"), JSONX_F(PackageID, "packageId"), JSONX_F(Number, "number"),
             JSONX_F(State, "state"), JSONX_F(ManifestID, "manifestId"), JSONX_F(Files, "files"),
             JSONX_F(TotalBytes, "totalBytes"), JSONX_F(NewBytes, "newBytes"), JSONX_F(ExecFiles, "execFiles"),
             JSONX_F(ExecAdded, "execAdded"), JSONX_F(ExecChanged, "execChanged"),
             JSONX_F(MissingBlobs, "missingBlobs"), JSONX_F(MissingBytes, "missingBytes"),
             JSONX_F(Changelog, "changelog"), JSONX_F(CreatedAt, "createdAt"), JSONX_OPT(ReadyAt, "readyAt"),
             JSONX_OPT(PublishedAt, "publishedAt"), JSONX_F(Current, "current"));

// The state of a version; none for a state this program does not know.
inline std::optional<VersionState> StateOf(const Version& v) { return jsonx::TextAs<VersionState>(v.State); }

// One installable build of a project.
struct Package {
  int64_t ID = 0;
  int64_t ProjectID = 0;
  std::string Kind;  // "client" (a folder) or "file"
  std::string Title;
  std::string Chronicle;
  std::string LaunchPath;
  std::string LaunchArgs;
  std::vector<std::string> KeepPatterns;  // player files an update leaves alone
  bool KeepDefault = false;
  std::vector<std::string> IgnorePatterns;  // files left out when publishing
  bool IgnoreDefault = false;
  int64_t CurrentVersionID = 0;  // 0 when none
  std::vector<Version> Versions;
};
JSONX_RECORD(Package, JSONX_F(ID, "id"), JSONX_F(ProjectID, "projectId"), JSONX_F(Kind, "kind"),
             JSONX_F(Title, "title"), JSONX_F(Chronicle, "chronicle"), JSONX_F(LaunchPath, "launchPath"),
             JSONX_F(LaunchArgs, "launchArgs"), JSONX_F(KeepPatterns, "keepPatterns"),
             JSONX_F(KeepDefault, "keepDefault"), JSONX_F(IgnorePatterns, "ignorePatterns"),
             JSONX_F(IgnoreDefault, "ignoreDefault"), JSONX_F(CurrentVersionID, "currentVersionId"),
             JSONX_F(Versions, "versions"));

// The full project: the answer of every call that reads or changes one
// managed project.
struct ProjectDetails {
  ManagedProject Project;
  std::string Description;  // kept on the vote site
  std::vector<Server> Servers;
  ProjectPage Page;
  std::vector<struct Media> Media;
  std::vector<Package> Packages;
  ProjectLimits Limits;
  ProjectReview Review;
  std::string Locked;  // empty when the project may be changed, else why not
  bool CanInvite = false;
};
JSONX_RECORD(ProjectDetails, JSONX_F(Project, "project"), JSONX_F(Description, "description"),
             JSONX_F(Servers, "servers"), JSONX_F(Page, "page"), JSONX_F(Media, "media"),
             JSONX_F(Packages, "packages"), JSONX_F(Limits, "limits"), JSONX_F(Review, "review"),
             JSONX_F(Locked, "locked"), JSONX_F(CanInvite, "canInvite"));

// A helper invite code as typed.
struct InviteAccept {
  std::string Code;
};
JSONX_RECORD(InviteAccept, JSONX_F(Code, "code"));

}  // namespace apitypes
