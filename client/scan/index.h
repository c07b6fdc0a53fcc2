// The scan hash cache: for one source folder, the sums of every file of the
// last scan with its size and modification time, in one gzip'd JSON file in
// the data folder's "scan" folder, so that the next scan reads only the files
// whose size or time changed.
//
// File: "<32 hex of SHA-256(clean, lower-cased root)>.json.gz", holding
//   {"v":2,"root":"...","enc":"<packing encoder tag>","files":{"<lower-cased path>":
//     {"s":size,"m":mtime ns,"h":"<sha256>","k":1,"z":{"c":"zstd","s":..,"h":".."}}}}
// Packed forms belong to the encoder that measured them: a file written by
// another encoder (another zstd build or settings, or no "enc" at all) keeps
// its raw sums but loses its packed ones, so a packing scan measures again.
// Reading never fails: a damaged, foreign or oversized file, or one that is
// not a regular file, is an empty cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/scan/scan.h"
#include "pkg/base/error.h"
#include "pkg/manifest/manifest.h"

namespace scan {

// The cache's caps come from its records. A record as Save writes it (a path,
// size, time, a raw and a packed sum) takes on average at most
// kIndexRecordText bytes of text, kIndexRecordFile once gzip'd and
// kIndexRecordMemory once decoded, for paths of 100 bytes on average; a cache
// is sized for kMaxIndexFiles of them, more than twice a 200,000-file build.
inline constexpr size_t kMaxIndexFiles = 500'000;
inline constexpr size_t kIndexRecordText = 384;
inline constexpr size_t kIndexRecordFile = 128;
inline constexpr size_t kIndexRecordMemory = 512;

struct IndexLimits {
  size_t file = kMaxIndexFiles * kIndexRecordFile;      // bytes of the file
  size_t text = kMaxIndexFiles * kIndexRecordText;      // bytes it inflates to
  size_t memory = kMaxIndexFiles * kIndexRecordMemory;  // bytes it decodes to
};
// The most a cache file may inflate to.
inline constexpr size_t kMaxIndexBytes = IndexLimits{}.text;

class FileIndex : public Index {
 public:
  // Use OpenIndex (names the file and loads it).
  FileIndex(std::string path, std::string root, std::string encoderTag, IndexLimits limits = {});

  bool Lookup(const std::string& path, int64_t size, int64_t modTime, Sums* out) override;
  void Store(const std::string& path, int64_t size, int64_t modTime, const Sums& sums) override;
  void Forget(const std::string& path);
  // Writes the entries met in this scan; nothing when nothing changed.
  base::Error Save();

  const std::string& Path() const { return path_; }

  struct entry {
    int64_t Size = 0;
    int64_t MTime = 0;
    std::string SHA256;
    int Scheme = 0;
    std::optional<manifest::Packed> Packed;
  };
  // For tests: the number of entries held.
  size_t size();

 private:
  void load();

  std::string path_;
  std::string root_;
  std::string tag_;
  IndexLimits limits_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;
  std::set<std::string> seen_;
  bool dirty_ = false;
};

// The cache file's name for a root: 32 lower-case hex characters and ".json.gz".
std::string IndexName(const std::string& root);

// Opens the cache of `root` in `folder`; never fails. The encoder tag is
// pack::EncoderTag() unless given.
std::unique_ptr<FileIndex> OpenIndex(const std::string& folder, const std::string& root);
std::unique_ptr<FileIndex> OpenIndex(const std::string& folder, const std::string& root,
                                     const std::string& encoderTag, IndexLimits limits = {});

}  // namespace scan
