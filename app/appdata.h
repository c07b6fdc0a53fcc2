// The application's data folder and its log.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace app {

// The data folder: "Tavrin" in the per-user local application-data folder,
// as the settings store resolves it (settings::DefaultDir); its error comes
// back unchanged. Nothing is created here: the folder appears, for the owner
// only, when the log or a store first needs it.
base::Error appDataDir(std::string* out);

// Closes an existing data folder of this user's to others (mode 0700): one
// made beforehand with a looser mode would let other users read the
// database and the web view's storage. A folder that is missing or another
// user's is left alone.
void closeDataDir(const std::string& dir);

// Opens "app.log" in `folder` (created with its parents, 0700): a log above
// 2 MiB is first moved aside to "app.log.1". The logger writes records of
// level INFO and above; `closer` closes the file.
// Failures: "каталог журнала: %w", "журнал: %w".
base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer);

}  // namespace app
