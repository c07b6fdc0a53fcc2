/*
 * Carries file sums from one scan to the next, so a file whose size and modification time still
 * match need not be read again. The constructor loads the saved entries; during a scan, Lookup
 * hits and Store calls mark keys as seen. Save then keeps only seen entries, which is how deleted
 * files drop out, so it belongs after a full scan. One mutex guards entries, seen keys and the
 * dirty flag once loading is over.
 */
#include "client/scan/index.h"

#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/gzipx/gzipx.h"
#include "pkg/jsonx/codec.h"
#include "pkg/pack/pack.h"

namespace scan {

namespace {

constexpr int64_t kFormat = 2;

struct fileEntry {
  int64_t S = 0;
  int64_t M = 0;
  std::string H;
  int64_t K = 0;
  std::optional<manifest::Packed> Z;
};
JSONX_RECORD(fileEntry, JSONX_F(S, "s"), JSONX_F(M, "m"), JSONX_F(H, "h"), JSONX_OPT(K, "k"), JSONX_OPT(Z, "z"));

struct indexFile {
  int64_t V = 0;
  std::string Root;
  std::string Enc;
  // Optional so that load can tell a file without this key, which it rejects, from one with an
  // empty map.
  std::optional<std::map<std::string, fileEntry>> Files;
};
JSONX_RECORD(indexFile, JSONX_F(V, "v"), JSONX_F(Root, "root"), JSONX_F(Enc, "enc"), JSONX_F(Files, "files"));

// The packed form must be strictly smaller than the file: for size 10, a packed size of 9 passes
// and 10 fails.
bool validPacked(const manifest::Packed& z, int64_t size) {
  return z.Codec == "zstd" && cas::ValidHash(z.SHA256) && z.Size > 0 && z.Size < size;
}

}  // namespace

std::string IndexName(const std::string& root) {
  // Normalizing keeps a trailing slash, so the loop strips it; a bare "/" stays.
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return cas::HashBytes(base::ToLower(clean)).substr(0, 32) + ".json.gz";
}

FileIndex::FileIndex(std::string path, std::string root, std::string encoderTag, IndexLimits limits)
    : path_(std::move(path)), root_(std::move(root)), tag_(std::move(encoderTag)), limits_(limits) {
  load();
}

std::unique_ptr<FileIndex> OpenIndex(const std::string& folder, const std::string& root) {
  return OpenIndex(folder, root, pack::EncoderTag());
}

std::unique_ptr<FileIndex> OpenIndex(const std::string& folder, const std::string& root,
                                     const std::string& encoderTag, IndexLimits limits) {
  return std::make_unique<FileIndex>(base::JoinPath(folder, IndexName(root)), root, encoderTag, limits);
}

void FileIndex::load() {
  std::string gz;
  // Read without blocking on a pipe or following a link to a device.
  if (base::ReadSmallFile(path_, limits_.file, &gz)) return;
  gzipx::Gunzip g(limits_.text);
  std::string text;
  if (!g.Write(gz) || g.Finish(&text)) return;
  // Swapping releases the buffer before decoding; clear() may keep its capacity.
  std::string().swap(gz);
  indexFile f;
  jsonx::ReadOptions o;
  o.maxMemory = limits_.memory;
  // entries_ is still untouched here, so a file rejected as a whole leaves the cache empty.
  if (jsonx::Decode(text, f, o) || f.V != kFormat || !f.Files) return;
  std::string().swap(text);
  // Packed sums of another encoder are not this encoder's: keep the raw sum only.
  const bool sameEncoder = f.Enc == tag_;
  for (auto& [key, e] : *f.Files) {
    if (!cas::ValidHash(e.H) || e.S < 0) continue;
    // A bad packed form costs the entry its raw sum too.
    if (e.Z && !validPacked(*e.Z, e.S)) continue;
    entry en{e.S, e.M, std::move(e.H), static_cast<int>(e.K), std::move(e.Z)};
    if (!sameEncoder && en.Scheme == 1) {
      en.Scheme = 0;
      en.Packed.reset();
    }
    entries_.emplace(key, std::move(en));
  }
}

bool FileIndex::Lookup(const std::string& path, int64_t size, int64_t modTime, Sums* out) {
  std::string key = manifest::Key(path);
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.Size != size || it->second.MTime != modTime) return false;
  // Only a hit counts as seen: after a miss with no Store, the old entry goes at the next written
  // Save.
  seen_.insert(key);
  out->SHA256 = it->second.SHA256;
  out->Scheme = it->second.Scheme;
  out->Packed = it->second.Packed;
  return true;
}

void FileIndex::Store(const std::string& path, int64_t size, int64_t modTime, const Sums& sums) {
  std::string key = manifest::Key(path);
  std::lock_guard<std::mutex> l(mu_);
  entries_[key] = entry{size, modTime, sums.SHA256, sums.Scheme, sums.Packed};
  seen_.insert(std::move(key));
  dirty_ = true;
}

void FileIndex::Forget(const std::string& path) {
  std::string key = manifest::Key(path);
  std::lock_guard<std::mutex> l(mu_);
  if (entries_.erase(key) == 0) return;
  seen_.erase(key);
  dirty_ = true;
}

size_t FileIndex::size() {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

base::Error FileIndex::Save() {
  std::lock_guard<std::mutex> l(mu_);
  // Seen keys are always a subset of the entries, so equal sizes mean equal sets. With two entries
  // loaded and one seen, 1 differs from 2 and the file is rewritten even though dirty_ is false.
  if (!dirty_ && seen_.size() == entries_.size()) return {};
  indexFile f;
  f.V = kFormat;
  f.Root = root_;
  f.Enc = tag_;
  f.Files.emplace();
  std::map<std::string, entry> kept;
  for (const std::string& key : seen_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    const entry& e = it->second;
    (*f.Files)[key] = fileEntry{e.Size, e.MTime, e.SHA256, e.Scheme, e.Packed};
    kept.emplace(key, e);
  }
  std::string text = jsonx::Encode(f);
  std::string gz;
  if (base::Error e = gzipx::Compress(text, &gz)) return e;
  std::string dir = base::DirName(path_);
  if (base::Error e = base::MkdirOwn(dir, 0700)) return base::Errorf("каталог индексов: %w", e);
  if (base::Error e = base::WriteFileAtomic(path_, gz, 0600)) return base::Errorf("запись индекса: %w", e);
  // Replaced only after the write succeeded, so a failed Save loses nothing and can be tried
  // again.
  entries_ = std::move(kept);
  dirty_ = false;
  return {};
}

}  // namespace scan
