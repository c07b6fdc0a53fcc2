#include "client/workdirs/workdirs.h"

#include <charconv>

#include "pkg/base/files.h"
#include "pkg/jsonx/codec.h"

namespace workdirs {

namespace {

constexpr size_t kMaxFileSize = size_t{64} << 20;

// A member name as a package id: a decimal integer with an optional sign that
// fits 64 bits; anything else makes the whole file undecodable.
bool parseID(const std::string& key, int64_t* out) {
  std::string_view s = key;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

std::shared_ptr<Store> Open(const std::string& dataDir) {
  return std::make_shared<Store>(base::JoinPath(dataDir, "package-folders.json"));
}

std::map<int64_t, std::string> Store::read() {
  std::string data;
  // Anything but a regular file of a sane size reads as no remembered folders.
  if (base::ReadSmallFile(path_, kMaxFileSize, &data)) return {};
  std::map<std::string, std::string> raw;
  if (jsonx::Decode(data, raw)) return {};
  std::map<int64_t, std::string> out;
  for (auto& [key, folder] : raw) {
    int64_t id;
    if (!parseID(key, &id)) return {};
    out[id] = std::move(folder);
  }
  return out;
}

std::string Store::Get(int64_t packageID) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<int64_t, std::string> m = read();
  auto it = m.find(packageID);
  return it == m.end() ? std::string() : it->second;
}

base::Error Store::Set(int64_t packageID, const std::string& folder) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<int64_t, std::string> m = read();
  auto it = m.find(packageID);
  if ((it == m.end() ? std::string() : it->second) == folder) return {};
  if (m.size() >= kMaxEntries) m.clear();
  m[packageID] = folder;

  // Written with the member names in sorted text order ("10" before "9").
  std::map<std::string, std::string> byText;
  for (auto& [id, dir] : m) byText.emplace(std::to_string(id), std::move(dir));
  if (base::Error e = base::MkdirAll(base::DirName(path_), 0700)) return e;
  return base::WriteFileAtomic(path_, jsonx::Encode(byText, true), 0600);
}

}  // namespace workdirs
