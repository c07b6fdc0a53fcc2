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

// Neither library jobs nor a publish run yet.
bool AppService::backgroundWork() { return false; }

// ---- streams and player ---------------------------------------------------------------

platform::shell::Handler withStreamPics(platform::shell::Handler next) {
  return [next = std::move(next)](const platform::shell::Request& r) {
    if (r.path.starts_with("/streampic/")) return platform::shell::Response::Text(404, "404 page not found\n");
    return next(r);
  };
}

void AppService::applyPlayerOptions(const settings::Settings&) {}
void AppService::onWindowMessage(shell::WindowID, const std::string&, const std::string&) {}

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
