// The launch arguments as the program reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

// The parsed launch arguments. Only the supervisor flag is read by the core;
// the record goes on, unchanged, to the update area.
struct LaunchFlags {
  bool supervisor = false;    // "--update-supervisor"
  int64_t pid = 0;            // "--pid=": the process the supervisor waits for
  std::string from;           // "--from=": the version being replaced
  std::string to;             // "--to=": the version being installed
  std::string updatedFrom;    // "--updated-from=": this start follows an update from that version
  std::string updateFailed;   // "--update-failed=": that version did not start and was rolled back
};

// Reads the arguments after the program's path; arguments it does not know
// are ignored, and so is a "--pid=" that is not a positive decimal number.
LaunchFlags ParseLaunch(const std::vector<std::string>& args);

}  // namespace app
