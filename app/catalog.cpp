// The catalog and install planning of the library front: the hub's catalog
// with its 60 s cache and the "library:catalog" event, keeping installed
// games in line with it (launch files, automatic updates), install targets
// from a catalog package with a one-entry manifest cache, the client folder
// the user picked to copy from, and the install plan of the install dialog.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/service.h"
#include "client/account/account.h"
#include "client/games/paths.h"
#include "client/hubclient/hubclient.h"
#include "client/hubclient/pageerror.h"
#include "pkg/base/strings.h"
#include "pkg/jsonx/codec.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// How long a fetched catalog answers calls without force.
constexpr base::Duration kCatalogFresh = 60s;
// The limits of the page calls.
constexpr base::Duration kCatalogCall = 20s;
// One limit covers the whole plan: PlanInstall shares a single context between the forced catalog
// load, the manifest fetch and the estimate over the client folder.
constexpr base::Duration kPlanCall = 240s;

// A hub failure as the page reads it.
base::Error hubError(const base::Error& err) { return hubclient::LibError(err, account::Code(err)); }

}  // namespace

// ---- the catalog ------------------------------------------------------------------

base::Error AppService::Catalog(bool force, apitypes::Catalog* out) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCatalogCall);
  std::vector<apitypes::CatalogProject> projects;
  base::Error err = loadCatalog(ctx, force, &projects);
  cancel();
  // On failure loadCatalog may still have filled projects from the cache. That list is dropped
  // here, so the page gets the error alone and out stays as it was.
  if (err) return hubError(err);
  out->Projects = std::move(projects);
  return {};
}

// Answers from the cache while it is young enough, otherwise asks the hub. When the hub fails, the
// caller gets both the error and the old cached list, and the cache and its time stay as they
// were, so the next call without force asks again.
base::Error AppService::loadCatalog(const base::Context& ctx, bool force,
                                    std::vector<apitypes::CatalogProject>* out) {
  std::vector<apitypes::CatalogProject> cached;
  base::WallTime at{};
  {
    // The cache is copied out under the lock and the lock is released before the network call, so
    // a slow hub does not hold up others that need library.mu.
    std::lock_guard l(library.mu);
    if (library.catalog.Projects) cached = *library.catalog.Projects;
    at = library.catalogAt;
  }
  // A default time means nothing has been fetched yet. The comparison is strict: a catalog 59 s
  // old is still served, one exactly 60 s old is fetched again.
  if (!force && at != base::WallTime{} && std::chrono::system_clock::now() - at < kCatalogFresh) {
    *out = std::move(cached);
    return {};
  }
  apitypes::Catalog fresh;
  if (base::Error e = hub->Catalog(ctx, &fresh)) {
    *out = std::move(cached);
    return e;
  }
  // A null list inside decodes as an empty one; only the outer list is
  // optional in the record.
  if (!fresh.Projects) fresh.Projects.emplace();
  {
    // This scope has to end before syncInstalled, which can reach manifestOf, and that takes
    // library.mu again.
    std::lock_guard l(library.mu);
    library.catalog = fresh;
    library.catalogAt = std::chrono::system_clock::now();
  }
  // Runs within the caller's context, so the manifests fetched for automatic updates use up the
  // same time limit. Its failures do not fail the load. It reads the list by reference and must
  // therefore come before the move below.
  syncInstalled(ctx, *fresh.Projects);
  // Sent only after a successful fetch; an answer from the cache raises no event.
  emit("library:catalog", jsonx::Encode(fresh));
  *out = std::move(*fresh.Projects);
  return {};
}

// Brings installed games in line with a fetched catalog. A game already at the listed version gets
// its launch settings refreshed; one at another version is queued for an update if the settings
// allow it. It returns nothing, so a failure on one game does not stop the others.
void AppService::syncInstalled(const base::Context& ctx, const std::vector<apitypes::CatalogProject>& projects) {
  std::shared_ptr<games::Library> engine;
  if (lib(&engine)) return;
  std::vector<games::Game> installed;
  if (engine->Games(ctx, &installed) || installed.empty()) return;
  // The pointers lead into projects, which outlives the map. If a package ID were listed twice,
  // emplace would keep the first.
  std::map<int64_t, const apitypes::CatalogPackage*> byID;
  for (const apitypes::CatalogProject& p : projects)
    for (const apitypes::CatalogPackage& k : p.Packages) byID.emplace(k.ID, &k);
  // Collected once before the loop. A game with a job in any state, a paused one included, gets no
  // new update: a paused update to version 2 stays even when version 3 is listed.
  std::set<int64_t> withJob;
  for (const games::JobView& j : engine->Jobs()) withJob.insert(j.gameId);
  const bool autoUpdate = store->Load().AutoUpdate;
  for (const games::Game& g : installed) {
    auto it = byID.find(g.PackageID);
    // A game whose package has left the catalog is left alone. Version 0 is skipped too, since it
    // would differ from any real version and start an update.
    if (it == byID.end() || g.VersionID == 0) continue;
    const apitypes::CatalogPackage& pkg = *it->second;
    if (pkg.Version.ID == g.VersionID) {
      if (base::Error e = engine->SetLaunch(ctx, g.PackageID, pkg.LaunchPath, pkg.LaunchArgs))
        log.Warn("файл запуска не обновлён", {{"game", g.ID}, {"err", e}});
      continue;
    }
    // Any difference in version ID leads here, not just a higher one: if the catalog goes back
    // from version 3 to 2, an update to 2 is queued.
    if (!autoUpdate || withJob.count(g.ID)) continue;
    games::Target target;
    base::Error err = catalogTarget(ctx, pkg, &target);
    if (!err) err = engine->Update(ctx, g.ID, target);
    // A busy game is not worth a warning, because the next fetched catalog tries it again.
    if (err && !base::Is(err, games::ErrBusy))
      log.Warn("обновление не поставлено в очередь", {{"game", g.ID}, {"project", g.ProjectName}, {"err", err}});
  }
}

base::Error AppService::CatalogPage(int64_t projectID, apitypes::CatalogPage* out) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCatalogCall);
  base::Error err = hub->CatalogPage(ctx, projectID, out);
  cancel();
  if (err) return hubError(err);
  // Null lists decode as empty ones. The stream cards of the project's page come from the stream feed on the
  // page (the streams area); this answer carries none.
  return {};
}

base::Error AppService::catalogPackage(const base::Context& ctx, int64_t packageID, apitypes::CatalogProject* project,
                                       apitypes::CatalogPackage* pkg) {
  std::vector<apitypes::CatalogProject> projects;
  // Forced, so that a plan is made for the version listed now and not for one up to 60 s old. The
  // load also has its usual effects: the event and the update of installed games.
  if (base::Error e = loadCatalog(ctx, true, &projects)) return e;
  for (const apitypes::CatalogProject& p : projects)
    for (const apitypes::CatalogPackage& k : p.Packages)
      if (k.ID == packageID) {
        *project = p;
        *pkg = k;
        return {};
      }
  return games::ErrGone;
}

// ---- manifests and targets ----------------------------------------------------------

base::Error AppService::manifestOf(const base::Context& ctx, int64_t versionID, const manifestFetch& fetch,
                                   std::string* out) {
  {
    std::lock_guard l(library.mu);
    // An empty manifest never counts as a hit.
    if (library.manifestOf == versionID && !library.manifest.empty()) {
      *out = library.manifest;
      return {};
    }
  }
  std::string bytes;
  base::Error err = account->Do([&](const std::string& token) { return fetch(ctx, token, versionID, &bytes); });
  if (err) {
    // A missing manifest is reported just like a package missing from the catalog, so the page
    // sees "gone" for both.
    if (hubclient::ErrorCode(err) == "not_found") return games::ErrGone;
    return err;
  }
  {
    // Stored only after a successful fetch; a failure leaves the previous entry in place.
    std::lock_guard l(library.mu);
    library.manifestOf = versionID;
    library.manifest = bytes;
  }
  *out = std::move(bytes);
  return {};
}

base::Error AppService::catalogTarget(const base::Context& ctx, const apitypes::CatalogPackage& pkg,
                                      games::Target* out) {
  std::string bytes;
  auto fetch = [this](const base::Context& c, const std::string& token, int64_t id, std::string* m) {
    return hub->CatalogManifest(c, token, id, m);
  };
  if (base::Error e = manifestOf(ctx, pkg.Version.ID, fetch, &bytes)) return e;
  // Filled in only once the manifest is there, so a failed call leaves out untouched.
  out->VersionID = pkg.Version.ID;
  out->VersionNumber = pkg.Version.Number;
  out->ManifestID = pkg.Version.ManifestID;
  out->Manifest = std::move(bytes);
  out->LaunchPath = pkg.LaunchPath;
  out->LaunchArgs = pkg.LaunchArgs;
  return {};
}

// ---- the client folder ------------------------------------------------------------------

std::string AppService::PickClientFolder() {
  shell::PickOptions o;
  o.folder = true;
  o.title = text("pick.client");
  std::string picked = pickPath(o);
  if (picked.empty()) return "";
  // Cleaned before it is stored and returned, because sourceDir compares strings:
  // "Client//sub/../" becomes "Client" on both sides.
  picked = base::CleanPath(picked);
  std::lock_guard l(library.mu);
  library.pickedSource = picked;
  return picked;
}

base::Error AppService::sourceDir(const std::string& clientDir, std::string* out) {
  if (clientDir.empty()) {
    out->clear();
    return {};
  }
  std::lock_guard l(library.mu);
  // Only the latest picked folder is accepted, in exactly the form PickClientFolder returned.
  // "Client/" is refused after "Client" was picked.
  if (clientDir != library.pickedSource) return games::ErrInvalid;
  *out = clientDir;
  return {};
}

// ---- the install plan ----------------------------------------------------------------------

base::Error AppService::PlanInstall(int64_t packageID, const std::string& clientDir, InstallPlan* out) {
  std::shared_ptr<games::Library> engine;
  if (base::Error e = lib(&engine)) return gameError(e, log);
  std::string source;
  // Checked before any hub call, so a refused folder costs no request.
  if (base::Error e = sourceDir(clientDir, &source)) return gameError(e, log);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPlanCall);
  apitypes::CatalogProject project;
  apitypes::CatalogPackage pkg;
  games::Target target;
  base::Error err = catalogPackage(ctx, packageID, &project, &pkg);
  if (!err) err = catalogTarget(ctx, pkg, &target);
  games::Estimate est;
  if (!err) err = engine->Estimate(ctx, packageID, target.Manifest, target.ManifestID, source, &est);
  // The steps above pass err along instead of returning, so this one call ends the context on
  // every path.
  cancel();
  if (err) return gameError(err, log);
  out->packageId = packageID;
  out->projectId = project.ID;
  out->projectName = project.Name;
  out->title = pkg.Title;
  out->versionNumber = pkg.Version.Number;
  out->estimate = est;
  out->libraryDir = engine->Root();
  return {};
}

}  // namespace app
