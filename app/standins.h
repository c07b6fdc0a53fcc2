// Stand-ins for the areas of the application that are not built yet: the
// library front, publishing, streams and the player.
//
// Each stand-in keeps the shape the core relies on and does nothing, or
// answers the page with the code "not_available". Every one of them lives in
// this header and standins.cpp, so that the work on an area replaces its
// lines here and nothing else of the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/settings/settings.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/jsonx/codec.h"
#include "platform/shell/shell.h"

namespace app {

// The page code of an area that is not built yet.
inline constexpr const char* kNotAvailable = "not_available";

// ---- publishing (stand-ins) ----------------------------------------------------

struct manifestCache {};   // version manifests kept in memory
struct statSender {};      // empty: the statistics events use their default sender


}  // namespace app
