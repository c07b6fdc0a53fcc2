// Catalog records: the hub's public list of published projects with their
// installable packages and each package's current version, and one project's
// catalog page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"
#include "pkg/apitypes/projects.h"

namespace apitypes {

// The current version of a catalog package.
struct CatalogVersion {
  int64_t ID = 0;
  int64_t Number = 0;
  std::string ManifestID;
  int64_t Files = 0;
  int64_t TotalBytes = 0;
  std::string Changelog;
  base::Time PublishedAt;
};
JSONX_RECORD(CatalogVersion, JSONX_F(ID, "id"), JSONX_F(Number, "number"), JSONX_F(ManifestID, "manifestId"),
             JSONX_F(Files, "files"), JSONX_F(TotalBytes, "totalBytes"), JSONX_OPT(Changelog, "changelog"),
             JSONX_F(PublishedAt, "publishedAt"));

// An installable package of a catalog project.
struct CatalogPackage {
  int64_t ID = 0;    // the library keys its games by it
  std::string Kind;  // "client" or "file"
  std::string Title;
  std::string Chronicle;
  std::string LaunchPath;  // relative to the game folder; empty when none
  std::string LaunchArgs;
  CatalogVersion Version;
};
JSONX_RECORD(CatalogPackage, JSONX_F(ID, "id"), JSONX_F(Kind, "kind"), JSONX_F(Title, "title"),
             JSONX_F(Chronicle, "chronicle"), JSONX_F(LaunchPath, "launchPath"), JSONX_F(LaunchArgs, "launchArgs"),
             JSONX_F(Version, "version"));

// A published project.
struct CatalogProject {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
  std::string Logo;    // hub image path, empty when none
  std::string Banner;  // hub image path, empty when none
  int64_t Tier = 0;
  int64_t Votes = 0;
  std::vector<Server> Servers;
  std::vector<CatalogPackage> Packages;
  base::Time PublishedAt;
};
JSONX_RECORD(CatalogProject, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Domain, "domain"),
             JSONX_F(Logo, "logo"), JSONX_F(Banner, "banner"), JSONX_F(Tier, "tier"), JSONX_F(Votes, "votes"),
             JSONX_F(Servers, "servers"), JSONX_F(Packages, "packages"), JSONX_F(PublishedAt, "publishedAt"));

struct Catalog {
  // Checked by the hub client: an absent or null list means the answer did
  // not come from a hub, an empty one is an empty catalog.
  std::optional<std::vector<CatalogProject>> Projects;
};
JSONX_RECORD(Catalog, JSONX_F(Projects, "projects"));

// One project's catalog page.
struct CatalogPage {
  CatalogProject Project;
  std::string Description;
  ProjectPage Page;
  std::vector<struct Media> Media;
};
JSONX_RECORD(CatalogPage, JSONX_F(Project, "project"), JSONX_F(Description, "description"), JSONX_F(Page, "page"),
             JSONX_F(Media, "media"));

}  // namespace apitypes
