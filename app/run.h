// The normal mode of the program: start-up, the application's life and its end.
#pragma once

#include "app/version.h"
#include "pkg/base/error.h"

namespace app {

// The version text of this build.
inline constexpr const char* kVersion = TAVRIN_VERSION;

// Runs the application: resolves the data folder, opens its log in "logs",
// opens the settings store and loads the settings, and logs the end. Returns
// the error that ended start-up (the caller reports it and exits with code 1).
base::Error run();

}  // namespace app
