// The launch arguments as the program reads them: the self-updater's own
// parser, so that the application and its supervisor read one command line
// the same way.
#pragma once

#include "client/selfupdate/selfupdate.h"

namespace app {

using LaunchFlags = selfupdate::LaunchFlags;
using selfupdate::ParseLaunch;

}  // namespace app
