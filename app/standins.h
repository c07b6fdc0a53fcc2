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

// ---- library front (stand-in) ----------------------------------------------

// The library's view of one job, as far as the tray reads it. Stand-in for
// the engine's job view until the library lands.
struct JobView {
  int64_t ID = 0;
  std::string Kind;         // "install", "update" or "verify"
  std::string State;        // "queued", "running", "paused", "waiting" or "failed"
  std::string Phase;        // "downloading", ...
  std::string ProjectName;
  std::string Title;
  int64_t Bytes = 0;        // done so far in this phase
  int64_t Total = 0;        // 0 while unknown
};
JSONX_RECORD(JobView, JSONX_F(ID, "id"), JSONX_F(Kind, "kind"), JSONX_F(State, "state"), JSONX_F(Phase, "phase"),
             JSONX_F(ProjectName, "projectName"), JSONX_F(Title, "title"), JSONX_F(Bytes, "bytes"),
             JSONX_F(Total, "total"));

// The library front's state: no library until the front lands.
struct libraryState {
  std::mutex mu;
  std::string problem = "library_not_set";
};


}  // namespace app
