// The game operations of the library front: install from the catalog or for
// review, update, verify, uninstall and launch a game, open its folder or the
// library's, pause, resume and cancel a job, and read or clear the blob
// cache. Each hands over to the library engine and answers a page code.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/methods.h"
#include "app/service.h"
#include "client/account/account.h"
#include "client/games/paths.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/strings.h"
#include "pkg/diskspace/diskspace.h"
#include "platform/fs/fs.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Every game operation has this long.
constexpr base::Duration kGameCall = 240s;
// The catalog check before a launch.
constexpr base::Duration kLaunchCheck = 6s;
// Free bytes above this are reported as this.
constexpr int64_t kMaxFree = int64_t{1} << 62;

}  // namespace

// Runs one engine operation in a common frame: fetch the open library, give op a context limited
// to kGameCall, release it, and turn the result into a page code through gameError. op runs on the
// calling thread, so lambdas may capture the caller's locals by reference. When no library is
// open, op is not run at all and the library's problem is the answer.
base::Error AppService::withGame(
    const std::function<base::Error(const base::Context& ctx, games::Library& engine)>& op) {
  // This shared pointer is a share of the engine for the whole call, so the reference passed to op
  // stays valid until op returns.
  std::shared_ptr<games::Library> engine;
  if (base::Error e = lib(&engine)) return gameError(e, log);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGameCall);
  base::Error err = op(ctx, *engine);
  cancel();
  return gameError(err, log);
}

// ---- installs -------------------------------------------------------------------------

base::Error AppService::Install(int64_t packageID, const std::string& clientDir) {
  return withGame([&](const base::Context& ctx, games::Library& engine) -> base::Error {
    games::InstallRequest req;
    // The client folder is settled before the catalog is consulted, so a refused folder ends the
    // call without a package lookup.
    if (base::Error e = sourceDir(clientDir, &req.SourceDir)) return e;
    apitypes::CatalogProject project;
    apitypes::CatalogPackage pkg;
    if (base::Error e = catalogPackage(ctx, packageID, &project, &pkg)) return e;
    if (base::Error e = catalogTarget(ctx, pkg, &req.target)) return e;
    // The kind comes as text from the hub; one the parser refuses stops here, before the engine
    // has been asked for anything.
    if (base::Error e = games::ParsePackageKind(pkg.Kind, &req.Kind)) return e;
    req.PackageID = pkg.ID;
    req.ProjectID = project.ID;
    req.ProjectName = project.Name;
    req.Title = pkg.Title;
    req.Chronicle = pkg.Chronicle;
    req.Review = false;
    // The engine fills in the game, but only success or an error goes back to the page.
    games::Game g;
    return engine.Install(ctx, req, &g);
  });
}

// Builds the install target of a package from its managed project instead of the catalog, for
// InstallForReview and for UpdateGame's fallback. On failure *project may already be filled, while
// *pkg and *target are untouched.
base::Error AppService::managedTarget(const base::Context& ctx, int64_t projectID, int64_t packageID,
                                      apitypes::ProjectDetails* project, apitypes::Package* pkg,
                                      games::Target* target) {
  base::Error err =
      account->Do([&](const std::string& token) { return hub->ManagedProject(ctx, token, projectID, project); });
  if (err) return err;
  // found, and current below, point into *project, so its lists must not change until the copies
  // at the end are made.
  const apitypes::Package* found = nullptr;
  for (const apitypes::Package& k : project->Packages)
    if (k.ID == packageID) {
      found = &k;
      break;
    }
  if (!found) return games::ErrGone;
  const apitypes::Version* current = nullptr;
  // The current version is chosen by ID, not by the highest number or the last place. With
  // versions 40 and 41 and CurrentVersionID 41, the second is taken; with CurrentVersionID 42
  // nothing matches and the answer is ErrGone, as for a missing package.
  for (const apitypes::Version& v : found->Versions)
    if (v.ID == found->CurrentVersionID) {
      current = &v;
      break;
    }
  if (!current) return games::ErrGone;
  std::string bytes;
  // manifestOf is handed the way to fetch: this one asks the hub's VersionManifest with the token
  // it is given.
  auto fetch = [this](const base::Context& c, const std::string& token, int64_t id, std::string* m) {
    return hub->VersionManifest(c, token, id, m);
  };
  if (base::Error e = manifestOf(ctx, current->ID, fetch, &bytes)) return e;
  // Filled only once the manifest is in hand, so a caller does not see a version without its
  // manifest.
  target->VersionID = current->ID;
  target->VersionNumber = current->Number;
  target->ManifestID = current->ManifestID;
  target->Manifest = std::move(bytes);
  target->LaunchPath = found->LaunchPath;
  target->LaunchArgs = found->LaunchArgs;
  *pkg = *found;
  return {};
}

base::Error AppService::InstallForReview(int64_t projectID, int64_t packageID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) -> base::Error {
    apitypes::ProjectDetails project;
    apitypes::Package pkg;
    games::InstallRequest req;
    if (base::Error e = managedTarget(ctx, projectID, packageID, &project, &pkg, &req.target)) return e;
    if (base::Error e = games::ParsePackageKind(pkg.Kind, &req.Kind)) return e;
    req.PackageID = pkg.ID;
    req.ProjectID = projectID;
    req.ProjectName = project.Project.Name;
    req.Title = pkg.Title;
    req.Chronicle = pkg.Chronicle;
    // The mark decides later behaviour: UpdateGame may fall back to the managed project for such a
    // game, and PlayGame does not report its launches.
    req.Review = true;
    games::Game g;
    return engine.Install(ctx, req, &g);
  });
}

// ---- update ------------------------------------------------------------------------------

base::Error AppService::UpdateGame(int64_t gameID) {
  std::shared_ptr<games::Library> engine;
  if (base::Error e = lib(&engine)) return gameError(e, log);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGameCall);
  // The work sits in a lambda so that each early return still passes through cancel and gameError
  // below.
  auto run = [&]() -> base::Error {
    games::Game g;
    if (base::Error e = engine->db()->Game(ctx, gameID, &g)) return e;
    // The forced catalog fetch below may itself queue this very update
    // (automatic updates): the jobs before it tell that one from a job that
    // was there already.
    std::set<int64_t> before;
    for (const games::JobView& j : engine->Jobs())
      if (j.gameId == gameID) before.insert(j.id);
    games::Target target;
    apitypes::CatalogProject project;
    apitypes::CatalogPackage pkg;
    // The error is kept rather than returned at once, because ErrGone is not final for a review
    // game.
    base::Error err = catalogPackage(ctx, g.PackageID, &project, &pkg);
    // Only a review game missing from the catalog turns to its managed project. Another error,
    // such as an unreachable hub, ends the call for review games too, and a review game that the
    // catalog does list follows the catalog.
    if (base::Is(err, games::ErrGone) && g.Review) {
      apitypes::ProjectDetails details;
      apitypes::Package managed;
      if (base::Error e = managedTarget(ctx, g.ProjectID, g.PackageID, &details, &managed, &target)) return e;
    } else if (err) {
      return err;
    } else if (base::Error e = catalogTarget(ctx, pkg, &target)) {
      return e;
    }
    // The target is whatever version is named as current, which may be older than the installed
    // one: a game at version 2 goes back to 1 when the catalog lists 1.
    err = engine->Update(ctx, gameID, target);
    // Busy counts as success only if the job in the way is new, is an update and leads to the same
    // version number. Say before is empty and the fetch queued job 12 to version 2: the call
    // succeeds. Asked again, before holds 12, so busy is returned.
    if (base::Is(err, games::ErrBusy))
      for (const games::JobView& j : engine->Jobs())
        if (j.gameId == gameID && !before.count(j.id) && j.kind == games::JobKind::Update &&
            j.versionNumber == target.VersionNumber)
          return {};
    return err;
  };
  base::Error err = run();
  cancel();
  return gameError(err, log);
}

// ---- the simple operations ---------------------------------------------------------------

base::Error AppService::VerifyGame(int64_t gameID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) { return engine.Verify(ctx, gameID); });
}

base::Error AppService::UninstallGame(int64_t gameID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) { return engine.Uninstall(ctx, gameID); });
}

base::Error AppService::PauseDownload(int64_t jobID) {
  // Pause and Resume take no context, so the time limit of withGame does not cut them short.
  return withGame([&](const base::Context&, games::Library& engine) { return engine.Pause(jobID); });
}

base::Error AppService::ResumeDownload(int64_t jobID) {
  return withGame([&](const base::Context&, games::Library& engine) { return engine.Resume(jobID); });
}

base::Error AppService::CancelDownload(int64_t jobID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) { return engine.Cancel(ctx, jobID); });
}

base::Error AppService::OpenLibraryFolder() {
  return withGame([&](const base::Context&, games::Library& engine) { return openFolder(engine.Root()); });
}

// *freed is zeroed first, so it holds 0 even when no library is open and the engine is never
// reached.
base::Error AppService::ClearCache(int64_t* freed) {
  *freed = 0;
  return withGame([&](const base::Context& ctx, games::Library& engine) { return engine.ClearCache(ctx, freed); });
}

base::Error AppService::CacheInfo(app::CacheInfo* out) {
  *out = app::CacheInfo{};
  return withGame([&](const base::Context& ctx, games::Library& engine) {
    // The error is held back so that the free space is still read when the statistics fail. A
    // failure to read the free space is not reported; freeBytes then keeps its reset value.
    base::Error err = engine.CacheStats(ctx, &out->stats);
    diskspace::Usage u;
    // Of returns an error, so the negation means success. The comparison is made unsigned, before
    // the cast: 2^63 free bytes would not fit int64_t, and are reported as 2^62.
    if (!diskspace::Of(engine.Root(), &u))
      out->freeBytes = u.Free > static_cast<uint64_t>(kMaxFree) ? kMaxFree : static_cast<int64_t>(u.Free);
    return err;
  });
}

// ---- launch and the game's folder ------------------------------------------------------------

base::Error AppService::PlayGame(int64_t gameID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) -> base::Error {
    games::Game g;
    if (base::Error e = engine.db()->Game(ctx, gameID, &g)) return e;
    {
      // A child of the operation's context with a shorter limit, so a slow hub delays the start by
      // about six seconds at most and leaves the rest of the time to Launch.
      auto [check, cancel] = base::WithTimeout(ctx, kLaunchCheck);
      std::vector<apitypes::CatalogProject> projects;
      // Passing false lets a fresh cached catalog serve without a hub request. The test below is
      // for a different version, not a newer one, so an older listed version also blocks the
      // start. A package the catalog does not list matches nothing and may start, and so does
      // version 0, a first install still under way, which is left to the engine to refuse.
      base::Error err = loadCatalog(check, false, &projects);
      cancel();
      // Without a catalog the launch goes ahead unchecked.
      if (!err && g.VersionID != 0)
        for (const apitypes::CatalogProject& p : projects)
          for (const apitypes::CatalogPackage& k : p.Packages)
            if (k.ID == g.PackageID && k.Version.ID != g.VersionID) return libraryErr("update_available");
    }
    if (base::Error e = engine.Launch(ctx, gameID)) return e;
    // Reached only after a successful start, so refused launches are not counted.
    if (!g.Review) reportLaunch(g.PackageID);
    return {};
  });
}

base::Error AppService::OpenGameFolder(int64_t gameID) {
  return withGame([&](const base::Context& ctx, games::Library& engine) -> base::Error {
    games::Game g;
    if (base::Error e = engine.db()->Game(ctx, gameID, &g)) return e;
    namespace fs = std::filesystem;
    // Both paths are cleaned before they are compared, so a stored folder such as games/../cache
    // under the root becomes cache and shows up as outside.
    const fs::path base = fs::path(base::CleanPath(engine.Root() + "/games"));
    const fs::path dir = fs::path(base::CleanPath(g.Dir));
    if (!dir.is_absolute() || !base.is_absolute()) return games::OutsideLibrary(g.Dir, base.string());
    // Compared as text, without touching the disk. For root/games/x the result is "x" and passes;
    // the games folder itself gives "." and root/cache gives "../cache", and both are refused.
    const std::string rel = dir.lexically_relative(base).string();
    if (rel.empty() || rel == "." || rel.starts_with("..") || fs::path(rel).is_absolute())
      return games::OutsideLibrary(g.Dir, base.string());
    struct stat st;
    // Checked before opening, so a game folder gone from the disk answers not_found.
    if (::stat(g.Dir.c_str(), &st) != 0) return games::ErrNotFound;
    return openFolder(g.Dir);
  });
}

// ---- the page's calls -------------------------------------------------------------------------

void addGameMethods(std::vector<Method>& m) {
  // The string is the name the page calls by, so it must stay unique among all methods and change
  // only together with the page.
  m.push_back(PageMethod("Catalog", &AppService::Catalog));
  m.push_back(PageMethod("CatalogPage", &AppService::CatalogPage));
  m.push_back(PageMethod("PickClientFolder", &AppService::PickClientFolder));
  m.push_back(PageMethod("PlanInstall", &AppService::PlanInstall));
  m.push_back(PageMethod("Install", &AppService::Install));
  m.push_back(PageMethod("InstallForReview", &AppService::InstallForReview));
  m.push_back(PageMethod("UpdateGame", &AppService::UpdateGame));
  m.push_back(PageMethod("VerifyGame", &AppService::VerifyGame));
  m.push_back(PageMethod("UninstallGame", &AppService::UninstallGame));
  m.push_back(PageMethod("PlayGame", &AppService::PlayGame));
  m.push_back(PageMethod("OpenGameFolder", &AppService::OpenGameFolder));
  m.push_back(PageMethod("OpenLibraryFolder", &AppService::OpenLibraryFolder));
  m.push_back(PageMethod("PauseDownload", &AppService::PauseDownload));
  m.push_back(PageMethod("ResumeDownload", &AppService::ResumeDownload));
  m.push_back(PageMethod("CancelDownload", &AppService::CancelDownload));
  // For this method and ClearCache the out parameter becomes the JSON answer; methods without one
  // answer null on success.
  m.push_back(PageMethod("CacheInfo", &AppService::CacheInfo));
  m.push_back(PageMethod("ClearCache", &AppService::ClearCache));
}

}  // namespace app
