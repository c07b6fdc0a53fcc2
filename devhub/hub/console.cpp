/*
 * Registers the hub's HTTP API for project owners and administrators and answers it from records
 * held in memory. A request passes the sign-in check and, where a route asks for it, the
 * administrator check; its handler then runs under mu_, changes the stored records and encodes
 * them as JSON. Versions and manifests come from the Publishing object, so added and removed
 * packages are passed on to it. The lookup and encoding helpers take no lock and count on the
 * caller holding mu_, while the public methods lock it themselves. New ids, invite codes and join
 * tokens come from one counter, next_.
 */
#include "devhub/hub/console.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "pkg/apitypes/stats.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/gzipx/gzipx.h"
#include "pkg/jsonx/codec.h"
#include "pkg/urlx/urlx.h"

namespace devhub::hub {

namespace {

using json = nlohmann::json;

base::Time now() { return base::Time::FromUnix(static_cast<int64_t>(std::time(nullptr))); }

// An error carries an HTTP status, a fixed code such as "not_found" and a Russian text; notFound
// and invalid build their argument into that text.
Reply unauthorized() { return Reply::Error(401, "unauthorized", "войдите снова"); }
Reply forbidden() { return Reply::Error(403, "forbidden", "нужны права администратора"); }
Reply notFound(const char* what) { return Reply::Error(404, "not_found", std::string(what) + " не найден"); }
Reply invalid(const std::string& why) { return Reply::Error(400, "invalid", "неверные данные: " + why); }

// The calendar day of a moment, as the hub counts days: by Moscow time.
std::string statDay(std::time_t at) {
  // Shifting by 10800 seconds and then formatting as UTC gives the UTC+3 date whatever time zone
  // the machine has: 22:30 UTC on 1 March becomes 01:30 on 2 March and counts as the 2nd.
  at += 3 * 3600;
  std::tm tm{};
  gmtime_r(&at, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return day;
}

// Adds c on top of what is already in to, so the same call builds day, package and project totals.
void add(apitypes::StatCounts& to, const apitypes::StatCounts& c) {
  to.Installs += c.Installs;
  to.Updates += c.Updates;
  to.Launches += c.Launches;
}

// A channel address as typed: its platform and its name on the platform
// ("https://www.twitch.tv/name", "youtube.com/@name", "kick.com/name").
bool channelAddress(std::string url, std::string* platform, std::string* name) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.erase(0, 1);
  for (const char* scheme : {"https://", "http://"})
    if (base::ToLower(url).starts_with(scheme)) url.erase(0, std::char_traits<char>::length(scheme));
  size_t slash = url.find('/');
  // A bare host such as "twitch.tv" has no slash and so no name, and is refused here.
  if (slash == std::string::npos) return false;
  std::string host = base::ToLower(url.substr(0, slash));
  for (const char* sub : {"www.", "m."})
    if (host.starts_with(sub)) host.erase(0, std::char_traits<char>::length(sub));
  static const std::map<std::string, std::string> hosts = {
      {"twitch.tv", "twitch"}, {"youtube.com", "youtube"}, {"kick.com", "kick"}};
  auto it = hosts.find(host);
  if (it == hosts.end()) return false;
  std::string rest = url.substr(slash + 1);
  // Keeps the first path segment alone: "@Name/videos" becomes "@Name", and a query or fragment
  // goes the same way.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The "@" is dropped for youtube only. On the other platforms it stays and fails the character
  // check below.
  if (it->second == "youtube" && rest.starts_with("@")) rest.erase(0, 1);
  if (rest.empty() || rest.size() > 64) return false;
  // The name is later pasted into a channel URL, so it is held to ASCII letters, digits, "_", "-"
  // and ".", at most 64 of them. The outputs are written only after this passes, so a refused
  // address leaves them as they were.
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  *platform = it->second;
  *name = rest;
  return true;
}

// The journal's groups, by the action's first word.
bool inAuditGroup(const std::string& group, const std::string& action) {
  // The entries are prefixes: "session_" takes in every action that starts with it. An action that
  // audit() is given under a new first word needs an entry here, or it shows up only when no group
  // is asked for.
  static const std::map<std::string, std::vector<std::string>> groups = {
      {"auth", {"login", "logout", "session_", "identity_"}},
      {"projects", {"project_", "media_", "package_", "version_", "member_"}},
      {"nodes", {"node_", "agent_", "blobs_"}},
      {"channels", {"channel_"}},
      {"releases", {"release_"}},
  };
  auto it = groups.find(group);
  // An unknown group matches no action, so the journal page comes back empty and not unfiltered.
  if (it == groups.end()) return false;
  for (const std::string& p : it->second)
    if (action.starts_with(p)) return true;
  return false;
}

// Encodes v at once into a 200 reply. Handlers often pass a reference to a stored record, so the
// call has to happen while mu_ is still held.
template <class T>
Reply ok(const T& v) {
  return Reply::JSON(200, jsonx::Encode(v));
}

}  // namespace

// The registered handlers capture this, so the Console must stay at the same address for as long
// as the server may call them.
Console::Console(Server& server, Publishing& pub, Options opts) : pub_(pub), opts_(std::move(opts)) {
  // Without a supplied check, a request counts as signed in when its Authorization header starts
  // with "Bearer ", and nobody counts as an administrator, so the administrator routes answer 403.
  if (!opts_.signedIn) opts_.signedIn = [](const Request& r) { return r.Header("Authorization").starts_with("Bearer "); };
  if (!opts_.admin) opts_.admin = [](const Request&) { return false; };

  // A route of a signed-in user; `adminOnly` also wants an administrator.
  auto route = [&](const char* method, const char* pattern, bool adminOnly,
                   std::function<Reply(const Request&)> h) {
    // The handler is captured by value because the lambdas and helpers of this constructor are
    // gone by the time a request comes in.
    server.Handle(method, pattern, [this, adminOnly, h](const Request& r) {
      // Sign-in is tested first, so a stranger gets 401 even on an administrator route. Both
      // checks run before mu_ is taken and must not count on it.
      if (!opts_.signedIn(r)) return unauthorized();
      if (adminOnly && !opts_.admin(r)) return forbidden();
      // The lock covers the whole handler, so its lookups, changes and encoding are one step to
      // other requests. This is also why handlers may keep plain pointers into the stored records.
      std::lock_guard l(mu_);
      return h(r);
    });
  };
  // A route about one project.
  auto onProject = [&](const char* method, const char* pattern, bool adminOnly,
                       std::function<Reply(const Request&, apitypes::ProjectDetails&)> h) {
    route(method, pattern, adminOnly, [this, h](const Request& r) {
      // Runs inside route's handler, so mu_ is already held and d stays valid until the reply is
      // built. An unknown project is answered with 404 before h runs.
      apitypes::ProjectDetails* d = project(r.ParamInt("project"));
      if (!d) return notFound("проект");
      return h(r, *d);
    });
  };

  // Registered straight on the server and not through route, so images need no sign-in; it
  // therefore has to take mu_ itself.
  server.Handle("GET", "/media/*", [this](const Request& r) {
    std::lock_guard l(mu_);
    // The key is the whole request path, "/media/" included, both for uploads and for AddImage.
    auto it = images_.find(r.path);
    if (it == images_.end()) return notFound("файл");
    return Reply::Bytes(it->second, r.path.ends_with(".png") ? "image/png" : "image/jpeg");
  });

  // ---- the owner console ----
  route("GET", "/api/v1/manage/projects", false, [this](const Request&) {
    apitypes::ManagedProjects out;
    out.SyncedAt = now();
    for (auto& [id, d] : projects_) {
      // The stored count is not updated when packages are added or deleted, so it is set from the
      // list before the record is copied out.
      d.Project.Packages = static_cast<int64_t>(d.Packages.size());
      out.Projects.push_back(d.Project);
    }
    return ok(out);
  });
  onProject("GET", "/api/v1/manage/projects/{project}", false,
            [this](const Request&, apitypes::ProjectDetails& d) { return Reply::JSON(200, detailsJSON(d)); });
  onProject("PUT", "/api/v1/manage/projects/{project}/page", false,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              apitypes::PageUpdate u;
              // jsonx::Decode gives a true value on failure, here and throughout. The three fields
              // below are replaced together, so one missing from the body does not keep its stored
              // value.
              if (jsonx::Decode(r.body, u)) return invalid("страница");
              d.Page.About = u.About;
              d.Page.AboutEn = u.AboutEn;
              d.Page.Links = u.Links;
              audit("project_page", "project:" + std::to_string(d.Project.ID));
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/manage/projects/{project}/access-request", false,
            [this](const Request&, apitypes::ProjectDetails& d) {
              d.Project.AccessRequestedAt = now();
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/manage/projects/{project}/submit", false,
            [this](const Request&, apitypes::ProjectDetails& d) {
              // Any status but "review" may be submitted, "published" included; the project search
              // then leaves the project out until it is approved.
              if (d.Project.Status == "review") return Reply::Error(409, "in_review", "проект уже на проверке");
              d.Project.Status = "review";
              // The moment is kept both in the project and in its review, and one assignment keeps
              // the two equal.
              d.Project.SubmittedAt = d.Review.SubmittedAt = now();
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/manage/projects/{project}/withdraw", false,
            [this](const Request&, apitypes::ProjectDetails& d) {
              if (d.Project.Status != "review") return Reply::Error(409, "wrong_state", "проект не на проверке");
              d.Project.Status = "draft";
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/manage/projects/{project}/media/{kind}", false,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              const std::string kind = r.Param("kind");
              if (kind != "logo" && kind != "banner" && kind != "shot")
                return invalid("вид картинки");
              // The type is judged by the leading bytes of the body, not by a header, and it also
              // picks the file extension that the /media/ route later turns into a content type.
              bool png = r.body.starts_with("\x89PNG");
              bool jpeg = r.body.starts_with("\xff\xd8\xff");
              if (!png && !jpeg) return Reply::Error(400, "bad_image", "картинка не подходит: не PNG и не JPEG");
              apitypes::Media m;
              m.ID = next_++;
              m.Kind = kind;
              // The path comes from the hash of the bytes, so uploading the same picture twice
              // gives two media records with different ids but one entry in images_.
              m.Path = "/media/" + cas::HashBytes(r.body) + (png ? ".png" : ".jpg");
              images_[m.Path] = r.body;
              if (kind != "shot") {
                // A project has one logo and one banner, so the older record of that kind goes
                // first; after the push_back below, this would erase the new one too. Shots pile
                // up. The bytes stay in images_, where another record may share the path.
                std::erase_if(d.Media, [&](const apitypes::Media& o) { return o.Kind == kind; });
                if (kind == "logo") d.Project.Logo = m.Path;
              }
              d.Media.push_back(m);
              return ok(m);
            });
  route("DELETE", "/api/v1/manage/media/{id}", false, [this](const Request& r) {
    // The route names no project, so all of them are searched. erase_if returns how many records
    // it removed, and the first project with a match ends the search.
    for (auto& [id, d] : projects_)
      if (std::erase_if(d.Media, [&](const apitypes::Media& m) { return m.ID == r.ParamInt("id"); }))
        return Reply::JSON(200, "{}");
    return notFound("файл");
  });
  onProject("POST", "/api/v1/manage/projects/{project}/packages", false,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              apitypes::PackageCreate c;
              // The decode comes first, so the other tests read c only when it was filled. An
              // empty title or a kind other than "client" and "file" is refused.
              if (jsonx::Decode(r.body, c) || (c.Kind != "client" && c.Kind != "file") || c.Title.empty())
                return invalid("пакет");
              apitypes::Package p;
              p.ID = next_++;
              p.ProjectID = d.Project.ID;
              p.Kind = c.Kind;
              p.Title = c.Title;
              p.Chronicle = c.Chronicle;
              p.IgnorePatterns = {"*.log"};
              d.Packages.push_back(p);
              // Publishing must learn of the package under the same id, because packageJSON asks
              // it for that package's versions.
              pub_.AddPackage(d.Project.ID, {.id = p.ID, .kind = p.Kind, .ignore = p.IgnorePatterns, .keep = {}});
              // Passes the stored element and not p, since packageJSON also writes the versions it
              // finds into the record it is given.
              return Reply::JSON(200, packageJSON(d.Packages.back()));
            });
  route("PATCH", "/api/v1/manage/packages/{package}", false, [this](const Request& r) {
    apitypes::Package* p = package(r.ParamInt("package"));
    if (!p) return notFound("пакет");
    apitypes::PackageUpdate u;
    if (jsonx::Decode(r.body, u)) return invalid("пакет");
    if (u.Title) p->Title = *u.Title;
    if (u.Chronicle) p->Chronicle = *u.Chronicle;
    if (u.LaunchPath) p->LaunchPath = *u.LaunchPath;
    if (u.LaunchArgs) p->LaunchArgs = *u.LaunchArgs;
    if (u.KeepPatterns) p->KeepPatterns = *u.KeepPatterns;
    // The two default flags are applied after the lists, so they win when a body carries both:
    // KeepPatterns together with KeepDefault ends as an empty list.
    if (u.KeepDefault) p->KeepPatterns = {};
    if (u.IgnorePatterns) p->IgnorePatterns = *u.IgnorePatterns;
    if (u.IgnoreDefault) p->IgnorePatterns = {"*.log"};
    return Reply::JSON(200, packageJSON(*p));
  });
  route("DELETE", "/api/v1/manage/packages/{package}", false, [this](const Request& r) {
    apitypes::ProjectDetails* d = nullptr;
    // The lookup is needed for the owner, as the package has to be erased from its project's own
    // list.
    if (!package(r.ParamInt("package"), &d)) return notFound("пакет");
    // The erase ends the life of the record that package() found, so the id is taken from the
    // request again, here and for Publishing.
    std::erase_if(d->Packages, [&](const apitypes::Package& p) { return p.ID == r.ParamInt("package"); });
    pub_.RemovePackage(r.ParamInt("package"));
    return Reply::JSON(200, "{}");
  });
  route("POST", "/api/v1/manage/versions/{version}/current", false, [this](const Request& r) {
    // The result is the id of the package that owns the version; zero or less means that no
    // version was switched and gives 404.
    int64_t pkg = pub_.SetCurrent(r.ParamInt("version"));
    apitypes::Package* p = pkg > 0 ? package(pkg) : nullptr;
    if (!p) return notFound("версия");
    return Reply::JSON(200, packageJSON(*p));
  });
  route("DELETE", "/api/v1/manage/versions/{version}", false, [this](const Request& r) {
    int64_t pkg = pub_.DeleteVersion(r.ParamInt("version"));
    // The sign tells the cases apart: negative means the version is the current one and stays,
    // zero gives 404, and a positive value is the package to send back.
    if (pkg < 0) return Reply::Error(409, "wrong_state", "текущую версию нельзя удалить");
    apitypes::Package* p = pkg > 0 ? package(pkg) : nullptr;
    if (!p) return notFound("версия");
    return Reply::JSON(200, packageJSON(*p));
  });
  route("GET", "/api/v1/manage/versions/{version}/manifest", false, [this](const Request& r) {
    std::string text = pub_.ManifestText(r.ParamInt("version")), gz;
    // An empty text stands for an unknown version.
    if (text.empty()) return notFound("версия");
    // Compress follows the same rule as Decode: a true value means failure.
    if (gzipx::Compress(text, &gz)) return Reply::Error(500, "internal", "сбой");
    return Reply::Bytes(gz, "application/gzip");
  });
  // The version's executables against those of the version before it in
  // its package (paths without regard to case): new ones and changed ones.
  route("GET", "/api/v1/manage/versions/{version}/changes", false, [this](const Request& r) {
    // With exceptions turned off, a text that does not parse gives a discarded value, which is no
    // object. An unknown version with an empty manifest thus ends in 404 and does not throw.
    json m = json::parse(pub_.ManifestText(r.ParamInt("version")), nullptr, false);
    if (!m.is_object()) return notFound("версия");
    std::map<std::string, std::string> before;  // lower-case path → content hash
    json prev = json::parse(pub_.PreviousManifest(r.ParamInt("version")), nullptr, false);
    // For the first version of a package there is nothing to compare with, so before stays empty
    // and every executable is reported as added.
    if (prev.is_object())
      for (const json& f : prev.value("files", json::array()))
        if (f.value("x", false)) before[base::ToLower(f.value("p", ""))] = f.value("h", "");
    apitypes::ExecChanges c;
    for (const json& f : m.value("files", json::array())) {
      // Only entries marked "x" count on either side. A file that was there before without the
      // mark is therefore listed as added, and files that disappeared are not reported.
      if (!f.value("x", false)) continue;
      // If the old manifest has "Bin/App.exe" with hash a1 and this one has "bin/app.exe" with
      // hash b2, the lowered paths meet and the file is changed. The reply uses the spelling of
      // the newer manifest.
      auto it = before.find(base::ToLower(f.value("p", "")));
      if (it == before.end())
        c.Added.push_back(f.value("p", ""));
      else if (it->second != f.value("h", ""))
        c.Changed.push_back(f.value("p", ""));
    }
    c.AddedCount = static_cast<int64_t>(c.Added.size());
    c.ChangedCount = static_cast<int64_t>(c.Changed.size());
    return ok(c);
  });
  onProject("GET", "/api/v1/manage/projects/{project}/members", false,
            [this](const Request&, apitypes::ProjectDetails& d) {
              apitypes::Members out;
              // Indexing creates an empty list for a project without members, so the reply is an
              // empty list and not an error.
              out.Members = members_[d.Project.ID];
              return ok(out);
            });
  onProject("POST", "/api/v1/manage/projects/{project}/invites", false,
            [this](const Request&, apitypes::ProjectDetails& d) {
              apitypes::InviteCreated out;
              out.Code = "DEV-" + std::to_string(next_++);
              out.ExpiresAt = base::Time::FromUnix(static_cast<int64_t>(std::time(nullptr)) + 86400);
              // Ties the code to its project. Accepting the invite looks the code up here and
              // erases it, so a code works once.
              invites_[out.Code] = d.Project.ID;
              return ok(out);
            });
  onProject("DELETE", "/api/v1/manage/projects/{project}/members/{user}", false,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              if (!std::erase_if(members_[d.Project.ID],
                                 [&](const apitypes::Member& m) { return m.UserID == r.ParamInt("user"); }))
                return notFound("помощник");
              return Reply::JSON(200, "{}");
            });
  route("POST", "/api/v1/manage/invites/accept", false, [this](const Request& r) {
    apitypes::InviteAccept a;
    if (jsonx::Decode(r.body, a)) return invalid("код");
    auto it = invites_.find(a.Code);
    if (it == invites_.end()) return Reply::Error(400, "invite_invalid", "код не подходит");
    // The project id must be read before the erase, which makes the iterator invalid. The code is
    // used up even when its project no longer exists.
    apitypes::ProjectDetails* d = project(it->second);
    invites_.erase(it);
    if (!d) return Reply::Error(400, "invite_invalid", "код не подходит");
    members_[d->Project.ID].push_back({static_cast<int64_t>(next_++), opts_.userName, now()});
    return ok(d->Project);
  });
  // ---- usage statistics ----
  // Events count on the day they arrive; a project's figures are the counts
  // of its packages.
  route("POST", "/api/v1/stats/events", false, [this](const Request& r) {
    apitypes::StatEvent ev;
    // A kind the record does not know fails the decode.
    if (jsonx::Decode(r.body, ev)) return invalid("событие");
    // Checked before stats_ is indexed, because indexing would create an entry for whatever id the
    // event names.
    if (!package(ev.PackageID)) return notFound("пакет");
    apitypes::StatCounts& c = stats_[ev.PackageID][statDay(std::time(nullptr))];
    switch (ev.Kind) {
      case apitypes::StatKind::Install: c.Installs++; break;
      case apitypes::StatKind::Update: c.Updates++; break;
      case apitypes::StatKind::Launch: c.Launches++; break;
    }
    return Reply::JSON(200, "{}");
  });
  onProject("GET", "/api/v1/manage/projects/{project}/stats", false,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              // Text that is not a number reads as 0, and negative values are clamped to 0; both
              // then mean 30 days. A request for 200 is cut to 90.
              int64_t days = std::clamp<int64_t>(std::atoll(urlx::QueryValue(r.query, "days").c_str()), 0, 90);
              if (days == 0) days = 30;
              apitypes::ProjectStats s;
              // Both lists are optional fields, so they are created before use. A project without
              // packages then gets an empty list of packages and a full row of zero days.
              s.Days.emplace();
              s.Packages.emplace();
              const std::time_t t = std::time(nullptr);
              // Fills the window from the oldest day to today: days = 3 gives the day before
              // yesterday, yesterday and today. The fixed offset in statDay has no clock changes,
              // so steps of 86400 seconds neither skip nor repeat a date.
              for (int64_t i = days - 1; i >= 0; i--) s.Days->push_back({statDay(t - i * 86400), {}});
              s.From = s.Days->front().Day;
              s.To = s.Days->back().Day;
              for (const apitypes::Package& p : d.Packages) {
                apitypes::PackageStats ps;
                ps.PackageID = p.ID;
                ps.Title = p.Title;
                ps.Kind = p.Kind;
                const auto& counted = stats_[p.ID];
                // All-time figures take every counted day, the ones outside the window too. With 5
                // launches forty days ago and 2 today, the default window gives AllTime 7 and
                // Period 2.
                for (const auto& [day, c] : counted) add(ps.AllTime, c);
                // Walks the project's days by reference, so that each package adds its share to
                // the same daily totals while building its own row.
                for (apitypes::StatDay& total : *s.Days) {
                  apitypes::StatDay sd{total.Day, {}};
                  // A day without events stays in the row with zero counts, so a package's days
                  // line up with the project's days.
                  if (auto it = counted.find(sd.Day); it != counted.end()) sd.Counts = it->second;
                  add(ps.Period, sd.Counts);
                  add(total.Counts, sd.Counts);
                  ps.Days.push_back(sd);
                }
                add(s.Period, ps.Period);
                add(s.AllTime, ps.AllTime);
                s.Packages->push_back(ps);
              }
              return ok(s);
            });

  // ---- the administrator console ----
  route("GET", "/api/v1/admin/projects", true, [this](const Request& r) {
    const std::string filter = urlx::QueryValue(r.query, "filter"), q = urlx::QueryValue(r.query, "q");
    int64_t offset = std::max<int64_t>(0, std::atoll(urlx::QueryValue(r.query, "offset").c_str()));
    // A missing or unreadable limit reads as 0 and is raised to 1, so a caller that wants a full
    // page has to say so, up to 100.
    int64_t limit = std::clamp<int64_t>(std::atoll(urlx::QueryValue(r.query, "limit").c_str()), 1, 100);
    apitypes::AdminProjects out;
    std::vector<apitypes::ManagedProject> all;
    for (auto& [id, d] : projects_) {
      const auto& p = d.Project;
      // The summary is counted before the filters and so covers all projects, whichever of them
      // are listed.
      if (p.Status == "review") out.Summary.Review++;
      if (p.AccessRequestedAt && !p.UploadEnabled) out.Summary.Requests++;
      if (filter == "review" && p.Status != "review") continue;
      if (filter == "requests" && !(p.AccessRequestedAt && !p.UploadEnabled)) continue;
      // The search here respects letter case, unlike the public project search.
      if (!q.empty() && p.Name.find(q) == std::string::npos && p.Domain.find(q) == std::string::npos) continue;
      all.push_back(p);
    }
    out.Total = static_cast<int64_t>(all.size());
    // Total is the number of matches before paging. With 25 matches, offset 20 and limit 10 the
    // reply has rows 20 to 24 and Total 25; an offset past the end gives no rows.
    for (int64_t i = offset; i < out.Total && i < offset + limit; i++) out.Projects.push_back(all[i]);
    return ok(out);
  });
  route("GET", "/api/v1/admin/projects/summary", true, [this](const Request&) {
    apitypes::AdminSummary s;
    for (auto& [id, d] : projects_) {
      if (d.Project.Status == "review") s.Review++;
      if (d.Project.AccessRequestedAt && !d.Project.UploadEnabled) s.Requests++;
    }
    return ok(s);
  });
  onProject("PATCH", "/api/v1/admin/projects/{project}", true, [this](const Request& r, apitypes::ProjectDetails& d) {
    apitypes::AdminProjectUpdate u;
    if (jsonx::Decode(r.body, u)) return invalid("изменение");
    // An open access request is one with AccessRequestedAt set and uploads off, so turning uploads
    // on takes the project off that list while the request time stays.
    if (u.UploadEnabled) d.Project.UploadEnabled = *u.UploadEnabled;
    if (u.MaxVersionBytes) d.Project.MaxVersionBytes = *u.MaxVersionBytes;
    audit("project_access", "project:" + std::to_string(d.Project.ID));
    return Reply::JSON(200, detailsJSON(d));
  });
  onProject("POST", "/api/v1/admin/projects/{project}/review", true,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              apitypes::ProjectDecision dec;
              if (jsonx::Decode(r.body, dec)) return invalid("решение");
              // A decision is taken only on a project under review, so a second one gets 409 and
              // does not overwrite the first.
              if (d.Project.Status != "review") return Reply::Error(409, "wrong_state", "проект не на проверке");
              d.Project.Status = dec.Approve ? "published" : "rejected";
              d.Review.ReviewedAt = now();
              d.Review.Note = dec.Note;
              // Set on approval only; a rejection leaves the moment of an earlier publication in
              // place.
              if (dec.Approve) d.Review.PublishedAt = now();
              audit("project_review", "project:" + std::to_string(d.Project.ID));
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/admin/projects/{project}/block", true,
            [this](const Request& r, apitypes::ProjectDetails& d) {
              apitypes::ProjectBlock b;
              if (jsonx::Decode(r.body, b)) return invalid("блокировка");
              // Blocking is a flag beside Status and not a status of its own, so lifting the block
              // leaves the project in the state it had.
              d.Project.Blocked = b.Blocked;
              d.Review.BlockNote = b.Note;
              audit("project_block", "project:" + std::to_string(d.Project.ID));
              return Reply::JSON(200, detailsJSON(d));
            });
  onProject("POST", "/api/v1/admin/projects/{project}/unpublish", true,
            [this](const Request&, apitypes::ProjectDetails& d) {
              if (d.Project.Status != "published") return Reply::Error(409, "wrong_state", "проект не опубликован");
              d.Project.Status = "draft";
              return Reply::JSON(200, detailsJSON(d));
            });
  route("GET", "/api/v1/admin/publications", true, [this](const Request&) {
    apitypes::Publications out;
    for (auto& [id, d] : projects_)
      for (const apitypes::Package& p : d.Packages)
        for (const std::string& v : pub_.VersionsOf(p.ID)) {
          apitypes::Publication item;
          // Publishing hands out versions as JSON texts. Those that do not decode and those
          // without a publication time are left out.
          if (jsonx::Decode(v, item.Version) || !item.Version.PublishedAt) continue;
          item.ProjectID = d.Project.ID;
          item.ProjectName = d.Project.Name;
          item.PackageID = p.ID;
          item.PackageTitle = p.Title;
          item.By = opts_.userName;
          out.Items.push_back(item);
        }
    return ok(out);
  });
  route("GET", "/api/v1/admin/nodes", true, [this](const Request&) {
    apitypes::NodeList out;
    out.Nodes = nodes_;
    // The library is measured by the largest node and not by a sum, which would count a file again
    // for each node that holds it. The two maxima are taken apart and may come from different
    // nodes.
    for (const auto& n : nodes_) {
      out.LibraryBlobs = std::max(out.LibraryBlobs, n.Blobs);
      out.LibraryBytes = std::max(out.LibraryBytes, n.BlobBytes);
    }
    out.AgentUpdate = rollout_;
    return ok(out);
  });
  // Shared by node creation and repeated installation: each call makes a new token, good for 3600
  // seconds by its ExpiresAt. The routes capture this lambda by copy, as the local one ends with
  // the constructor.
  auto install = [this](const apitypes::Node& n) {
    apitypes::NodeInstall out;
    out.Node = n;
    out.JoinToken = "join-" + std::to_string(next_++);
    out.Command = "curl -fsSL https://hub.example/node/install.sh | sh -s -- " + out.JoinToken;
    out.ExpiresAt = base::Time::FromUnix(static_cast<int64_t>(std::time(nullptr)) + 3600);
    return ok(out);
  };
  route("POST", "/api/v1/admin/nodes", true, [this, install](const Request& r) {
    apitypes::NodeCreate c;
    if (jsonx::Decode(r.body, c) || c.Name.empty() || c.Domain.empty()) return invalid("узел");
    for (const auto& n : nodes_)
      if (n.Name == c.Name) return Reply::Error(409, "node_exists", "узел уже есть");
    apitypes::Node n;
    n.ID = next_++;
    n.Name = c.Name;
    n.URL = "https://" + c.Domain;
    n.Location = c.Location;
    // The node stays "pending" until an update that carries Enabled makes it "active" or
    // "disabled".
    n.State = "pending";
    n.Enabled = true;
    // A new node's traffic period starts on the 1st and counts both ways.
    n.Limits.TrafficResetDay = 1;
    n.Limits.TrafficMode = "sum";
    nodes_.push_back(n);
    audit("node_create", "node:" + std::to_string(n.ID));
    return install(n);
  });
  route("POST", "/api/v1/admin/nodes/{id}/install", true, [this, install](const Request& r) {
    for (const auto& n : nodes_)
      if (n.ID == r.ParamInt("id")) return install(n);
    return Reply::Error(404, "node_not_found", "узел не найден");
  });
  route("PATCH", "/api/v1/admin/nodes/{id}", true, [this](const Request& r) {
    apitypes::NodeUpdate u;
    if (jsonx::Decode(r.body, u)) return invalid("узел");
    for (auto& n : nodes_)
      if (n.ID == r.ParamInt("id")) {
        // Fields missing from the body keep their values. The name cannot be changed here;
        // creation is where its uniqueness is checked.
        if (u.Domain) n.URL = "https://" + *u.Domain;
        if (u.Location) n.Location = *u.Location;
        if (u.Enabled) {
          n.Enabled = *u.Enabled;
          // State follows Enabled in the same step so that the two cannot disagree after an
          // update.
          n.State = n.Enabled ? "active" : "disabled";
        }
        if (u.TrafficLimitBytes) n.Limits.TrafficLimitBytes = *u.TrafficLimitBytes;
        if (u.TrafficResetDay) n.Limits.TrafficResetDay = *u.TrafficResetDay;
        if (u.TrafficMode) n.Limits.TrafficMode = *u.TrafficMode;
        if (u.MaxConnections) n.Limits.MaxConnections = *u.MaxConnections;
        if (u.SpeedLimitBps) n.Limits.SpeedLimitBps = *u.SpeedLimitBps;
        if (u.DiskReserveBytes) n.Limits.DiskReserveBytes = *u.DiskReserveBytes;
        return ok(n);
      }
    return Reply::Error(404, "node_not_found", "узел не найден");
  });
  route("DELETE", "/api/v1/admin/nodes/{id}", true, [this](const Request& r) {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const apitypes::Node& n) { return n.ID == r.ParamInt("id"); });
    if (it == nodes_.end()) return Reply::Error(404, "node_not_found", "узел не найден");
    // A node that still holds blobs is deleted only when the whole query string equals "force=1";
    // with a second parameter added the refusal stands.
    if (it->Blobs > 0 && r.query != "force=1")
      return Reply::Error(409, "sole_copies", "неверные данные: только на этом узле лежат файлы: " +
                                                  std::to_string(it->Blobs));
    // The entry is written before the erase because it reads the id through the iterator.
    audit("node_delete", "node:" + std::to_string(it->ID));
    nodes_.erase(it);
    return Reply::JSON(200, "{}");
  });
  route("GET", "/api/v1/admin/audit", true, [this](const Request& r) {
    const std::string group = urlx::QueryValue(r.query, "group"), q = urlx::QueryValue(r.query, "q");
    int64_t before = std::atoll(urlx::QueryValue(r.query, "before").c_str());
    apitypes::AuditPage out;
    out.Entries.emplace();
    // Entries are appended with rising ids, so walking backwards gives the newest first and lets
    // an id serve as the page cursor.
    for (auto it = audit_.rbegin(); it != audit_.rend(); ++it) {
      if (before > 0 && it->ID >= before) continue;
      if (!group.empty() && !inAuditGroup(group, it->Action)) continue;
      if (!q.empty() && it->Action.find(q) == std::string::npos && it->Target.find(q) == std::string::npos) continue;
      // Reached only by a 51st match, so Next is set only when more entries exist. With 60 matches
      // the first page has 50 and Next is the 50th one's id; asking with before set to it gives
      // the other 10 and no Next.
      if (out.Entries->size() == 50) {
        out.Next = out.Entries->back().ID;
        break;
      }
      out.Entries->push_back(*it);
    }
    return ok(out);
  });
  // ---- streaming channels ----
  route("GET", "/api/v1/projects/search", false, [this](const Request& r) {
    const std::string q = base::ToLower(urlx::QueryValue(r.query, "q"));
    apitypes::ProjectSearch out;
    out.Projects.emplace();
    for (auto& [id, d] : projects_) {
      const auto& p = d.Project;
      // Drafts, projects under review and rejected ones never show up here. An empty q lists every
      // published project.
      if (p.Status != "published") continue;
      if (!q.empty() && base::ToLower(p.Name).find(q) == std::string::npos &&
          base::ToLower(p.Domain).find(q) == std::string::npos)
        continue;
      out.Projects->push_back({p.ID, p.Name, p.Domain});
    }
    return ok(out);
  });
  route("GET", "/api/v1/me/channels", false, [this](const Request&) {
    apitypes::MyChannels out;
    out.Channels.emplace();
    // The console works for the one user named in opts_, so all channels are theirs, and own()
    // blanks the owner in the copies.
    for (const auto& c : channels_) out.Channels->push_back(own(c));
    for (const auto& p : platforms_)
      if (p.Enabled) out.Platforms.push_back(p.Platform);
    out.Limit = opts_.channelLimit;
    return ok(out);
  });
  // The project a channel is bound to; false when the id names none.
  auto bind = [this](int64_t projectID, std::optional<apitypes::StreamProject>* out) {
    out->reset();
    // Zero is a valid choice and means no project. Otherwise the name and domain are copied in, so
    // a later change of the project does not reach the channel until it is bound again.
    if (projectID == 0) return true;
    apitypes::ProjectDetails* d = project(projectID);
    if (!d) return false;
    *out = apitypes::StreamProject{d->Project.ID, d->Project.Name, d->Project.Domain};
    return true;
  };
  route("POST", "/api/v1/me/channels", false, [this, bind](const Request& r) {
    apitypes::ChannelAdd a;
    std::string platform, name;
    if (jsonx::Decode(r.body, a) || !channelAddress(a.URL, &platform, &name)) return invalid("адрес канала");
    if (std::none_of(platforms_.begin(), platforms_.end(),
                     [&](const apitypes::PlatformState& p) { return p.Platform == platform && p.Enabled; }))
      return Reply::Error(409, "platform_off", "платформа не подключена");
    // Names are compared without regard to case, so "Name" and "name" on one platform are the same
    // channel. The same name on another platform is a different one.
    for (const auto& c : channels_)
      if (c.Platform == platform && base::ToLower(c.Name) == base::ToLower(name))
        return Reply::Error(409, "channel_exists", "канал уже добавлен");
    // The limit is tested before adding: with a limit of 5, the fifth channel is accepted and the
    // sixth refused.
    if (static_cast<int64_t>(channels_.size()) >= opts_.channelLimit)
      return Reply::Error(409, "channel_limit", "каналов уже предельное число");
    apitypes::Channel c;
    if (!bind(a.ProjectID, &c.Project)) return notFound("проект");
    // The id is taken after the last check, so a refused request uses up no number.
    c.ID = next_++;
    c.Platform = platform;
    c.Name = name;
    // The address is rebuilt from the platform and name, which drops extra path parts and the
    // query that were typed. The last branch stands for kick, the one platform left that
    // channelAddress can return.
    c.URL = platform == "twitch"    ? "https://www.twitch.tv/" + name
            : platform == "youtube" ? "https://www.youtube.com/@" + name
                                    : "https://kick.com/" + name;
    c.Owner = opts_.userName;
    c.CreatedAt = now();
    channels_.push_back(c);
    return ok(own(c));
  });
  route("PATCH", "/api/v1/me/channels/{channel}", false, [this, bind](const Request& r) {
    apitypes::Channel* c = channel(r.ParamInt("channel"));
    if (!c) return notFound("канал");
    apitypes::ChannelUpdate u;
    if (jsonx::Decode(r.body, u)) return invalid("канал");
    if (!bind(u.ProjectID, &c->Project)) return notFound("проект");
    // The mark was set by the project the channel was bound to before, so a new binding starts
    // without it.
    c->ProjectHidden = false;
    return ok(own(*c));
  });
  route("DELETE", "/api/v1/me/channels/{channel}", false, [this](const Request& r) {
    if (!std::erase_if(channels_, [&](const apitypes::Channel& c) { return c.ID == r.ParamInt("channel"); }))
      return notFound("канал");
    return Reply::JSON(200, "{}");
  });
  onProject("GET", "/api/v1/manage/projects/{project}/channels", false,
            [this](const Request&, apitypes::ProjectDetails& d) { return ok(projectChannels(d.Project.ID)); });
  for (const char* verb : {"hide", "show"}) {
    // A copy of the choice goes into each handler; verb itself is only good for building the
    // pattern.
    const bool hide = std::string(verb) == "hide";
    onProject("POST", (std::string("/api/v1/manage/projects/{project}/channels/{channel}/") + verb).c_str(), false,
              [this, hide](const Request& r, apitypes::ProjectDetails& d) {
                apitypes::Channel* c = channel(r.ParamInt("channel"));
                // The channel must be bound to the project in the path. Otherwise the route could
                // change the mark on a channel of some other project.
                if (!c || !c->Project || c->Project->ID != d.Project.ID) return notFound("канал");
                c->ProjectHidden = hide;
                return ok(projectChannels(d.Project.ID));
              });
  }
  route("GET", "/api/v1/admin/channels", true, [this](const Request& r) {
    const std::string q = base::ToLower(urlx::QueryValue(r.query, "q"));
    apitypes::AdminChannels out;
    out.Channels.emplace();
    for (const auto& c : channels_) {
      // Joining the fields lets one search cover the channel name, its owner and the project name.
      // Unlike the user's own list, this one keeps the owner in the reply.
      const std::string text = base::ToLower(c.Name + " " + c.Owner + " " + (c.Project ? c.Project->Name : ""));
      if (q.empty() || text.find(q) != std::string::npos) out.Channels->push_back(c);
    }
    out.Platforms = platforms_;
    return ok(out);
  });
  route("POST", "/api/v1/admin/channels/{channel}/hide", true, [this](const Request& r) {
    apitypes::Channel* c = channel(r.ParamInt("channel"));
    if (!c) return notFound("канал");
    apitypes::ChannelHide h;
    if (jsonx::Decode(r.body, h)) return invalid("скрытие");
    c->Hidden = true;
    c->HiddenNote = h.Note;
    // A hidden channel is no longer live. Showing it again clears the hiding and its note but does
    // not set Live back.
    c->Live = false;
    audit("channel_hide", "channel:" + std::to_string(c->ID));
    return ok(*c);
  });
  route("POST", "/api/v1/admin/channels/{channel}/show", true, [this](const Request& r) {
    apitypes::Channel* c = channel(r.ParamInt("channel"));
    if (!c) return notFound("канал");
    c->Hidden = false;
    c->HiddenNote.clear();
    audit("channel_show", "channel:" + std::to_string(c->ID));
    return ok(*c);
  });
  route("GET", "/api/v1/admin/backup", true, [](const Request&) {
    // The figures are constants and only the time moves, being always an hour before the request.
    // The sizes are in bytes: 3 << 20 is 3145728 and 64 << 10 is 65536.
    apitypes::BackupStatus b;
    b.Known = true;
    b.Time = base::Time::FromUnix(static_cast<int64_t>(std::time(nullptr)) - 3600);
    b.OK = true;
    b.Files = 1200;
    b.Bytes = 3 << 20;
    b.New = 12;
    b.NewBytes = 64 << 10;
    b.Local = {true, "", 7, 20 << 20};
    return ok(b);
  });
  route("GET", "/api/v1/admin/app/releases", true, [this](const Request&) {
    apitypes::AppReleases out;
    out.Releases = releases_;
    out.Signing = true;
    return ok(out);
  });
  // Finds the release and lets f change the stored record in place, answering 404 when the id is
  // unknown. f runs before this returns, so it may capture the caller's locals by reference.
  auto release = [this](const Request& r, const std::function<Reply(apitypes::AppRelease&)>& f) {
    for (auto& rel : releases_)
      if (rel.ID == r.ParamInt("id")) return f(rel);
    return Reply::Error(404, "not_found", "выпуск не найден");
  };
  route("POST", "/api/v1/admin/app/releases/{id}/publish", true, [this, release](const Request& r) {
    return release(r, [this](apitypes::AppRelease& rel) {
      // Only a release that is already public is refused, so a withdrawn one can be published
      // again with a new PublishedAt.
      if (rel.State == "public") return Reply::Error(409, "release_state", "выпуск уже открыт");
      rel.State = "public";
      rel.PublishedAt = now();
      audit("release_publish", "release:" + std::to_string(rel.ID));
      return ok(rel);
    });
  });
  route("POST", "/api/v1/admin/app/releases/{id}/withdraw", true, [this, release](const Request& r) {
    return release(r, [this](apitypes::AppRelease& rel) {
      if (rel.State == "withdrawn") return Reply::Error(409, "release_state", "выпуск уже отозван");
      rel.State = "withdrawn";
      rel.WithdrawnAt = now();
      audit("release_withdraw", "release:" + std::to_string(rel.ID));
      return ok(rel);
    });
  });
  route("PATCH", "/api/v1/admin/app/releases/{id}", true, [release](const Request& r) {
    apitypes::AppReleaseUpdate u;
    // The body is read before the lookup, so a malformed one gets 400 even when the release does
    // not exist.
    if (jsonx::Decode(r.body, u)) return invalid("выпуск");
    return release(r, [&](apitypes::AppRelease& rel) {
      if (u.Mandatory) rel.Mandatory = *u.Mandatory;
      return ok(rel);
    });
  });
  route("DELETE", "/api/v1/admin/app/releases/{id}", true, [this](const Request& r) {
    if (!std::erase_if(releases_, [&](const apitypes::AppRelease& rel) { return rel.ID == r.ParamInt("id"); }))
      return Reply::Error(404, "not_found", "выпуск не найден");
    // The record is gone by now, so the journal takes the id from the request.
    audit("release_delete", "release:" + std::to_string(r.ParamInt("id")));
    return Reply::JSON(200, "{}");
  });
}

void Console::AddProject(const apitypes::ProjectDetails& details) {
  std::lock_guard l(mu_);
  // A project with the same id is replaced as a whole.
  projects_[details.Project.ID] = details;
  // Unlike a package created through the API, these bring their own keep patterns along to
  // Publishing.
  for (const auto& p : details.Packages)
    pub_.AddPackage(details.Project.ID, {.id = p.ID, .kind = p.Kind, .ignore = p.IgnorePatterns, .keep = p.KeepPatterns});
}

void Console::AddMember(int64_t projectID, const apitypes::Member& m) {
  std::lock_guard l(mu_);
  members_[projectID].push_back(m);
}

// Hands out a copy, so the caller needs no lock to read it. Versions and the Locked text are as
// they were when the record was last refreshed for a reply; for an unknown id, out is left alone.
bool Console::Details(int64_t projectID, apitypes::ProjectDetails* out) {
  std::lock_guard l(mu_);
  apitypes::ProjectDetails* d = project(projectID);
  if (!d) return false;
  *out = *d;
  return true;
}

// The path must be the full request path, such as "/media/a.png". One that does not end in ".png"
// is served as JPEG.
void Console::AddImage(const std::string& path, std::string bytes) {
  std::lock_guard l(mu_);
  images_[path] = std::move(bytes);
}

void Console::AddNode(const apitypes::Node& n) {
  std::lock_guard l(mu_);
  nodes_.push_back(n);
}

void Console::AddRelease(const apitypes::AppRelease& r) {
  std::lock_guard l(mu_);
  releases_.push_back(r);
}

// The day may be any moment within it, as statDay reduces it to a date. The counts are added to
// those already there, so a second call for one day doubles them.
void Console::AddStats(int64_t packageID, std::time_t day, const apitypes::StatCounts& counts) {
  std::lock_guard l(mu_);
  add(stats_[packageID][statDay(day)], counts);
}

void Console::SetAgentRollout(const apitypes::AgentRollout& r) {
  std::lock_guard l(mu_);
  rollout_ = r;
}

void Console::AddChannel(apitypes::Channel c) {
  std::lock_guard l(mu_);
  // Zero asks for a new id; a given id is kept as it is and next_ does not move. The owner is
  // overwritten in both cases.
  if (c.ID == 0) c.ID = next_++;
  c.Owner = opts_.userName;
  channels_.push_back(std::move(c));
}

void Console::SetPlatforms(const std::vector<apitypes::PlatformState>& p) {
  std::lock_guard l(mu_);
  platforms_ = p;
}

// The pointer leads into channels_ itself, so changes through it are kept. It is good only while
// mu_ is held and until a channel is added or removed.
apitypes::Channel* Console::channel(int64_t id) {
  for (auto& c : channels_)
    if (c.ID == id) return &c;
  return nullptr;
}

// Takes the channel by value, so the owner is cleared in the copy and the stored one keeps it for
// the administrator's list.
apitypes::Channel Console::own(apitypes::Channel c) {
  c.Owner.clear();
  return c;
}

// The channels bound to a project that no administrator hid.
apitypes::ProjectChannels Console::projectChannels(int64_t project) {
  // Channels hidden by the project itself stay in the list, so that the owner can find them and
  // show them again.
  apitypes::ProjectChannels out;
  out.Channels.emplace();
  for (const auto& c : channels_)
    if (c.Project && c.Project->ID == project && !c.Hidden) out.Channels->push_back(own(c));
  return out;
}

// Uses find because indexing would create an empty project for an unknown id.
apitypes::ProjectDetails* Console::project(int64_t id) {
  auto it = projects_.find(id);
  return it == projects_.end() ? nullptr : &it->second;
}

// Walks the packages of every project, as a package id comes without its project. The owner is
// written only on a match and may be left out. The pointers last until that project's package list
// changes.
apitypes::Package* Console::package(int64_t id, apitypes::ProjectDetails** owner) {
  for (auto& [pid, d] : projects_)
    for (auto& p : d.Packages)
      if (p.ID == id) {
        if (owner) *owner = &d;
        return &p;
      }
  return nullptr;
}

std::string Console::packageJSON(apitypes::Package& p) {
  // The record is refreshed in place and keeps the result. Without the clear, each reply would add
  // the same versions once more.
  p.Versions.clear();
  p.CurrentVersionID = pub_.CurrentVersion(p.ID);
  for (const std::string& v : pub_.VersionsOf(p.ID)) {
    apitypes::Version rec;
    // A text that does not decode is left out, and the other versions are still listed.
    if (!jsonx::Decode(v, rec)) p.Versions.push_back(rec);
  }
  std::reverse(p.Versions.begin(), p.Versions.end());  // newest first
  return jsonx::Encode(p);
}

std::string Console::detailsJSON(apitypes::ProjectDetails& d) {
  d.Project.Packages = static_cast<int64_t>(d.Packages.size());
  // A block outranks a review: a blocked project with status "review" is reported as "blocked". An
  // empty text means that neither applies.
  d.Locked = d.Project.Blocked ? "blocked" : d.Project.Status == "review" ? "in_review" : "";
  // Called for its effect on the package and not for its result: it fills in the versions that the
  // encoding below then includes.
  for (auto& p : d.Packages) packageJSON(p);
  return jsonx::Encode(d);
}

void Console::audit(const std::string& action, const std::string& target) {
  apitypes::AuditEntry e;
  // The counter is shared with other records, so entry ids have gaps but always rise, which is
  // what paging through the journal relies on.
  e.ID = next_++;
  e.At = now();
  e.ActorID = 1;
  e.Actor = opts_.userName;
  e.Action = action;
  e.Target = target;
  e.IP = "127.0.0.1";
  audit_.push_back(e);
}

}  // namespace devhub::hub
