// Version file lists kept in memory for the owner's file view, and the view's
// filtering and paging over them.
//
// A version's manifest is parsed once and kept in a compact form: the paths
// lower-cased (Unicode simple case mapping) one after another in one text,
// with the few characters that lowering changed noted beside them so that the
// path as written can be rebuilt for the rows shown (where a character's upper
// case is the one written, its place is enough). A filter is then one
// substring search over that text. Hashes and packed forms are not kept: the
// view does not show them.
//
//   std::shared_ptr<const fileList> l;
//   makeFileList(m, &l);                 // m: a parsed manifest
//   VersionFiles page = l->Page("engine", false, 0, 200);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/jsonx/record.h"
#include "pkg/manifest/manifest.h"

namespace app {

struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  bool Exec = false;
  bool Keep = false;  // a player file an update does not overwrite
};
JSONX_RECORD(FileEntry, JSONX_F(Path, "path"), JSONX_F(Size, "size"), JSONX_F(Exec, "exec"), JSONX_F(Keep, "keep"));

// One page of a version's files.
struct VersionFiles {
  int64_t AllFiles = 0;  // files in the version
  int64_t AllBytes = 0;  // their total size
  int64_t Execs = 0;     // executables among them
  int64_t Total = 0;     // files that pass the filter
  std::vector<FileEntry> Files;
};
JSONX_RECORD(VersionFiles, JSONX_F(AllFiles, "allFiles"), JSONX_F(AllBytes, "allBytes"), JSONX_F(Execs, "execs"),
             JSONX_F(Total, "total"), JSONX_F(Files, "files"));

// The most files one page holds.
inline constexpr int64_t kMaxFilesPage = 500;

// The filter as the view compares it: blanks trimmed at both ends,
// backslashes turned into slashes, lower-cased.
std::string normalizeFilter(std::string_view filter);

// A version's files in path order (bytes ascending).
class fileList {
 public:
  size_t Count() const { return size_.size(); }
  // The path as written in the manifest.
  std::string Path(size_t i) const;
  // One page of the files that pass: executables only when asked, and
  // (when the filter is not empty) whose lower-cased path contains the
  // normalised filter. A negative offset counts as 0; a limit outside
  // 1..500 as 500.
  VersionFiles Page(std::string_view filter, bool execsOnly, int64_t offset, int64_t limit) const;
  // The bytes this list holds on the heap, itself included.
  size_t MemoryBytes() const;

 private:
  friend base::Error makeFileList(manifest::Manifest m, std::shared_ptr<const fileList>* out);
  // A changed character whose upper case is not what lowering changed (such
  // as U+0130, whose lower case is a plain "i").
  struct odd {
    uint32_t at;    // offset in lower_
    uint32_t orig;  // the character as written
  };

  std::string lower_;               // every lower-cased path, each ended by '\n'
  std::vector<uint32_t> start_;     // where path i begins in lower_; one more at the end
  std::vector<int64_t> size_;
  std::vector<uint8_t> flags_;      // 1: executable, 2: keep, 4: has odd characters
  std::vector<uint32_t> changedAt_; // the first changed character of path i; one more at the end
  std::vector<uint16_t> changed_;   // offsets in their path of the characters lowering changed
  std::vector<odd> odd_;            // by offset
  int64_t allBytes_ = 0;
  int64_t execs_ = 0;
};

// Sorts the manifest's entries by path and builds their list. Fails (kind
// manifest::ErrManifest) on a path with a line break or one of more than
// 64 KiB, a negative size, or sizes whose sum does not fit in 64 bits.
base::Error makeFileList(manifest::Manifest m, std::shared_ptr<const fileList>* out);

// The file lists of the last three versions fetched: the one that entered
// first leaves first, whether or not it was looked at since. Every method
// holds the lock for its body alone.
class manifestCache {
 public:
  static constexpr size_t kKeep = 3;

  std::shared_ptr<const fileList> get(int64_t versionID);
  // Stores the list unless the cache was cleared since `generation` was read.
  void put(int64_t versionID, std::shared_ptr<const fileList> list, uint64_t generation);
  void drop(int64_t versionID);
  // Forgets everything (the account changed).
  void clear();
  uint64_t generation();
  // The cached ids, oldest first.
  std::vector<int64_t> ids();

 private:
  std::mutex mu;
  std::vector<int64_t> order;
  std::map<int64_t, std::shared_ptr<const fileList>> items;
  uint64_t gen = 0;
};

}  // namespace app
