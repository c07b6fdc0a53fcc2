// The publishing road of the fake hub: managed projects with their packages
// and limits, version creation from a gzip'd manifest, version reads, the
// paged upload plan over a set of storage nodes, and publishing a version.
//
//   devhub::hub::Server hub;
//   devhub::hub::Publishing pub(hub);
//   pub.AddProject(7, /*maxFiles=*/5000, {{.id = 70}});
//   pub.SetNodes({{1, "a", node->URL(), [&](const std::string& h) { return node->UploadComplete(h); }}});
//
// A version lacks every stored object of its manifest that no node holds
// (asked through each node's `holds`); its state is "uploading" until
// nothing is missing (and, with HoldUploading, for some reads more), then
// "ready", and "published" once published. Every route wants a bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devhub/hub/hub.h"

namespace devhub::hub {

class Publishing {
 public:
  struct Node {
    int64_t id = 0;
    std::string name;
    std::string url;
    std::function<bool(const std::string& hash)> holds;
  };
  struct Package {
    int64_t id = 0;
    std::string kind = "client";
    std::vector<std::string> ignore = {};
    std::vector<std::string> keep = {};
  };

  // Installs the routes on the server.
  explicit Publishing(Server& server);

  void AddProject(int64_t id, int64_t maxFiles, std::vector<Package> packages);
  void SetNodes(std::vector<Node> nodes);
  // Blobs per plan page (100 at first).
  void SetPageSize(size_t n);
  // After its last blob arrived, a version still reads "uploading" this many times.
  void HoldUploading(int reads);
  // Replaces the status of a blob the nodes lack ("send" otherwise); "" keeps "send".
  void SetStatus(std::function<std::string(const std::string& hash)> f);

  // The package's current (published) version id, 0 when none.
  int64_t CurrentVersion(int64_t packageID);
  // How many versions were created.
  size_t Versions();

  // ---- published versions as the catalog shows them ----
  struct Published {
    int64_t id = 0, number = 0;
    std::string manifestID;
    int64_t files = 0, totalBytes = 0;
    std::string changelog;
  };
  // Creates a version of a known package from a canonical manifest text and
  // publishes it at once (now), as if its blobs had all been uploaded; its
  // id, 0 for an unknown package or a text that is not a manifest.
  int64_t AddPublished(int64_t packageID, const std::string& manifest, const std::string& changelog);
  // The package's current version; false when it has none.
  bool Current(int64_t packageID, Published* out);
  // The manifest text of a published version; false when there is none.
  bool PublishedManifest(int64_t versionID, std::string* out);
  // ---- for the owner console (console.h) ----
  void AddPackage(int64_t projectID, Package p);
  void RemovePackage(int64_t packageID);
  // The versions of a package as the hub writes them, oldest first.
  std::vector<std::string> VersionsOf(int64_t packageID);
  // Makes a version the current one of its package; its package, 0 when unknown.
  int64_t SetCurrent(int64_t versionID);
  // Deletes a version that is not current: its package, 0 when unknown, -1
  // when it is current.
  int64_t DeleteVersion(int64_t versionID);
  // The manifest a version was created from ("" when unknown).
  std::string ManifestText(int64_t versionID);
  // The manifest of the version before it in its package (the highest
  // number below its own); "" for a package's first version or an unknown one.
  std::string PreviousManifest(int64_t versionID);

 private:
  struct version {
    int64_t id = 0, packageID = 0, number = 0;
    std::string manifestID;
    int64_t files = 0, totalBytes = 0;
    std::map<std::string, int64_t> blobs;  // stored object → size
    bool published = false;
    int holdLeft = 0;
    std::string manifest, changelog, publishedAt;
  };
  // A new version from a manifest text; false when the text is no manifest.
  bool makeVersion(int64_t packageID, const std::string& text, version* out);  // under mu_
  struct project {
    int64_t id = 0, maxFiles = 0;
    std::vector<Package> packages;
  };

  std::string versionJSON(version& v, bool read);
  bool held(const std::string& hash);
  std::string projectJSON(const project& p);

  std::mutex mu_;
  std::map<int64_t, project> projects_;
  std::map<int64_t, int64_t> current_;  // package → version
  std::map<int64_t, version> versions_;
  std::vector<Node> nodes_;
  int64_t nextVersion_ = 100;  // ids stay unique after deletions
  size_t pageSize_ = 100;
  int hold_ = 0;
  std::function<std::string(const std::string&)> status_;
};

}  // namespace devhub::hub
