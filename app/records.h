// The page records of AppService's core and account methods.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/jsonx/record.h"

namespace app {

// The answer of Info.
struct AppInfo {
  std::string Version;
  std::string HubURL;
  std::string DataDir;
  std::string OS;
  std::string Arch;
  bool Debug = false;
};
JSONX_RECORD(AppInfo, JSONX_F(Version, "version"), JSONX_F(HubURL, "hubUrl"), JSONX_F(DataDir, "dataDir"),
             JSONX_F(OS, "os"), JSONX_F(Arch, "arch"), JSONX_F(Debug, "debug"));

// The answer of SignInEmail and SubmitEmailCode.
struct EmailResult {
  std::string Error;          // "" on success, else the page code
  int64_t RetryAfterSec = 0;  // whole seconds before the hub takes another request
};
JSONX_RECORD(EmailResult, JSONX_F(Error, "error"), JSONX_F(RetryAfterSec, "retryAfterSec"));

}  // namespace app
