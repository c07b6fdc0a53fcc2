// Stand-ins for the areas that are not built yet (see standins.h). Each
// function keeps the shape the core relies on; later work replaces it.
#include "app/standins.h"

#include "app/service.h"

namespace app {

// ---- library front ----------------------------------------------------------------

// No library database and no engine yet: the library stays "library_not_set".
void AppService::startLibrary(const settings::Settings&) {}
void AppService::stopLibrary() {}
void AppService::applyLibraryOptions(const settings::Settings&) {}
void AppService::resumeAfterSignIn() {}
// No jobs without a library.
std::vector<JobView> AppService::libraryJobs() { return {}; }

// Only waits for the end of the run.
void AppService::libraryLoop(const base::Context& ctx) { ctx.Wait(); }

// No library jobs yet; a publish run keeps the application in the tray.
bool AppService::backgroundWork() { return publishBusy(); }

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
