// The job runner: one run of one library job (install, update or verify of
// one game), from the survey of the game folder to the switch of the game's
// row to the target version; and its download pipeline.
//
// A run can be interrupted anywhere (pause, cancel, closing, a crash): the
// next run of the same job finds what is already done by its records or by
// hashing, reuses cached blobs and resumes partial downloads; the game row
// keeps its old version until the final transaction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/games/library.h"
#include "pkg/manifest/manifest.h"

namespace games {

// Install limits of a manifest.
inline constexpr int64_t kMaxFiles = 200000;
inline constexpr int64_t kMaxFileSize = int64_t{16} << 30;
inline constexpr int64_t kMaxTotalSize = int64_t{80} << 30;
// Largest decompressed stored manifest.
inline constexpr int64_t kMaxManifestBytes = int64_t{96} << 20;
// Room that must stay free beyond what a job needs.
inline constexpr int64_t kSpaceMargin = int64_t{64} << 20;
// Placed files are recorded this many at a time.
inline constexpr size_t kRecordBatch = 500;
// Finished downloads are flushed and adopted in batches of at most this many
// files or bytes.
inline constexpr size_t kAdoptBatch = 500;
inline constexpr int64_t kAdoptBatchBytes = int64_t{256} << 20;
// Files placed at once.
inline constexpr int kPlaceWorkers = 4;

// gzip of a manifest for storage.
base::Error packManifest(std::string_view manifestJSON, std::string* out);
// Parses, validates with the install limits and checks the identifier; the
// context's error once it ends during the validation.
base::Error parseManifest(const base::Context& ctx, std::string_view data, const std::string& wantID,
                          manifest::Manifest* out);
// Decompresses (at most 96 MiB) and parses a stored manifest.
base::Error decodeManifest(const base::Context& ctx, std::string_view packed, const std::string& wantID,
                           manifest::Manifest* out);

// The content hash of a file, reading 1 MiB at a time; progress (may be
// empty) gets every read's byte count. buf, when given, holds kCopyBuffer
// bytes to read through (one is taken from the heap otherwise).
base::Error hashFile(const base::Context& ctx, const std::string& path,
                     const std::function<void(int64_t)>& progress, std::string* hash, int64_t* n,
                     char* buf = nullptr);
// The hash of at most size + 1 bytes of a source.
base::Error hashLimited(const base::Context& ctx, base::Reader& src, int64_t size,
                        const std::function<void(int64_t)>& progress, std::string* hash);
// Copies an open client-folder file into w while checking its size and
// hash; any difference or read failure gives ErrSourceChanged.
base::Error copyChecked(const base::Context& ctx, base::Writer& w, base::File& src,
                        const std::string& sha256, int64_t size);
// The extension of a path's last segment from its last dot ("" without one).
std::string extOf(std::string_view path);

class runner {
 public:
  runner(Library& lib, job j, Game g, std::shared_ptr<tracker> track)
      : lib_(lib), job_(std::move(j)), game_(std::move(g)), track_(std::move(track)) {}

  base::Error run(const base::Context& ctx);

  struct item {
    manifest::Entry e;
    std::string key;
    std::string full;
  };
  struct survey {
    std::vector<item> todo;
    std::vector<fileRec> recs;
    std::vector<fileRec> gone;
    int64_t ready = 0;
  };

  // The download step: every wanted blob (hash to size) into the cache. The
  // phase counts the other blobs the files to write need, those already in
  // the cache (from an earlier run of the job, say), as done.
  base::Error download(const base::Context& ctx, const std::map<std::string, int64_t>& wanted,
                       const std::map<std::string, int64_t>& present);

  // Writes through a checked temporary file in the cache's temporary folder.
  base::Error writeChecked(const base::Context& ctx, const std::string& dest,
                           const std::function<base::Error(base::Writer&)>& write);
  // Produces a packed entry's file at dest.
  base::Error unpack(const base::Context& ctx, const manifest::Entry& e, const std::string& dest);

  // A client-folder file whose content is a packed entry's: where it lies
  // below the client folder, and the file it was when it was hashed.
  struct localFile {
    std::string rel;   // "/"-separated, below the client folder
    std::string path;  // as the messages name it
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::map<std::string, localFile> local;  // raw hash -> client-folder file

  // What the survey decided for one entry (see doSurvey), in the order of the manifest.
  struct finding {
    enum class act : uint8_t { none, write, plain, kept };
    act what = act::none;
    bool looked = false;      // the entry was looked at
    bool link = false;        // plain: the record keeps its link flag
    bool dropBlob = false;    // the file is its cached blob and differs from it: remove the blob first
    int64_t size = 0;         // kept: the file's size
    int64_t mtime = 0;        // plain, kept: the file's modification time
    std::string key, full;
  };
  // Turns what the survey found for each entry of m into *out, in manifest
  // order; every entry must have been looked at.
  base::Error takeFindings(const base::Context& ctx, const manifest::Manifest& m, const textMap<fileRec>& recs,
                           std::vector<finding>& found, survey* out);

 private:
  class grantSource;
  class slowGuard;
  class adopter;

  // What every entry of one survey is looked at with.
  struct surveyRun {
    const textMap<fileRec>& recs;
    bool check;                                   // a verify: recorded files are hashed too
    std::function<void(int64_t)> progress;        // bytes hashed (a check only)
  };
  class entryLook;
  int surveyWorkers(size_t entries) const;
  // Looks at one entry; *out tells what the survey does with it.
  base::Error examine(const base::Context& ctx, const surveyRun& run, const manifest::Entry& e, char* buf,
                      finding* out);
  base::Error doSurvey(const base::Context& ctx, const manifest::Manifest& m,
                       const textMap<fileRec>& recs, bool check,
                       survey* out);
  base::Error checkSpace(const std::map<std::string, int64_t>& wanted, int64_t toWrite);
  base::Error importFrom(const base::Context& ctx, std::map<std::string, int64_t>* wanted,
                         const std::vector<item>& todo);
  base::Error apply(const base::Context& ctx, survey& s, bool links);
  base::Error place(const base::Context& ctx, dirGuard& guard, std::mutex& guardMu, bool links,
                    const item& it, fileRec* rec, std::string* released);
  base::Error finish(const base::Context& ctx, const manifest::Manifest& m);
  base::Error fetch(const base::Context& ctx, grantSource& grants, adopter& adopt, int k,
                    const std::string& hash, int64_t size);
  std::vector<apitypes::NodeAddr> order(const std::vector<apitypes::NodeAddr>& nodes, int k);
  void penalize(const std::string& name);
  std::string linkedBefore(const std::string& key);
  void pruneDirs(std::vector<std::string> dirs);

  Library& lib_;
  job job_;
  Game game_;
  std::shared_ptr<tracker> track_;
  std::mutex slowMu_;
  std::map<std::string, base::MonoTime> slowNodes_;
  // The client folder, open for the run once the import has looked at it:
  // every file taken from it is opened below it, through no link.
  base::File source_;
};

}  // namespace games
