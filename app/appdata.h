// The application's data folder and its log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace app {

// The data folder: "Tavrin" in the per-user local application-data folder,
// as the settings store resolves it (settings::DefaultDir); its error comes
// back unchanged. Nothing is created here: the folder appears, for the owner
// only, when the log or a store first needs it.
base::Error appDataDir(std::string* out);

// An entry of the data folder that closeDataDir moved aside.
struct SetAside {
  std::string path;
  base::Error why;  // what was wrong with it
  base::Error err;  // set: the move failed and the entry is still there
};

// Closes an existing data folder of this user's to others (mode 0700): one
// made beforehand with a looser mode would let other users read the
// database and the web view's storage. What another user left in it while it
// was open would stay in force even so: a link or a folder of theirs where
// the log, the web view's profile, the hub images or the scan caches go (the
// user's files would land in it), a link or a file of theirs, or a file with
// a second name, where the settings, the remembered folders, the pending
// move or a log are (they would go on reading it). Each such entry is moved
// aside to its name with ".bad" appended, so that a fresh one is made; the
// answer lists them for the log. A link or anything else the user made
// there is left to be refused where it is used. The database is left where it is, to be
// refused when it is opened: it holds the library's records. A folder that
// is missing or another user's is left alone.
std::vector<SetAside> closeDataDir(const std::string& dir);

// Opens "app.log" in `folder` (created with its parents, 0700): a log above
// 2 MiB is first moved aside to "app.log.1". The logger writes records of
// level INFO and above; `closer` closes the file.
// Failures: "каталог журнала: %w", "журнал: %w".
base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer);

}  // namespace app
