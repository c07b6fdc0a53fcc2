// Stand-ins for the areas that are not built yet (see standins.h). Each
// function keeps the shape the core relies on; later work replaces it.
#include "app/standins.h"

#include "app/service.h"

namespace app {

// ---- library front ----------------------------------------------------------------

// The usage report of a finished job: sent by the statistics area once it lands.
void AppService::reportJob(const games::JobView&) {}

// ---- catalog (stand-in until catalog.cpp) ----

// Fetches the catalog and keeps it; installed games are not brought in line.
base::Error AppService::loadCatalog(const base::Context& ctx, bool, std::vector<apitypes::CatalogProject>* out) {
  apitypes::Catalog c;
  if (base::Error e = hub->Catalog(ctx, &c)) return e;
  *out = c.Projects.value_or(std::vector<apitypes::CatalogProject>{});
  return {};
}

}  // namespace app

namespace app {

// ---- the library front's page methods ----------------------------------------------

// Answered with "not_available" until the library front lands (methods.cpp).
extern const char* const kLibraryStandIns[] = {
    "PlanInstall", "Install",        "InstallForReview", "UpdateGame",     "VerifyGame", "UninstallGame",
    "PlayGame",    "PauseDownload", "ResumeDownload",   "CancelDownload", "CacheInfo",  "ClearCache",
    nullptr,
};

}  // namespace app
