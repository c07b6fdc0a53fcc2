// Stand-ins for the areas that are not built yet (see standins.h). Each
// function keeps the shape the core relies on; later work replaces it.
#include "app/standins.h"

#include "app/service.h"

namespace app {

// ---- library front ----------------------------------------------------------------

// The usage report of a finished job: sent by the statistics area once it lands.
void AppService::reportJob(const games::JobView&) {}

// ---- game operations ----
// The usage event of a launch: reportStat(packageID, "launch") once the
// statistics land.
void AppService::reportLaunch(int64_t) {}

}  // namespace app

namespace app {

// ---- the library front's page methods ----------------------------------------------

// Answered with "not_available" until the library front lands (methods.cpp).
extern const char* const kLibraryStandIns[] = {
    nullptr,
};

}  // namespace app
