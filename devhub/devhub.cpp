// The dev hub: a hub and a storage node on the loopback interface with
// sample data, for running the application on one computer.
//
//   tavrin-devhub [--port=N] [--data=FOLDER] [--admin] [--slow-node]
//
// --admin makes the signed-in dev user an administrator of the hub.
// --slow-node adds a second storage node that takes uploads at a trickle and
// comes first in every upload plan, so that a publish goes around it; a new
// version then still reads "uploading" for a while after its last file
// arrived, which keeps the upload's last state in view.
//
// It prints its address at start and, for every e-mail sign-in, the code
// that a real hub would mail. State lives in memory and ends with it.
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devhub/hub/console.h"
#include "devhub/hub/hub.h"
#include "devhub/hub/publishing.h"
#include "devhub/node/node.h"
#include "pkg/apitypes/account.h"
#include "pkg/apitypes/catalog.h"
#include "pkg/apitypes/publish.h"
#include "pkg/apitypes/storage.h"
#include "pkg/apitypes/vote.h"
#include "pkg/base/timefmt.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/manifest/manifest.h"

// The application update offer (apprelease.cpp).
void addAppReleaseSample(devhub::hub::Server& hub, devhub::node::Server& node);

namespace {

using devhub::hub::Reply;
using devhub::hub::Request;

// A 1x1 PNG: the sample project's logo.
const unsigned char kLogo[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x60, 0xf8, 0xff, 0x1f, 0x00, 0x03, 0x03, 0x02, 0x00,
    0xef, 0x4f, 0xa5, 0x8b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string randomText(size_t n, const char* alphabet) {
  static std::mt19937_64 rng(std::random_device{}());
  static std::mutex mu;
  std::lock_guard l(mu);
  std::string s;
  size_t len = std::char_traits<char>::length(alphabet);
  for (size_t i = 0; i < n; i++) s.push_back(alphabet[rng() % len]);
  return s;
}

struct Login {
  std::string email, code, state = "pending", token;
};

struct State {
  std::mutex mu;
  std::map<std::string, Login> logins;           // by poll token
  std::map<std::string, std::string> sessions;   // token → e-mail
  int64_t nextSession = 1;
  std::map<std::string, int64_t> sessionIDs;
};

std::string bearer(const Request& r) {
  std::string h = r.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// ---- publishing ----
// Every signed-in account owns the sample project: its client package takes
// new versions, whose blobs go to the dev node.

constexpr int64_t kOwnedProject = 1, kOwnedPackage = 1;

// With --admin the dev user is an administrator too.
bool devAdmin = false;
// With --slow-node uploads meet a node that takes them too slowly.
bool slowNode = false;
constexpr int64_t kSlowNode = 2;

apitypes::Roles ownerRoles() { return {devAdmin, 2}; }

std::unique_ptr<devhub::hub::Publishing> samplePublishing(devhub::hub::Server& hub, devhub::node::Server& node,
                                                          devhub::node::Server* slow) {
  auto pub = std::make_unique<devhub::hub::Publishing>(hub);
  pub->AddProject(kOwnedProject, 0, {{.id = kOwnedPackage, .ignore = {"*.log"}}});
  auto holds = [](devhub::node::Server* n) {
    return [n](const std::string& h) { return n->UploadComplete(h) || n->Serves(h); };
  };
  std::vector<devhub::hub::Publishing::Node> nodes;
  if (slow) {
    nodes.push_back({kSlowNode, "slow-node", slow->URL(), holds(slow)});
    // The version's last state stays in view for about as long as the
    // publisher waits for it (20 reads).
    pub->HoldUploading(20);
  }
  nodes.push_back({1, "dev-node", node.URL(), holds(&node)});
  pub->SetNodes(std::move(nodes));
  apitypes::ManagedProjects list;
  apitypes::ManagedProject p;
  p.ID = kOwnedProject;
  p.Name = "Sample Project";
  p.Domain = "sample.example";
  p.Role = "owner";
  p.UploadEnabled = true;
  p.Status = "published";
  p.Packages = 1;
  list.Projects = {p};
  hub.Handle("GET", "/api/v1/manage/projects", [list](const Request& r) {
    if (!r.Header("Authorization").starts_with("Bearer ")) return Reply::Error(401, "unauthorized", "войдите снова");
    return Reply::JSON(200, jsonx::Encode(list));
  });
  return pub;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- consoles ----
// The dev user's projects as their owner sees them (the sample project with
// a helper, and a second one waiting for review), the dev node (and the slow
// one when there is one) and two releases of the application for the
// administrator's screens.
std::unique_ptr<devhub::hub::Console> sampleConsole(devhub::hub::Server& hub, devhub::hub::Publishing& pub,
                                                    const std::string& nodeURL, const std::string& slowURL,
                                                    const std::string& logoPath,
                                                    const std::string& logo,
                                                    std::function<bool(const Request&)> signedIn) {
  devhub::hub::Console::Options o;
  o.signedIn = signedIn;
  o.admin = [signedIn](const Request& r) { return devAdmin && signedIn(r); };
  auto con = std::make_unique<devhub::hub::Console>(hub, pub, o);
  con->AddImage(logoPath, logo);
  apitypes::ProjectDetails d;
  d.Project.ID = kOwnedProject;
  d.Project.Name = "Sample Project";
  d.Project.Domain = "sample.example";
  d.Project.Role = "owner";
  d.Project.UploadEnabled = true;
  d.Project.Status = "published";
  d.Project.Logo = logoPath;
  d.Description = "A sample project of the dev hub.";
  d.Servers = {{1, "x10 Interlude", "Interlude", 10, std::nullopt, ""}};
  d.Page.About = "Пример проекта на dev hub.";
  d.Page.AboutEn = "A sample project of the dev hub.";
  d.Page.Links = {{"site", "https://sample.example/"}};
  d.Media = {{500, "logo", logoPath, 1, 1}};
  apitypes::Package pkg;
  pkg.ID = kOwnedPackage;
  pkg.ProjectID = kOwnedProject;
  pkg.Kind = "client";
  pkg.Title = "Sample client";
  pkg.Chronicle = "Interlude";
  pkg.LaunchPath = "system/l2.exe";
  pkg.IgnorePatterns = {"*.log"};
  d.Packages = {pkg};
  d.Limits = {0, 0, 5, 8, 6 << 20, 5, 4000, 10};
  d.CanInvite = true;
  con->AddProject(d);
  // A helper who joined with an invite code.
  con->AddMember(kOwnedProject, {2, "Помощник", base::Time::FromUnix(1765100000)});
  // Some earlier use of the sample client for its statistics screen: the
  // days before today and a sum from long ago. Today counts only what this
  // run's players report.
  const std::time_t today = std::time(nullptr);
  for (int64_t i = 1; i < 90; i++)
    con->AddStats(kOwnedPackage, today - i * 86400, {(i * 7) % 5, (i * 3) % 4, (i * 11) % 9});
  con->AddStats(kOwnedPackage, today - 400 * 86400, {40, 12, 300});
  apitypes::ProjectDetails review;
  review.Project.ID = 2;
  review.Project.Name = "Review Project";
  review.Project.Domain = "review.example";
  review.Project.Role = "owner";
  review.Project.Status = "review";
  review.Project.AccessRequestedAt = base::Time::FromUnix(1765000000);
  review.Project.SubmittedAt = review.Review.SubmittedAt = base::Time::FromUnix(1765000000);
  review.Limits = d.Limits;
  con->AddProject(review);
  apitypes::Node n;
  n.ID = 1;
  n.Name = "dev-node";
  n.URL = nodeURL;
  n.Location = "127.0.0.1";
  n.State = "active";
  n.Enabled = true;
  n.AgentVersion = "1.0.0";
  n.DiskTotalBytes = int64_t{100} << 30;
  n.DiskFreeBytes = int64_t{60} << 30;
  n.Limits.TrafficResetDay = 1;
  n.Limits.TrafficMode = "sum";
  const base::Time started = base::Time::FromUnix(unixNow());
  n.JoinedAt = n.LastSeenAt = started;
  con->AddNode(n);
  if (!slowURL.empty()) {
    apitypes::Node slow = n;
    slow.ID = kSlowNode;
    slow.Name = "slow-node";
    slow.URL = slowURL;
    con->AddNode(slow);
  }
  // The dev node runs the newest agent: a finished roll-out.
  apitypes::AgentRollout rollout;
  rollout.Version = n.AgentVersion;
  rollout.State = "done";
  rollout.Nodes = {{n.ID, n.Name, n.AgentVersion, "updated", "", started, started}};
  con->SetAgentRollout(rollout);
  // The streamer of the live feed is the dev user's channel, bound to the
  // sample project; the pollers of the feed's platforms, one of them failing.
  apitypes::Channel ch;
  ch.ID = 1;
  ch.Platform = "twitch";
  ch.Name = "Sample Streamer";
  ch.Avatar = "https://static-cdn.jtvnw.net/jtv_user_pictures/sample-profile.png";
  ch.URL = "https://www.twitch.tv/sample";
  ch.Project = apitypes::StreamProject{kOwnedProject, "Sample Project", "sample.example"};
  ch.Live = true;
  ch.Title = "Siege tonight";
  ch.Viewers = 42;
  ch.CreatedAt = base::Time::FromUnix(1765000000);
  con->AddChannel(ch);
  con->SetPlatforms({{"twitch", true, started, std::nullopt, ""},
                     {"youtube", true, started, std::nullopt, ""},
                     {"kick", true, std::nullopt, started, "нет ответа от платформы"}});
  apitypes::AppRelease r;
  r.ID = 1;
  r.Version = "0.1.0";
  r.OS = "windows";
  r.Arch = "amd64";
  r.SHA256 = std::string(64, 'a');
  r.Size = 12 << 20;
  r.Notes = {{"ru", "Первый выпуск"}, {"en", "First release"}};
  r.State = "public";
  r.By = "release-tool";
  r.CreatedAt = base::Time::FromUnix(1760000000);
  r.PublishedAt = base::Time::FromUnix(1760000000);
  r.Nodes = 1;
  con->AddRelease(r);
  r.ID = 2;
  r.Version = "0.2.0";
  r.SHA256 = std::string(64, 'b');
  r.Notes = {{"ru", "Черновик"}, {"en", "Draft"}};
  r.State = "draft";
  r.PublishedAt.reset();
  con->AddRelease(r);
  return con;
}

apitypes::Me me(const std::string& email, int64_t sessionID) {
  apitypes::Me m;
  m.User = {1, "Игрок", base::Time{}};
  // A Telegram sign-in linked earlier: the hub finds the user's projects on
  // the vote site through it.
  m.Identities = {{"email", email, base::Time{}}, {"telegram", "@sample_player", base::Time::FromUnix(1765000000)}};
  m.Roles = ownerRoles();
  m.Session.ID = sessionID;
  m.Session.Device = "this computer";
  m.Session.Current = true;
  return m;
}

base::Time inFuture(std::chrono::seconds d) {
  auto t = std::chrono::system_clock::now() + d;
  return base::Time::FromUnix(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// ---- the sample game ----
// The catalog's one package is the owned sample client: the catalog always
// shows its current published version, so a version published through the
// publishing road (or by POST /devhub/sample/publish) reaches players as an
// update. Every blob lies on the dev node.

// 256 KiB of fixed noise per seed: the data files of the sample.
std::string sampleNoise(uint64_t seed) {
  std::string out(256 << 10, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < out.size(); k++) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// The launch file. The library starts it like any program; on this system it
// is a shell script that notes the start in $TAVRIN_SAMPLE_MARKER (or in
// "played.txt" beside itself) with the arguments it got.
constexpr const char* kSampleLaunch =
    "#!/bin/sh\n"
    "# Tavrin sample client: notes that it was started.\n"
    "marker=\"${TAVRIN_SAMPLE_MARKER:-$(dirname \"$0\")/played.txt}\"\n"
    "printf 'played %s\\n' \"$*\" > \"$marker\"\n";

// The canonical manifest of sample version `number`; its blobs go on the node.
// Only the readme and the settings file differ between versions.
std::string sampleManifest(devhub::node::Server& node, int64_t number) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"readme.txt", "Tavrin sample client, version " + std::to_string(number) + "\n"},
      {"system/l2.exe", kSampleLaunch},
      {"system/l2.ini", "[game]\nversion=" + std::to_string(number) + "\n"},
  };
  for (int k = 1; k <= 16; k++) files.push_back({"data/world-" + std::to_string(k) + ".dat", sampleNoise(k)});
  manifest::Manifest m;
  m.Version = 1;
  for (const auto& [path, body] : files) {
    manifest::Entry e;
    e.Path = path;
    e.Size = static_cast<int64_t>(body.size());
    e.SHA256 = node.AddBlob(body);
    e.Exec = manifest::IsExecutable(path);
    m.Files.push_back(e);
  }
  std::string text;
  if (base::Error e = m.Canonical(&text)) {
    std::fprintf(stderr, "tavrin-devhub: sample manifest: %s\n", e.Message().c_str());
    std::abort();
  }
  return text;
}

void addSampleGame(devhub::hub::Server& hub, devhub::node::Server& node, devhub::hub::Publishing& pub,
                   devhub::hub::Console& con, std::function<bool(const Request&)> signedIn) {
  pub.AddPublished(kOwnedPackage, sampleManifest(node, 1), "first version");
  const std::string logo(reinterpret_cast<const char*>(kLogo), sizeof kLogo);
  const std::string logoPath = "/media/" + cas::HashBytes(logo) + ".png";
  hub.Reply("GET", logoPath, Reply::Bytes(logo, "image/png"));

  // The project as the catalog shows it now.
  auto project = [&pub, logoPath] {
    apitypes::CatalogProject p;
    p.ID = kOwnedProject;
    p.Name = "Sample Project";
    p.Domain = "sample.example";
    p.Logo = logoPath;
    p.Servers = {{1, "x10 Interlude", "Interlude", 10, std::nullopt, ""}};
    devhub::hub::Publishing::Published v;
    if (pub.Current(kOwnedPackage, &v)) {
      apitypes::CatalogPackage pkg;
      pkg.ID = kOwnedPackage;
      pkg.Kind = "client";
      pkg.Title = "Sample client";
      pkg.Chronicle = "Interlude";
      pkg.LaunchPath = "system/l2.exe";
      pkg.LaunchArgs = "-sample";
      pkg.Version = {v.id, v.number, v.manifestID, v.files, v.totalBytes, v.changelog, {}};
      p.Packages = {pkg};
    }
    return p;
  };
  hub.Handle("GET", "/api/v1/catalog", [project](const Request&) {
    apitypes::Catalog catalog;
    catalog.Projects = std::vector<apitypes::CatalogProject>{project()};
    return Reply::JSON(200, jsonx::Encode(catalog));
  });
  // The page and the pictures are the owner's, as last saved in the console.
  hub.Handle("GET", "/api/v1/catalog/projects/{id}", [project, &con](const Request& r) {
    apitypes::ProjectDetails d;
    if (r.ParamInt("id") != kOwnedProject || !con.Details(kOwnedProject, &d))
      return Reply::Error(404, "not_found", "проект не найден");
    apitypes::CatalogPage page;
    page.Project = project();
    page.Description = d.Description;
    page.Page = d.Page;
    page.Media = d.Media;
    return Reply::JSON(200, jsonx::Encode(page));
  });
  hub.Handle("GET", "/api/v1/catalog/versions/{id}/manifest", [&pub, signedIn](const Request& r) {
    if (!signedIn(r)) return Reply::Error(401, "unauthorized", "войдите снова");
    std::string text;
    if (!pub.PublishedManifest(r.ParamInt("id"), &text)) return Reply::Error(404, "not_found", "версия не найдена");
    return Reply::Bytes(gzip(text), "application/gzip");
  });
  // A new sample version, published at once (for tests of the update road).
  hub.Handle("POST", "/devhub/sample/publish", [&pub, &node](const Request&) {
    devhub::hub::Publishing::Published cur;
    int64_t number = pub.Current(kOwnedPackage, &cur) ? cur.number + 1 : 1;
    int64_t id = pub.AddPublished(kOwnedPackage, sampleManifest(node, number), "version " + std::to_string(number));
    if (!pub.Current(kOwnedPackage, &cur) || cur.id != id) return Reply::Error(500, "internal", "версия не создана");
    return Reply::JSON(200, R"({"id":)" + std::to_string(cur.id) + R"(,"number":)" + std::to_string(cur.number) + "}");
  });
}

volatile sig_atomic_t stopping = 0;

// The streams and vote-site samples: a live feed, announced openings, the
// vote site's lists, voting, and the hub's player page "/embed/<channel>",
// whose button asks the application to open the stream in the browser.
std::string embedPage(const std::string& channel) {
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Player</title>
<style>body{margin:0;background:#000;color:#eee;font:16px sans-serif;display:flex;flex-direction:column;
align-items:center;justify-content:center;height:100vh}button{font-size:16px;padding:8px 16px}</style></head>
<body><p>Dev hub player: )" +
         channel + R"(</p>
<button id="open">Open on the platform</button>
<script>
const params = new URLSearchParams(location.search);
const button = document.getElementById("open");
button.hidden = params.get("app") !== "1";
button.onclick = () => {
  const text = "tavrin:open-stream";
  if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage(text);
  else if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.message)
    window.webkit.messageHandlers.message.postMessage(text);
};
</script></body></html>
)";
}

std::string rfc3339(int64_t unix) { return base::FormatRFC3339(base::Time::FromUnix(unix)); }

void addStreamsSamples(devhub::hub::Server& hub, std::function<bool(const Request&)> signedIn) {
  hub.Handle("GET", "/api/v1/streams", [](const Request&) {
    return Reply::JSON(200, R"({"streams":[{"channelId":1,"platform":"twitch","name":"Sample Streamer",)"
                            R"("avatar":"https://static-cdn.jtvnw.net/jtv_user_pictures/sample-profile.png",)"
                            R"("url":"https://www.twitch.tv/sample","embed":"/embed/1","title":"Siege tonight",)"
                            R"("category":"Lineage II","viewers":42,"since":")" +
                                rfc3339(unixNow() - 3600) +
                                R"(",)"
                                R"("preview":"https://static-cdn.jtvnw.net/previews-ttv/live_user_sample-440x248.jpg",)"
                                R"("project":{"id":1,"name":"Sample Project","domain":"sample.example"}}],)"
                                R"("platforms":["twitch","youtube","kick"]})");
  });
  hub.Handle("GET", "/api/v1/announcements", [](const Request&) {
    int64_t now = unixNow();
    std::string servers;
    // One opening later today, one tomorrow and one the day after.
    for (int i = 0; i < 3; i++) {
      if (i) servers += ",";
      servers += R"({"serverId":)" + std::to_string(i + 1) +
                 R"(,"projectId":1,"project":"Sample Project",)"
                 R"("domain":"sample.example","server":"x)" +
                 std::to_string(10 * (i + 1)) + R"( Interlude","chronicle":"Interlude","rates":)" +
                 std::to_string(10 * (i + 1)) + R"(,"opensAt":")" + rfc3339(now + 3600 + i * 86400) + R"(","tier":)" +
                 std::to_string(2 - i) + R"(,"votes":)" + std::to_string(17 - i) + "}";
    }
    return Reply::JSON(200, R"({"servers":[)" + servers + R"(],"now":")" + rfc3339(now) + R"("})");
  });
  auto list = [](const std::string& period) {
    const std::string now = rfc3339(unixNow());
    return std::string(R"({"enabled":true,"servers":[{"id":1,"name":"Sample Project","title":"Long-term",)"
                       R"("website":"https://sample.example/","chronicle":"Interlude","chronicleSlug":"interlude",)"
                       R"("rate":"x10","players":120,"votes":17,"votesTotal":230,"tier":2,"inRating":true,)"
                       R"("registered":"2026-01-01","opensOn":"","projectId":1}],)"
                       R"("chronicles":[{"slug":"interlude","name":"Interlude","main":true}],)"
                       R"("totals":{"servers":1,"votes":17},)") +
           (period.empty() ? "" : R"("period":")" + period + R"(",)") + R"("updatedAt":")" + now +
           R"(","stale":false,"now":")" + now + R"("})";
  };
  hub.Handle("GET", "/api/v1/site/announces", [list](const Request&) { return Reply::JSON(200, list("")); });
  hub.Handle("GET", "/api/v1/site/rating", [list](const Request& r) {
    std::string period = r.query.starts_with("period=") ? r.query.substr(7) : "";
    if (period != "day" && period != "week" && period != "month" && period != "all")
      return Reply::Error(400, "invalid", "неверные данные: период");
    return Reply::JSON(200, list(period));
  });
  auto voted = std::make_shared<std::atomic<int64_t>>(0);  // Unix seconds of the next allowed vote
  const Reply unauthorized = Reply::Error(401, "unauthorized", "войдите снова");
  auto state = [voted] {
    int64_t next = voted->load();
    bool can = next <= unixNow();
    return std::string(R"({"enabled":true,"canVote":)") + (can ? "true" : "false") + R"(,"nextVoteAt":)" +
           (can ? std::string("null") : "\"" + rfc3339(next) + "\"") +
           R"(,"servers":[{"id":1,"name":"Sample Project","rate":"x10","chronicle":"Interlude"}]})";
  };
  hub.Handle("GET", "/api/v1/vote/state",
             [=](const Request& r) { return signedIn(r) ? Reply::JSON(200, state()) : unauthorized; });
  hub.Handle("GET", "/api/v1/vote/options",
             [=](const Request& r) { return signedIn(r) ? Reply::JSON(200, state()) : unauthorized; });
  hub.Handle("POST", "/api/v1/vote", [=](const Request& r) {
    if (!signedIn(r)) return unauthorized;
    apitypes::VoteRequest req;
    if (jsonx::Decode(r.body, req) || req.Character.empty() || req.Stars < 1 || req.Stars > 5)
      return Reply::Error(400, "invalid", "неверные данные: голос");
    int64_t next = unixNow() + 24 * 3600;
    voted->store(next);
    return Reply::JSON(200, R"({"serverId":)" + std::to_string(req.ServerID) + R"(,"votes":18,"nextVoteAt":")" +
                                rfc3339(next) + R"(","character":)" + jsonx::Encode(req.Character) + "}");
  });
  hub.Handle("GET", "/embed/{channel}", [](const Request& r) {
    std::string ch = r.Param("channel");
    for (char c : ch)
      if (!std::isalnum(static_cast<unsigned char>(c))) return Reply::Text(404, "not found\n", "text/plain");
    return Reply::Text(200, embedPage(ch));
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string data;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) port = std::atoi(a.c_str() + 7);
    else if (a == "--admin") devAdmin = true;
    else if (a == "--slow-node") slowNode = true;
    else if (a.starts_with("--data=")) data = a.substr(7);
    else {
      std::fprintf(stderr, "usage: tavrin-devhub [--port=N] [--data=FOLDER] [--admin] [--slow-node]\n");
      return 2;
    }
  }
  if (data.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-devhub-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("tavrin-devhub: temporary folder");
      return 1;
    }
    data = tmpl;
  }

  std::unique_ptr<devhub::node::Server> node;
  if (base::Error e = devhub::node::New(data + "/node", &node)) {
    std::fprintf(stderr, "tavrin-devhub: node: %s\n", e.Message().c_str());
    return 1;
  }

  // The slow node: a small receive buffer, so that the uploader feels the
  // pauses at once, and a pause after every piece it reads.
  std::unique_ptr<devhub::node::Server> slow;
  if (slowNode) {
    if (base::Error e = devhub::node::New(data + "/slow-node", &slow, {.recvBuffer = 16 << 10})) {
      std::fprintf(stderr, "tavrin-devhub: slow node: %s\n", e.Message().c_str());
      return 1;
    }
    slow->SetUpload({.act = devhub::node::UploadAct::Slow, .pause = std::chrono::milliseconds(1000)});
  }

  devhub::hub::Server hub(port);
  if (hub.Port() <= 0) {
    std::fprintf(stderr, "tavrin-devhub: port %d is not free on 127.0.0.1\n", port);
    return 1;
  }
  State st;

  hub.Reply("GET", "/api/v1/auth/providers", Reply::JSON(200, R"({"telegram":false,"google":false,"email":true})"));
  hub.Handle("POST", "/api/v1/auth/login", [&](const Request& r) {
    apitypes::LoginStart req;
    if (jsonx::Decode(r.body, req)) return Reply::Error(400, "invalid", "неверные данные: запрос");
    if (req.Provider != "email") return Reply::Error(400, "provider_unavailable", "вход этим способом недоступен");
    if (req.Email.find('@') == std::string::npos) return Reply::Error(400, "invalid_email", "неверный адрес почты");
    Login l;
    l.email = req.Email;
    l.code = randomText(6, "0123456789");
    std::string poll = randomText(32, "abcdefghijklmnopqrstuvwxyz0123456789");
    {
      std::lock_guard g(st.mu);
      st.logins[poll] = l;
    }
    std::printf("dev hub: the sign-in code for %s is %s\n", req.Email.c_str(), l.code.c_str());
    std::fflush(stdout);
    apitypes::LoginStarted out;
    out.PollToken = poll;
    out.ExpiresAt = inFuture(std::chrono::minutes(10));
    out.PollWaitSec = 20;
    out.Email = req.Email;
    out.ResendAfterSec = 60;
    return Reply::JSON(200, jsonx::Encode(out));
  });
  auto answer = [&](const std::string& poll) {
    std::lock_guard g(st.mu);
    auto it = st.logins.find(poll);
    if (it == st.logins.end()) return Reply::Error(404, "login_not_found", "вход не найден");
    apitypes::LoginPoll p;
    p.State = it->second.state;
    if (p.State == "confirmed") {
      p.SessionToken = it->second.token;
      p.Me = me(it->second.email, st.sessionIDs[it->second.token]);
      st.logins.erase(it);
    }
    return Reply::JSON(200, jsonx::Encode(p));
  };
  hub.Handle("POST", "/api/v1/auth/login/email", [&](const Request& r) {
    apitypes::LoginEmailCode req;
    if (jsonx::Decode(r.body, req)) return Reply::Error(400, "invalid", "неверные данные: запрос");
    {
      std::lock_guard g(st.mu);
      auto it = st.logins.find(req.PollToken);
      if (it == st.logins.end()) return Reply::Error(404, "login_not_found", "вход не найден");
      if (it->second.code != req.Code) return Reply::Error(400, "wrong_code", "неверный код");
      it->second.state = "confirmed";
      it->second.token = randomText(40, "abcdefghijklmnopqrstuvwxyz0123456789");
      st.sessions[it->second.token] = it->second.email;
      st.sessionIDs[it->second.token] = st.nextSession++;
    }
    return answer(req.PollToken);
  });
  hub.Handle("POST", "/api/v1/auth/login/poll", [&](const Request& r) {
    apitypes::LoginPollRequest req;
    if (jsonx::Decode(r.body, req)) return Reply::Error(400, "invalid", "неверные данные: запрос");
    Reply out = answer(req.PollToken);
    out.delay = std::chrono::milliseconds(1000);  // a short hold instead of a long poll
    return out;
  });
  hub.Handle("POST", "/api/v1/auth/login/cancel", [&](const Request& r) {
    apitypes::LoginCancel req;
    if (!jsonx::Decode(r.body, req)) {
      std::lock_guard g(st.mu);
      st.logins.erase(req.PollToken);
    }
    return Reply::JSON(200, "{}");
  });

  // Calls that need a session answer 401 without a known token.
  auto signedIn = [&](const Request& r, std::string* email, int64_t* sid) {
    std::lock_guard g(st.mu);
    auto it = st.sessions.find(bearer(r));
    if (it == st.sessions.end()) return false;
    *email = it->second;
    *sid = st.sessionIDs[it->first];
    return true;
  };
  const Reply unauthorized = Reply::Error(401, "unauthorized", "войдите снова");
  hub.Handle("POST", "/api/v1/auth/logout", [&](const Request& r) {
    std::lock_guard g(st.mu);
    st.sessions.erase(bearer(r));
    return Reply::JSON(200, "{}");
  });
  hub.Handle("GET", "/api/v1/me", [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    if (!signedIn(r, &email, &sid)) return unauthorized;
    return Reply::JSON(200, jsonx::Encode(me(email, sid)));
  });
  hub.Handle("GET", "/api/v1/me/sessions", [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    if (!signedIn(r, &email, &sid)) return unauthorized;
    apitypes::Sessions s;
    s.Sessions = {me(email, sid).Session};
    return Reply::JSON(200, jsonx::Encode(s));
  });
  hub.Handle("DELETE", "/api/v1/me/sessions/{id}", [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    if (!signedIn(r, &email, &sid)) return unauthorized;
    return Reply::JSON(200, "{}");
  });
  hub.Handle("GET", "/api/v1/me/projects", [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    if (!signedIn(r, &email, &sid)) return unauthorized;
    // The sample project as the vote site lists it, found through the
    // linked Telegram sign-in.
    apitypes::Projects out;
    out.TelegramLinked = true;
    out.Projects = {{kOwnedProject, "Sample Project", "sample.example", true,
                     {{1, "x10 Interlude", "Interlude", 10, std::nullopt, ""}}}};
    out.SyncedAt = base::Time::FromUnix(1767225600);
    return Reply::JSON(200, jsonx::Encode(out));
  });

  hub.Handle("POST", "/api/v1/downloads", [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    if (!signedIn(r, &email, &sid)) return unauthorized;
    apitypes::DownloadPlan plan;
    plan.Grant = "dev-grant-" + randomText(16, "abcdef0123456789");
    plan.ExpiresAt = inFuture(std::chrono::hours(1));
    plan.Nodes = {node->Addr(1, "dev-node")};
    return Reply::JSON(200, jsonx::Encode(plan));
  });
  addStreamsSamples(hub, [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    return signedIn(r, &email, &sid);
  });
  auto publishing = samplePublishing(hub, *node, slow.get());
  addAppReleaseSample(hub, *node);  // apprelease.cpp
  const std::string logo(reinterpret_cast<const char*>(kLogo), sizeof kLogo);
  const std::string logoPath = "/media/" + cas::HashBytes(logo) + ".png";
  auto consoles = sampleConsole(hub, *publishing, node->URL(), slow ? slow->URL() : "", logoPath, logo,
                                [&](const Request& r) {
                                  std::string email;
                                  int64_t sid = 0;
                                  return signedIn(r, &email, &sid);
                                });
  addSampleGame(hub, *node, *publishing, *consoles, [&](const Request& r) {
    std::string email;
    int64_t sid = 0;
    return signedIn(r, &email, &sid);
  });

  std::printf("dev hub: %s\n", hub.URL().c_str());
  std::printf("dev hub: storage node %s (files in %s)\n", node->URL().c_str(), data.c_str());
  std::fflush(stdout);

  signal(SIGINT, [](int) { stopping = 1; });
  signal(SIGTERM, [](int) { stopping = 1; });
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hub.ClearRequests();  // nothing reads them here
  }
  hub.Stop();
  return 0;
}
