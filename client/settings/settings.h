// The user's settings and the store that keeps them in "settings.json" in the
// data folder.
//
// The store caches nothing: every call reads the file again, so a change made
// by hand or by another instance is seen at the next call. A file that cannot
// be read gives the defaults; one that does not decode (or is no regular file,
// a link, another user's or hard-linked file, or is larger than 4 MiB) is
// moved aside to "settings.json.bad" and the defaults apply. Writes go to "settings.json.tmp"
// (0600), are flushed and renamed over the file, so a crash leaves either the
// old or the new settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/jsonx/record.h"

namespace settings {

// Also the page's record, with the same keys. A value-initialised record is
// the zero record that a file is decoded into; Default() gives the defaults.
struct Settings {
  std::string Theme;       // "dark" or "light"
  std::string Language;    // "ru", "en" or empty (not chosen)
  std::string LibraryDir;  // empty: no library folder
  int64_t Parallel = 0;    // parallel downloads, 1..16
  int64_t SpeedLimitKB = 0;  // KiB/s, 0 = unlimited
  bool CopyFiles = false;  // copy instead of hard-linking cached blobs
  int64_t CacheDays = 0;   // days an unused cached blob is kept
  int64_t CacheMaxGB = 0;  // GiB, 0 = no size limit
  bool AutoUpdate = false;
  bool PlayerOnTop = false;
  int64_t Revision = 0;

  bool operator==(const Settings&) const = default;
};
JSONX_RECORD(Settings,
             JSONX_F(Theme, "theme"),
             JSONX_F(Language, "language"),
             JSONX_F(LibraryDir, "libraryDir"),
             JSONX_F(Parallel, "parallel"),
             JSONX_F(SpeedLimitKB, "speedLimitKb"),
             JSONX_F(CopyFiles, "copyFiles"),
             JSONX_F(CacheDays, "cacheDays"),
             JSONX_F(CacheMaxGB, "cacheMaxGb"),
             JSONX_F(AutoUpdate, "autoUpdate"),
             JSONX_F(PlayerOnTop, "playerOnTop"),
             JSONX_F(Revision, "revision"));

// The defaults: theme "dark", 6 parallel downloads, blobs kept 90 days,
// revision 1, everything else empty, zero or off.
Settings Default();

// A copy with every field brought into its range. Files written before
// revisions existed kept 60 cache days by default; they move to 90 once.
Settings normalize(Settings s);

// The data folder: "Tavrin" in the per-user local application-data folder.
// That is the folder named by LOCALAPPDATA when it is an absolute path, else
// the XDG data home ($XDG_DATA_HOME when absolute, else $HOME/.local/share
// when HOME is absolute). Without any: "каталог локальных данных: %w".
base::Error DefaultDir(std::string* out);

// No per-user folder for local application data can be found.
extern const base::Error ErrNoLocalData;

class Store {
 public:
  // Use Open.
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The current settings, normalised; never fails.
  Settings Load();
  // Normalises and writes `s`. `saved` receives what was written, also when
  // writing fails ("запись настроек: %w"; the old file then stays intact).
  base::Error Save(const Settings& s, Settings* saved = nullptr);
  // Reads the current settings, lets `change` edit them, normalises and
  // writes them, all under the store's lock (so `change` must not call the
  // store again). `saved` as in Save.
  base::Error Update(const std::function<void(Settings&)>& change, Settings* saved = nullptr);
  // False only when the file is known not to exist.
  bool Exists();

  const std::string& Path() const { return path_; }

 private:
  Settings read();
  base::Error write(const Settings& s, Settings* saved);

  std::mutex mu_;
  std::string path_;
};

// Creates `folder` with its parents (0700) and names "settings.json" in it;
// reads nothing. Failure: "каталог настроек: %w".
base::Error Open(const std::string& folder, std::shared_ptr<Store>* out);

}  // namespace settings
