#include "client/settings/settings.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"

namespace settings {

const base::Error ErrNoLocalData =
    base::NewError("не задан полным путём ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME");

namespace {

constexpr int64_t kDefaultParallel = 6;
constexpr int64_t kMaxParallel = 16;
constexpr int64_t kMaxSpeedLimitKB = 10'000'000;
constexpr int64_t kDefaultCacheDays = 90;
constexpr int64_t kOldDefaultCacheDays = 60;
constexpr int64_t kMaxCacheDays = 3650;
constexpr int64_t kMaxCacheGB = 100'000;
// Far above any real settings file.
constexpr size_t kMaxFileSize = 4 << 20;

}  // namespace

Settings Default() {
  Settings s;
  s.Theme = "dark";
  s.Parallel = kDefaultParallel;
  s.CacheDays = kDefaultCacheDays;
  s.Revision = 1;
  return s;
}

Settings normalize(Settings s) {
  if (s.Theme != "dark" && s.Theme != "light") s.Theme = "dark";
  if (s.Language != "ru" && s.Language != "en") s.Language.clear();
  if (s.Parallel <= 0) s.Parallel = kDefaultParallel;
  if (s.Parallel > kMaxParallel) s.Parallel = kMaxParallel;
  if (s.SpeedLimitKB < 0) s.SpeedLimitKB = 0;
  if (s.SpeedLimitKB > kMaxSpeedLimitKB) s.SpeedLimitKB = kMaxSpeedLimitKB;
  // Before revisions existed 60 days was the default; such files get the new
  // default once (the revision is raised below, so this never repeats).
  if (s.Revision <= 0 && s.CacheDays == kOldDefaultCacheDays) s.CacheDays = kDefaultCacheDays;
  if (s.CacheDays <= 0) s.CacheDays = kDefaultCacheDays;
  if (s.CacheDays > kMaxCacheDays) s.CacheDays = kMaxCacheDays;
  if (s.CacheMaxGB < 0) s.CacheMaxGB = 0;
  if (s.CacheMaxGB > kMaxCacheGB) s.CacheMaxGB = kMaxCacheGB;
  if (s.Revision <= 0) s.Revision = 1;
  return s;
}

base::Error DefaultDir(std::string* out) {
  // A relative folder would move with the working folder: LOCALAPPDATA,
  // XDG_DATA_HOME and HOME count only when absolute (the XDG base-directory
  // rule; a relative HOME is as good as none).
  std::string base = base::Getenv("LOCALAPPDATA");
  if (base.empty() || base[0] != '/') {
    base = base::Getenv("XDG_DATA_HOME");
    if (base.empty() || base[0] != '/') {
      std::string home = base::Getenv("HOME");
      base = home.empty() || home[0] != '/' ? std::string() : base::JoinPath(home, ".local/share");
    }
  }
  if (base.empty()) return base::Errorf("каталог локальных данных: %w", ErrNoLocalData);
  *out = base::JoinPath(base, "Tavrin");
  return {};
}

base::Error Open(const std::string& folder, std::shared_ptr<Store>* out) {
  if (base::Error e = base::MkdirAll(folder, 0700)) return base::Errorf("каталог настроек: %w", e);
  *out = std::make_shared<Store>(base::JoinPath(folder, "settings.json"));
  return {};
}

Settings Store::read() {
  std::string data;
  if (base::Error e = base::ReadSmallFile(path_, kMaxFileSize, &data)) {
    // A pipe, a device, a link, an outsized file, or one another user owns
    // or keeps a second name for, is as unusable as bad text.
    if (base::Is(e, base::ErrNotRegular) || base::Is(e, base::ErrFileTooLarge) || base::Is(e, base::ErrLinkRefused) ||
        base::Is(e, base::ErrNotOwn))
      (void)std::rename(path_.c_str(), (path_ + ".bad").c_str());
    return Default();
  }
  Settings s;
  if (jsonx::Decode(data, s)) {
    // Kept for a look by hand; the next save writes a fresh file.
    (void)std::rename(path_.c_str(), (path_ + ".bad").c_str());
    return Default();
  }
  return normalize(s);
}

base::Error Store::write(const Settings& in, Settings* saved) {
  Settings s = normalize(in);
  if (saved) *saved = s;
  if (base::Error e = base::WriteFileAtomic(path_, jsonx::Encode(s, true), 0600))
    return base::Errorf("запись настроек: %w", e);
  return {};
}

Settings Store::Load() {
  std::lock_guard<std::mutex> l(mu_);
  return read();
}

base::Error Store::Save(const Settings& s, Settings* saved) {
  std::lock_guard<std::mutex> l(mu_);
  return write(s, saved);
}

base::Error Store::Update(const std::function<void(Settings&)>& change, Settings* saved) {
  std::lock_guard<std::mutex> l(mu_);
  Settings s = read();
  change(s);
  return write(s, saved);
}

bool Store::Exists() {
  std::lock_guard<std::mutex> l(mu_);
  return base::QueryFile(path_) != base::FileState::Missing;
}

}  // namespace settings
