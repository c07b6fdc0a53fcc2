// Publishing and owner console records: the page text and package changes an
// owner sends, the version the hub creates from a manifest, the slices of its
// upload plan, the changes among a version's executables, the managed
// projects list and the project's helpers with their invites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/projects.h"
#include "pkg/apitypes/storage.h"

namespace apitypes {

// The projects the user manages.
struct ManagedProjects {
  bool TelegramLinked = false;  // the hub finds owned projects through Telegram
  std::vector<ManagedProject> Projects;
  base::Time SyncedAt;  // last synchronisation with the vote site
};
JSONX_RECORD(ManagedProjects, JSONX_F(TelegramLinked, "telegramLinked"), JSONX_F(Projects, "projects"),
             JSONX_F(SyncedAt, "syncedAt"));

// Saves the owner-written project page.
struct PageUpdate {
  std::string About;
  std::string AboutEn;
  std::vector<ProjectLink> Links;
};
JSONX_RECORD(PageUpdate, JSONX_F(About, "about"), JSONX_F(AboutEn, "aboutEn"), JSONX_F(Links, "links"));

// A new package.
struct PackageCreate {
  std::string Kind;  // "client" or "file"
  std::string Title;
  std::string Chronicle;  // may be empty
};
JSONX_RECORD(PackageCreate, JSONX_F(Kind, "kind"), JSONX_F(Title, "title"), JSONX_F(Chronicle, "chronicle"));

// A change of a package. Members not given are not sent; a given empty
// pattern list is sent as an empty list. The default flags are sent only
// when set: they put the hub's default list back.
struct PackageUpdate {
  std::optional<std::string> Title;
  std::optional<std::string> Chronicle;
  std::optional<std::string> LaunchPath;
  std::optional<std::string> LaunchArgs;
  std::optional<std::vector<std::string>> KeepPatterns;
  bool KeepDefault = false;
  std::optional<std::vector<std::string>> IgnorePatterns;
  bool IgnoreDefault = false;
};
JSONX_RECORD(PackageUpdate, JSONX_OPT(Title, "title"), JSONX_OPT(Chronicle, "chronicle"),
             JSONX_OPT(LaunchPath, "launchPath"), JSONX_OPT(LaunchArgs, "launchArgs"),
             JSONX_OPT(KeepPatterns, "keepPatterns"), JSONX_OPT(KeepDefault, "keepDefault"),
             JSONX_OPT(IgnorePatterns, "ignorePatterns"), JSONX_OPT(IgnoreDefault, "ignoreDefault"));

// The version the hub created from a manifest, or found with the same one.
struct VersionCreated {
  struct Version Version;
  bool Created = false;  // created just now
};
JSONX_RECORD(VersionCreated, JSONX_F(Version, "version"), JSONX_F(Created, "created"));

// Asks for the next slice of a version's upload plan.
struct VersionUploadRequest {
  std::string After;           // empty for the first slice, else the previous answer's Next
  std::vector<int64_t> Avoid;  // storage node ids not to use
};
JSONX_RECORD(VersionUploadRequest, JSONX_F(After, "after"), JSONX_OPT(Avoid, "avoid"));

// One slice of a version's upload plan.
struct VersionUploadPlan {
  UploadPlan Plan;     // its Blobs list is checked by the hub client
  std::string Next;    // cursor of the next slice; empty on the last
  struct Version Version;
};
JSONX_RECORD(VersionUploadPlan, JSONX_F(Plan, "plan"), JSONX_F(Next, "next"), JSONX_F(Version, "version"));

// Publishes a version.
struct VersionPublish {
  std::string Changelog;  // may be empty
};
JSONX_RECORD(VersionPublish, JSONX_F(Changelog, "changelog"));

// Executable files that are new or changed in a version.
struct ExecChanges {
  int64_t AddedCount = 0;
  int64_t ChangedCount = 0;
  std::vector<std::string> Added;
  std::vector<std::string> Changed;
};
JSONX_RECORD(ExecChanges, JSONX_F(AddedCount, "addedCount"), JSONX_F(ChangedCount, "changedCount"),
             JSONX_F(Added, "added"), JSONX_F(Changed, "changed"));

// A helper of a project.
struct Member {
  int64_t UserID = 0;
  std::string Name;
  base::Time AddedAt;
};
JSONX_RECORD(Member, JSONX_F(UserID, "userId"), JSONX_F(Name, "name"), JSONX_F(AddedAt, "addedAt"));

struct Members {
  std::vector<Member> Members;
};
JSONX_RECORD(Members, JSONX_F(Members, "members"));

// A new helper invite.
struct InviteCreated {
  std::string Code;
  base::Time ExpiresAt;
};
JSONX_RECORD(InviteCreated, JSONX_F(Code, "code"), JSONX_F(ExpiresAt, "expiresAt"));

}  // namespace apitypes
