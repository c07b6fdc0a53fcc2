// The build scanner: reads the source of a build (a game-client folder or a
// single file) into the files of a version, with their sizes, modification
// times, SHA-256 sums and, with packing on, the measured packed form; the
// version manifest made from them; and an account of the files left out.
//
//   scan::FileIndex idx = scan::OpenIndex(dataDir + "/scan", root);
//   scan::Options o{.Ignore = &ignore, .Keep = &keep, .Index = &idx, .MaxFiles = 5000, .Pack = true};
//   scan::Result r;
//   if (base::Error e = scan::Folder(ctx, root, o, &r)) ...
//   idx.Save();
//
// The walk never follows links and keeps at most manifest::kWalkDepth
// folders open. A folder that the ignore list covers as a whole is listed
// only to count what it holds as ignored: nothing there is hashed, judged
// by its name or kind, or fails the scan. Files whose size and modification
// time match the hash cache are not read at all; the rest are hashed in
// parallel, and progress is reported every 150 ms and once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/jsonx/record.h"
#include "pkg/manifest/manifest.h"
#include "pkg/manifest/pattern.h"

namespace scan {

// ---- fixed errors ----

extern const base::Error ErrNotFolder;      // "нужна папка"
extern const base::Error ErrNotFile;        // "нужен обычный файл"
extern const base::Error ErrFolderEmpty;    // "в папке нет файлов для сборки"
extern const base::Error ErrTooManyFiles;   // "в папке слишком много файлов" (wrapped "%w: больше %d")
extern const base::Error ErrBadName;        // "имя файла не подходит для сборки" (wrapped "%w: %s")
extern const base::Error ErrFileChanged;    // "файл изменился во время работы"

// A file or folder that could not be listed, opened, read or queried:
// "файл <path>: <cause>"; unwraps to the cause.
class FileError : public base::ErrorNode {
 public:
  FileError(std::string path, base::Error err) : Path(std::move(path)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  std::string Path;  // relative, "/"
  base::Error Err;
};

// A file that changed after it was listed or hashed:
// "файл изменился во время работы: <path>"; unwraps to ErrFileChanged.
class ChangedError : public base::ErrorNode {
 public:
  explicit ChangedError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {ErrFileChanged}; }

  std::string Path;  // relative, "/"
};

base::Error NewFileError(std::string path, base::Error err);
base::Error NewChangedError(std::string path);

// ---- records ----

// The sums of one file as the hash cache keeps them.
struct Sums {
  std::string SHA256;
  int Scheme = 0;  // 1 when computed with packing on
  std::optional<manifest::Packed> Packed;
};

// The hash cache as the scanner uses it; paths are the build's relative
// paths with "/", times Unix nanoseconds. Called from several threads.
class Index {
 public:
  virtual ~Index() = default;
  virtual bool Lookup(const std::string& path, int64_t size, int64_t modTime, Sums* out) = 0;
  virtual void Store(const std::string& path, int64_t size, int64_t modTime, const Sums& sums) = 0;
};

// One progress report. While listing: Listing, and Files counts the regular
// files met. While hashing: the files and bytes hashed so far out of the
// totals to hash, and the path a worker took up last. Cache hits are not
// counted.
struct Progress {
  bool Listing = false;
  int64_t Files = 0;
  int64_t FilesTotal = 0;
  int64_t Bytes = 0;
  int64_t BytesTotal = 0;
  std::string Current;
  bool operator==(const Progress&) const = default;
};
JSONX_RECORD(Progress, JSONX_F(Listing, "listing"), JSONX_F(Files, "files"), JSONX_F(FilesTotal, "filesTotal"),
             JSONX_F(Bytes, "bytes"), JSONX_F(BytesTotal, "bytesTotal"), JSONX_F(Current, "current"));

struct Options {
  const manifest::Matcher* Ignore = nullptr;  // left out with "ignored"; none: nothing ignored
  const manifest::Matcher* Keep = nullptr;    // entries marked keep
  scan::Index* Index = nullptr;               // none: every file is hashed
  int64_t MaxFiles = 0;                       // 0 or less: no limit
  bool Pack = false;                          // measure the packed form while hashing
  int Workers = 0;                            // hashing threads; 0 or less: the default
  std::function<void(const scan::Progress&)> Progress = nullptr;
  // Called with a folder's relative path after the listing checked it and
  // before it is opened (tests).
  std::function<void(const std::string& rel)> BeforeOpen = nullptr;
};

// One accepted file of the build.
struct File {
  std::string Path;  // relative, "/", as found on disk
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix nanoseconds, as listed
  std::string SHA256;
  std::optional<manifest::Packed> Packed;
  // The file as listed (0, 0: not recorded); a file opened later must be
  // this very file.
  uint64_t Dev = 0;
  uint64_t Ino = 0;

  // The stored object: the packed form's hash and size, else the raw ones.
  manifest::Blob Blob() const;
};

// What a skipped entry is (Skipped::Kind).
inline constexpr const char* kSkippedFile = "file";      // a regular file, with its size
inline constexpr const char* kSkippedFolder = "folder";  // an ignored folder not looked into, counted whole
inline constexpr const char* kSkippedOther = "other";    // a link, a pipe, a device: no size

// One entry left out.
struct Skipped {
  std::string Path;  // relative, "/"
  int64_t Size = 0;  // 0 but for a file
  std::string Reason;  // "link" (any entry neither a file nor a folder), "bad_name", "ignored", "case"
  std::string Kind = kSkippedFile;
};

inline constexpr size_t kMaxSkippedListed = 300;

struct Result {
  std::string Root;  // absolute folder (for a single file: its folder)
  manifest::Manifest Manifest;
  std::vector<File> Files;           // sorted by Path, byte order
  std::vector<scan::Skipped> Skipped;  // the first 300, in the order met
  std::map<std::string, int64_t> SkippedCount;  // reason → count
  int64_t SkippedBytes = 0;
  // The folders the scan did not look into, deeper than a manifest path
  // reaches (manifest::kWalkDepth segments), but for those below an ignored
  // folder (each an ignored entry): the first 300 in the order met, and all
  // of them. What they hold is in no count above.
  std::vector<std::string> TooDeep;
  int64_t TooDeepCount = 0;
  int64_t Hashed = 0;
  int64_t HashedBytes = 0;
  int64_t Reused = 0;

  // The file's path on disk.
  std::string Local(const File& f) const;
  // Opens the file for reading below the scanned folder as it was opened for
  // the scan, following no link and never waiting on a pipe: a ChangedError
  // when what is there now is not the regular file listed (another file, a
  // link, a pipe, another size or time), a FileError when it cannot be
  // opened.
  base::Error Open(const File& f, base::File* out) const;
  // No error while the file on disk (not following links) is still the
  // regular file listed, of the recorded size and time; a ChangedError when
  // it is not; a FileError when it cannot be opened.
  base::Error Unchanged(const File& f) const;
  // (sum of Size over distinct raw hashes, sum of stored sizes over distinct stored objects).
  std::pair<int64_t, int64_t> UniqueBytes() const;
  int64_t TotalBytes() const;
  // The first file that has the stored object.
  const File* Source(std::string_view blobHash) const;

  // Stored object hash → index in Files of the first file that has it.
  std::map<std::string, size_t, std::less<>> byBlob;
  // The scanned folder, open (shared by copies; closed with the last); none
  // in a result made by hand, which opens Root by its path.
  std::shared_ptr<const int> rootDir;
};

// Scans a folder.
base::Error Folder(const base::Context& ctx, const std::string& root, const Options& opts, Result* out);
// Scans one file as a build of one entry named by its base name.
base::Error SingleFile(const base::Context& ctx, const std::string& path, const Options& opts, Result* out);

// The default number of hashing threads.
int DefaultWorkers(bool pack);

}  // namespace scan
