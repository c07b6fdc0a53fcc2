/*
 * Keeps the hub's publishing API in memory: routes registered on the test server and direct calls
 * from tests work on the same maps of projects, versions and current versions. A project with its
 * package has to be added first; a posted manifest then becomes a version with a list of stored
 * objects, the upload plan assigns those objects to nodes, and the publish route succeeds once the
 * nodes hold them all. No blob data passes through here: the node callbacks are asked anew for
 * each answer, so a version's state is worked out rather than stored. One mutex guards the shared
 * maps, and the private helpers expect the caller to hold it.
 */
#include "devhub/hub/publishing.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/base/timefmt.h"

#include "pkg/cas/cas.h"
#include "pkg/gzipx/gzipx.h"

namespace devhub::hub {

namespace {

using json = nlohmann::json;

// Header gives "" for an absent header, so a request without one fails here too. Only the prefix
// is compared, so a test can send whatever token it likes after "Bearer ".
bool authorized(const Request& r) { return r.Header("Authorization").starts_with("Bearer "); }

Reply unauthorized() { return Reply::Error(401, "unauthorized", "нужен вход"); }

}  // namespace

// The handlers capture this and run on the server's threads, so the object has to stay alive for
// as long as the server can still dispatch requests to them.
Publishing::Publishing(Server& server) {
  server.Handle("GET", "/api/v1/manage/projects/{project}", [this](const Request& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard<std::mutex> l(mu_);
    auto it = projects_.find(r.ParamInt("project"));
    if (it == projects_.end()) return Reply::Error(404, "not_found", "проект не найден");
    return Reply::JSON(200, projectJSON(it->second));
  });

  server.Handle("POST", "/api/v1/manage/packages/{package}/versions", [this](const Request& r) {
    if (!authorized(r)) return unauthorized();
    gzipx::Gunzip g(size_t{256} << 20);
    std::string text;
    if (!g.Write(r.body) || g.Finish(&text)) return Reply::Error(400, "invalid", "неверные данные: не gzip");
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    // contains is false for anything but an object, so m["files"] is read only when the key
    // exists.
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.contains("files") || !m["files"].is_array())
      return Reply::Error(400, "invalid", "неверные данные: не манифест");
    const int64_t pkg = r.ParamInt("package");
    // The id is the hash of the unpacked text, so the same manifest compressed in another way
    // still finds the version it created before.
    const std::string id = cas::HashBytes(text);
    std::lock_guard<std::mutex> l(mu_);
    bool known = false;
    for (const auto& [pid, p] : projects_)
      for (const Package& k : p.packages) known = known || k.id == pkg;
    if (!known) return Reply::Error(404, "not_found", "пакет не найден");
    // Posting the same manifest again for a package is not an error: the answer is 200 with
    // "created" false and the existing version, where the first post got 201. versionJSON returns
    // text, which is parsed again so that it nests as an object and not as a string.
    for (auto& [vid, v] : versions_)
      if (v.packageID == pkg && v.manifestID == id)
        return Reply::JSON(200, json{{"version", json::parse(versionJSON(v, false))}, {"created", false}}.dump());
    version v;
    makeVersion(pkg, text, &v);
    v.holdLeft = hold_;
    auto [it, ok] = versions_.emplace(v.id, std::move(v));
    return Reply::JSON(201, json{{"version", json::parse(versionJSON(it->second, false))}, {"created", true}}.dump());
  });

  server.Handle("GET", "/api/v1/manage/versions/{version}", [this](const Request& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard<std::mutex> l(mu_);
    auto it = versions_.find(r.ParamInt("version"));
    if (it == versions_.end()) return Reply::Error(404, "not_found", "версия не найдена");
    // Passing true marks a real read: this is the one route that uses up the HoldUploading count.
    return Reply::JSON(200, versionJSON(it->second, true));
  });

  server.Handle("POST", "/api/v1/manage/versions/{version}/uploads", [this](const Request& r) {
    if (!authorized(r)) return unauthorized();
    json req = json::parse(r.body, nullptr, false);
    if (req.is_discarded()) return Reply::Error(400, "invalid", "неверные данные");
    std::string after = req.value("after", "");
    std::vector<int64_t> avoid;
    if (req.contains("avoid") && req["avoid"].is_array())
      for (const json& a : req["avoid"]) avoid.push_back(a.get<int64_t>());
    std::lock_guard<std::mutex> l(mu_);
    auto it = versions_.find(r.ParamInt("version"));
    if (it == versions_.end()) return Reply::Error(404, "not_found", "версия не найдена");
    version& v = it->second;
    // The cursor is an index into the sorted blob map, which does not change after creation, so it
    // stays valid between requests. With 250 blobs and pages of 100, "" covers 0 to 99 and gives
    // next "100", "100" gives "200", and "200" covers 200 to 249 and gives "", the end. A cursor
    // past the end yields an empty page and "".
    size_t start = after.empty() ? 0 : static_cast<size_t>(std::stoull(after));
    json blobs = json::array();
    std::map<int64_t, const Node*> used;
    size_t i = start;
    auto b = v.blobs.begin();
    std::advance(b, std::min(start, v.blobs.size()));
    for (; b != v.blobs.end() && i < start + pageSize_; ++b, ++i) {
      const std::string& hash = b->first;
      if (held(hash)) {
        blobs.push_back({{"sha256", hash}, {"status", "have"}});
        continue;
      }
      // Both "" and "send" fall through to picking a node; another status is passed to the client
      // as it is, with no node and no grant.
      std::string st = status_ ? status_(hash) : "";
      if (!st.empty() && st != "send") {
        blobs.push_back({{"sha256", hash}, {"status", st}});
        continue;
      }
      // The first node in SetNodes order that the client did not ask to avoid wins. With nodes 1
      // and 2, avoid [1] picks 2, while avoid [1,2] falls back to 1, so a client that has ruled
      // out every node still gets one. Only an empty node list gives "wait".
      const Node* pick = nullptr;
      for (const Node& n : nodes_)
        if (std::find(avoid.begin(), avoid.end(), n.id) == avoid.end()) {
          pick = &n;
          break;
        }
      if (!pick && !nodes_.empty()) pick = &nodes_.front();
      if (!pick) {
        blobs.push_back({{"sha256", hash}, {"status", "wait"}});
        continue;
      }
      // Keyed by id, so a node that takes many blobs is listed once in the answer. The pointers
      // lead into nodes_ and hold because mu_ stays locked until the answer is built.
      used[pick->id] = pick;
      blobs.push_back({{"sha256", hash}, {"status", "send"}, {"nodeId", pick->id},
                       {"grant", "grant-" + std::to_string(pick->id) + "-" + hash.substr(0, 8)}});
    }
    json nodes = json::array();
    for (const auto& [id, n] : used) nodes.push_back({{"id", n->id}, {"name", n->name}, {"url", n->url}});
    std::string next = b == v.blobs.end() ? "" : std::to_string(i);
    json plan = {{"blobs", blobs}, {"nodes", nodes}, {"expiresAt", "2030-01-01T00:00:00Z"}};
    return Reply::JSON(200, json{{"plan", plan}, {"next", next}, {"version", json::parse(versionJSON(v, false))}}.dump());
  });

  server.Handle("POST", "/api/v1/manage/versions/{version}/publish", [this](const Request& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard<std::mutex> l(mu_);
    auto it = versions_.find(r.ParamInt("version"));
    if (it == versions_.end()) return Reply::Error(404, "not_found", "версия не найдена");
    version& v = it->second;
    // One blob that no node holds is enough for 409. The HoldUploading count is not looked at
    // here, only what the nodes hold.
    for (const auto& [h, s] : v.blobs)
      if (!held(h)) return Reply::Error(409, "version_not_ready", "версия ещё не на серверах");
    // Publishing makes the version the one that players get.
    json req = json::parse(r.body, nullptr, false);
    if (req.is_object() && req.contains("changelog") && req["changelog"].is_string())
      v.changelog = req["changelog"].get<std::string>();
    v.published = true;
    v.publishedAt = "2026-12-15T12:00:00Z";
    current_[v.packageID] = v.id;
    return Reply::JSON(200, versionJSON(v, false));
  });
}

// Runs the nodes' callbacks with mu_ locked, so a callback must not call back into this object:
// the mutex is not recursive and the thread would block itself. A node without a callback counts
// as holding nothing.
bool Publishing::held(const std::string& hash) {
  for (const Node& n : nodes_)
    if (n.holds && n.holds(hash)) return true;
  return false;
}

// Missing blobs decide first, then the hold count, then the published flag. After
// HoldUploading(2), with all blobs held, two reads answer "uploading" and lower holdLeft from 2 to
// 0, and the third answers "ready". Calls with read false see the same state without using the
// count up.
std::string Publishing::versionJSON(version& v, bool read) {
  int64_t missing = 0, missingBytes = 0;
  for (const auto& [h, s] : v.blobs)
    if (!held(h)) {
      missing++;
      missingBytes += s;
    }
  std::string state = "uploading";
  if (missing == 0) {
    if (v.holdLeft > 0) {
      if (read) v.holdLeft--;
    } else {
      state = v.published ? "published" : "ready";
    }
  }
  // count is tested before current_ is indexed, because operator[] would insert an entry for a
  // package that has no current version.
  json j = {{"id", v.id},
            {"packageId", v.packageID},
            {"number", v.number},
            {"state", state},
            {"manifestId", v.manifestID},
            {"files", v.files},
            {"totalBytes", v.totalBytes},
            {"newBytes", 0},
            {"execFiles", 0},
            {"execAdded", 0},
            {"execChanged", 0},
            {"missingBlobs", missing},
            {"missingBytes", missingBytes},
            {"changelog", v.changelog},
            {"createdAt", "2026-01-01T00:00:00Z"},
            {"current", current_.count(v.packageID) && current_[v.packageID] == v.id}};
  if (!v.publishedAt.empty()) j["publishedAt"] = v.publishedAt;
  return j.dump();
}

std::string Publishing::projectJSON(const project& p) {
  json pkgs = json::array();
  for (const Package& k : p.packages)
    pkgs.push_back({{"id", k.id},
                    {"projectId", p.id},
                    {"kind", k.kind},
                    {"title", "package " + std::to_string(k.id)},
                    {"chronicle", ""},
                    {"launchPath", ""},
                    {"launchArgs", ""},
                    {"keepPatterns", k.keep},
                    {"keepDefault", false},
                    {"ignorePatterns", k.ignore},
                    {"ignoreDefault", false},
                    {"currentVersionId", current_.count(k.id) ? current_[k.id] : 0},
                    {"versions", json::array()}});
  return json{{"project", {{"id", p.id}, {"name", "project " + std::to_string(p.id)}}},
              {"packages", pkgs},
              {"limits", {{"maxFiles", p.maxFiles}, {"maxVersionBytes", 0}}}}
      .dump();
}

// Replaces a project already stored under this id, packages included; versions created earlier
// stay in versions_.
void Publishing::AddProject(int64_t id, int64_t maxFiles, std::vector<Package> packages) {
  std::lock_guard<std::mutex> l(mu_);
  projects_[id] = project{id, maxFiles, std::move(packages)};
}

void Publishing::SetNodes(std::vector<Node> nodes) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_ = std::move(nodes);
}

// At least 1: with a page of 0 the plan would return the same cursor again and a client following
// it would never finish.
void Publishing::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  pageSize_ = std::max<size_t>(n, 1);
}

// The value is copied into a version when its manifest is posted, so it affects later versions and
// not those already stored.
void Publishing::HoldUploading(int reads) {
  std::lock_guard<std::mutex> l(mu_);
  hold_ = reads;
}

void Publishing::SetStatus(std::function<std::string(const std::string&)> f) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = std::move(f);
}

int64_t Publishing::CurrentVersion(int64_t packageID) {
  std::lock_guard<std::mutex> l(mu_);
  return current_.count(packageID) ? current_[packageID] : 0;
}

// Counts the versions stored now; ones removed by DeleteVersion or RemovePackage no longer count.
size_t Publishing::Versions() {
  std::lock_guard<std::mutex> l(mu_);
  return versions_.size();
}

// ---- published versions as the catalog shows them ----

bool Publishing::makeVersion(int64_t packageID, const std::string& text, version* out) {
  json m = json::parse(text, nullptr, false);
  // Checked before nextVersion_ moves on, so a rejected text uses up no id.
  if (m.is_discarded() || !m.contains("files") || !m["files"].is_array()) return false;
  version v;
  v.id = nextVersion_++;
  v.packageID = packageID;
  // Numbers run per package, one above the highest stored, while ids are shared by all packages.
  // If a package holds numbers 1 and 3, the next is 4.
  for (const auto& [vid, o] : versions_)
    if (o.packageID == packageID) v.number = std::max(v.number, o.number);
  v.number++;
  v.manifestID = cas::HashBytes(text);
  v.manifest = text;
  for (const json& f : m["files"]) {
    if (!f.is_object()) continue;
    v.files++;
    v.totalBytes += f.value("s", int64_t{0});
    // A file with a "z" object is stored under that object's hash and size; otherwise its own are
    // used. totalBytes adds the file's own "s" in both cases. Files that share a stored object
    // collapse into one map entry, though each still counts in files.
    if (f.contains("z") && f["z"].is_object())
      v.blobs[f["z"].value("h", "")] = f["z"].value("s", int64_t{0});
    else
      v.blobs[f.value("h", "")] = f.value("s", int64_t{0});
  }
  *out = std::move(v);
  return true;
}

int64_t Publishing::AddPublished(int64_t packageID, const std::string& manifest, const std::string& changelog) {
  std::lock_guard<std::mutex> l(mu_);
  bool known = false;
  for (const auto& [pid, p] : projects_)
    for (const Package& k : p.packages) known = known || k.id == packageID;
  version v;
  if (!known || !makeVersion(packageID, manifest, &v)) return 0;
  v.published = true;
  v.publishedAt = base::FormatRFC3339(base::Time::FromUnix(static_cast<int64_t>(std::time(nullptr))));
  v.changelog = changelog;
  const int64_t id = v.id;
  versions_.emplace(id, std::move(v));
  current_[packageID] = id;
  return id;
}

bool Publishing::Current(int64_t packageID, Published* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto c = current_.find(packageID);
  if (c == current_.end()) return false;
  auto it = versions_.find(c->second);
  if (it == versions_.end()) return false;
  const version& v = it->second;
  *out = Published{v.id, v.number, v.manifestID, v.files, v.totalBytes, v.changelog};
  return true;
}

bool Publishing::PublishedManifest(int64_t versionID, std::string* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = versions_.find(versionID);
  if (it == versions_.end() || !it->second.published) return false;
  *out = it->second.manifest;
  return true;
}

// Indexing creates the project when it is new, with maxFiles 0. A package id already in the
// project keeps its old settings, as the new one is dropped.
void Publishing::AddPackage(int64_t projectID, Package p) {
  std::lock_guard<std::mutex> l(mu_);
  projects_[projectID].id = projectID;
  auto& pkgs = projects_[projectID].packages;
  if (std::none_of(pkgs.begin(), pkgs.end(), [&](const Package& k) { return k.id == p.id; }))
    pkgs.push_back(std::move(p));
}

// Versions and the current entry go with the package, so adding it again starts from number 1.
// nextVersion_ is left alone, so the old ids do not come back.
void Publishing::RemovePackage(int64_t packageID) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, p] : projects_)
    std::erase_if(p.packages, [&](const Package& k) { return k.id == packageID; });
  std::erase_if(versions_, [&](const auto& kv) { return kv.second.packageID == packageID; });
  current_.erase(packageID);
}

// The map is ordered by id and ids only grow, which gives oldest first.
std::vector<std::string> Publishing::VersionsOf(int64_t packageID) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (auto& [id, v] : versions_)
    if (v.packageID == packageID) out.push_back(versionJSON(v, false));
  return out;
}

int64_t Publishing::SetCurrent(int64_t versionID) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = versions_.find(versionID);
  if (it == versions_.end()) return 0;
  it->second.published = true;
  current_[it->second.packageID] = versionID;
  return it->second.packageID;
}

int64_t Publishing::DeleteVersion(int64_t versionID) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = versions_.find(versionID);
  if (it == versions_.end()) return 0;
  int64_t pkg = it->second.packageID;
  // The current version is refused, so an entry in current_ does not end up pointing at a deleted
  // version.
  if (current_.count(pkg) && current_[pkg] == versionID) return -1;
  versions_.erase(it);
  return pkg;
}

std::string Publishing::ManifestText(int64_t versionID) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = versions_.find(versionID);
  return it == versions_.end() ? "" : it->second.manifest;
}

std::string Publishing::PreviousManifest(int64_t versionID) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = versions_.find(versionID);
  if (it == versions_.end()) return "";
  const version* before = nullptr;
  // Looks for the highest lower number instead of number minus 1, since deletions leave gaps: with
  // 1, 2 and 4 stored, the one before 4 is 2.
  for (const auto& [id, v] : versions_)
    if (v.packageID == it->second.packageID && v.number < it->second.number && (!before || v.number > before->number))
      before = &v;
  return before ? before->manifest : "";
}

}  // namespace devhub::hub
