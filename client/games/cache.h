// The blob cache: one copy of every blob the library downloaded or imported,
// named by its hash, in the library's folder "cache", with one row per blob
// in the table cache_blobs.
//
//   cache/blobs/<h0h1>/<h2h3>/<hash>   a blob (adopted by a rename)
//   cache/tmp/<hash>                   a finished download waiting to be adopted
//   cache/tmp/<hash>.tvnpart           a download in progress
//   cache/tmp/import-*.part            a file being imported
//   cache/tmp/unpack-*.part            a packed file being unpacked
//   cache/tmp/link-*.probe             the hard-link probe
//
// A row says the blob file had this size and modification time when it was
// known to be intact; Has trusts it only while the file still agrees.
// A blob is flushed to disk before it is adopted and recorded, so a power
// loss cannot leave a recorded blob whose bytes were never written.
//
// The cache holds no lock of its own: statements go to the shared database,
// and the library runs one job at a time and maintenance only without jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/games/db.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/jsonx/record.h"

namespace games {

// The cache figures for the page.
struct CacheStats {
  int64_t files = 0;        // rows in cache_blobs
  int64_t bytes = 0;        // their sizes together
  int64_t sharedBytes = 0;  // sizes of blobs that a game file links to
};
JSONX_RECORD(CacheStats, JSONX_F(files, "files"), JSONX_F(bytes, "bytes"),
             JSONX_F(sharedBytes, "sharedBytes"));

class Cache;

// Opens the cache below `root` (the library's folder "cache"), creating its
// folders "blobs" and "tmp" (0755). `clock` gives the current time.
base::Error OpenCache(const std::string& root, DB* db, std::unique_ptr<Cache>* out,
                      base::Clock& clock = base::SystemClock());

class Cache {
 public:
  // The blob's file; ErrInvalidHash of cas for a bad hash.
  base::Error Path(const std::string& hash, std::string* out) const;
  // Where a download of the blob is written before it is adopted.
  base::Error TempPath(const std::string& hash, std::string* out) const;

  // Whether the blob is present and intact: trusted by size and modification
  // time when its row agrees, otherwise hashed again. A missing, damaged or
  // misplaced blob is removed with its row and answers false.
  base::Error Has(const base::Context& ctx, const std::string& hash, int64_t size, bool* ok);
  // Moves a finished file whose content is the blob into place and records it.
  base::Error Adopt(const base::Context& ctx, const std::string& hash, const std::string& path);
  // A finished file whose content is the blob, for AdoptFlushed.
  struct Finished {
    std::string hash;
    std::string path;
  };
  // As Adopt for files whose bytes the caller has already flushed to the
  // disk: every file is moved into place, then all their rows are written in
  // one transaction. On a failure the files moved so far are still recorded.
  // The renames are not flushed first: after a power loss a row may name a
  // blob that is back in the temporary folder, which Has then finds missing
  // (dropping the row) and AdoptTemp adopts again.
  base::Error AdoptFlushed(const base::Context& ctx, const std::vector<Finished>& files);
  // Copies a source into the cache when its content is one of the wanted
  // blobs (hash to size), reading at most size + 1 bytes. *hash is the hash of
  // what was read, *adopted whether it became a blob.
  base::Error Import(const base::Context& ctx, base::Reader& src, int64_t size,
                     const std::map<std::string, int64_t>& wanted,
                     const std::function<void(int64_t)>& progress, std::string* hash,
                     bool* adopted);
  // Removes a blob and its row; a blob already gone is no error.
  base::Error Remove(const base::Context& ctx, const std::string& hash);
  // Marks the blobs as used now, in one transaction.
  base::Error Touch(const base::Context& ctx, const std::vector<std::string>& hashes);
  base::Error Stats(const base::Context& ctx, CacheStats* out);
  // Evicts unshared blobs unused for maxAge (0: no age limit), then the least
  // recently used unshared blobs beyond maxBytes (0: no size limit). Stopped
  // by a cancellation (or a failure), it returns the error with the bytes
  // freed so far, as Clear does.
  base::Error Clean(const base::Context& ctx, base::Duration maxAge, int64_t maxBytes,
                    int64_t* freed);
  // Evicts every unshared blob.
  base::Error Clear(const base::Context& ctx, int64_t* freed);
  // Deletes partial files (".tvnpart", ".part") and finished downloads older
  // than maxAge from the temporary folder; failures are ignored.
  void CleanTemp(base::Duration maxAge);
  // Deletes what an interrupted copy, unpacking or import left in the
  // temporary folder ("copy-", "unpack-" and "import-" files ending in
  // ".part"), whatever their age: only while no job can be writing them.
  void DropLeftovers();
  // Adopts the finished downloads of the temporary folder that are intact
  // and deletes the others (a crash can leave them for a job that is then
  // cancelled); stops at a cancellation, other failures are ignored.
  void AdoptTemp(const base::Context& ctx);

  const std::string& tmpDir() const { return tmp_; }

 private:
  friend base::Error OpenCache(const std::string&, DB*, std::unique_ptr<Cache>*, base::Clock&);
  Cache(std::string blobs, std::string tmp, DB* db, base::Clock& clock)
      : blobs_(std::move(blobs)), tmp_(std::move(tmp)), db_(db), now_(clock) {}

  // The fixed eviction conditions.
  enum class evictWhen { usedBefore, always };

  base::Error remember(const base::Context& ctx, const std::string& hash, int64_t size,
                       int64_t mtime);
  base::Error evict(const base::Context& ctx, evictWhen when, int64_t arg, int64_t limit,
                    int64_t* freed);
  void forget(const base::Context& ctx, const std::string& hash);
  int64_t nowNanos() const;

  std::string blobs_;
  std::string tmp_;
  DB* db_;
  base::Clock& now_;
};

}  // namespace games
