// Application release records: the update offer the hub makes to this
// installation, and the administrators' release list and release changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// A release the hub offers to this installation.
struct AppUpdateRelease {
  std::string Version;
  std::string Signed;  // the signed release token
  bool Mandatory = false;
  bool Draft = false;  // visible to administrators only
  std::string Grant;   // storage node grant for the executable
  std::vector<NodeAddr> Nodes;
  base::Time ExpiresAt;  // of the grant
};
JSONX_RECORD(AppUpdateRelease, JSONX_F(Version, "version"), JSONX_F(Signed, "signed"),
             JSONX_F(Mandatory, "mandatory"), JSONX_F(Draft, "draft"), JSONX_F(Grant, "grant"),
             JSONX_F(Nodes, "nodes"), JSONX_F(ExpiresAt, "expiresAt"));

// The hub's update offer; no release means nothing newer is offered.
struct AppUpdate {
  std::optional<AppUpdateRelease> Release;
};
JSONX_RECORD(AppUpdate, JSONX_OPT(Release, "release"));

// A release as the administrators see it.
struct AppRelease {
  int64_t ID = 0;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string SHA256;  // of the executable
  int64_t Size = 0;
  std::map<std::string, std::string> Notes;  // language code -> release notes
  bool Mandatory = false;
  std::string State;  // "draft", "public" or "withdrawn"
  std::string By;     // who uploaded it
  base::Time CreatedAt;
  std::optional<base::Time> PublishedAt;
  std::optional<base::Time> WithdrawnAt;
  int64_t Nodes = 0;  // storage nodes holding the executable
};
JSONX_RECORD(AppRelease, JSONX_F(ID, "id"), JSONX_F(Version, "version"), JSONX_F(OS, "os"), JSONX_F(Arch, "arch"),
             JSONX_F(SHA256, "sha256"), JSONX_F(Size, "size"), JSONX_F(Notes, "notes"),
             JSONX_F(Mandatory, "mandatory"), JSONX_F(State, "state"), JSONX_F(By, "by"),
             JSONX_F(CreatedAt, "createdAt"), JSONX_OPT(PublishedAt, "publishedAt"),
             JSONX_OPT(WithdrawnAt, "withdrawnAt"), JSONX_F(Nodes, "nodes"));

struct AppReleases {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one is a valid list.
  std::optional<std::vector<AppRelease>> Releases;
  bool Signing = false;  // the hub can verify and accept new releases
};
JSONX_RECORD(AppReleases, JSONX_F(Releases, "releases"), JSONX_F(Signing, "signing"));

// A new release.
struct AppReleaseCreate {
  std::string Signed;  // the signed release token
};
JSONX_RECORD(AppReleaseCreate, JSONX_F(Signed, "signed"));

// A change of a release. Mandatory is written whenever it is set, false
// included.
struct AppReleaseUpdate {
  std::optional<bool> Mandatory;
};
JSONX_RECORD(AppReleaseUpdate, JSONX_OPT(Mandatory, "mandatory"));

}  // namespace apitypes
