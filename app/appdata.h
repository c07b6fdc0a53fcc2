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
// back unchanged. Nothing is created here: closeDataDir makes the folder,
// for the owner only, at the start.
base::Error appDataDir(std::string* out);

// An entry of the data folder that closeDataDir moved aside.
struct SetAside {
  std::string path;
  base::Error why;  // what was wrong with it
  base::Error err;  // set: the move failed and the entry is still there
};

// The start ends with it (wrapped with the reason) when the data folder is
// not a real folder of this user's: a link, or another user's folder.
extern const base::Error ErrDataDirRefused;

// Makes the data folder ready before anything else touches it: creates it
// (with its parents) for the owner only when missing; refuses one that is a
// link or another user's (ErrDataDirRefused: "<path>: " and the reason;
// nothing is written then, since whoever owns it would read or swap what
// goes in), and closes one of this user's to others (mode 0700): one made
// beforehand with a looser mode would let other users read the database and
// the web view's storage. What was left in it while it was open would stay in
// force even so: a link or a folder of another user's where the log, the web
// view's profile, the hub images or the scan caches go (the user's files
// would land in it), a folder of the user's own there that others may write
// in (with their links inside), a link or a file of another user's, or a
// file with a second name, where the settings, the remembered folders, the
// pending move, a log or the single-instance lock are (they would go on
// reading or holding it). Each such entry is moved aside to its name with
// ".bad" appended, so that a fresh one is made; *out lists them for the log.
// A link or anything else the user made there is left to be refused where it
// is used. The database is left where it is, to be refused when it is
// opened: it holds the library's records. A folder that cannot be made is
// "каталог журнала: %w" (the log's folder is made in it).
// Only what is not this user's, or is open to others, is changed, which a
// running instance never leaves there: a second launch changes nothing.
base::Error closeDataDir(const std::string& dir, std::vector<SetAside>* out);

// Opens "app.log" in `folder` (created with its parents, 0700): a log above
// 2 MiB is first moved aside to "app.log.1". The logger writes records of
// level INFO and above; `closer` closes the file.
// Failures: "каталог журнала: %w", "журнал: %w".
base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer);

}  // namespace app
