// gzip: one-stream compression and streaming decompression with a cap on the
// decompressed size, shared by the hub client (manifests) and the scan hash
// cache.
//
// Decompression:
// Bytes are inflated as they arrive; concatenated gzip members are read as one
// stream and every member's CRC-32 and length trailer is checked (zlib does).
// Decompression stops as soon as the output passes the cap: a small gzip
// that would inflate to gigabytes never holds more than the cap plus one chunk,
// and a chunk is never larger than the cap plus one byte.
// The output is one text from the start, so handing it out copies nothing:
// a small output grows by doubling, and once it passes kGrowLimit the room
// for the whole cap is set aside at once (pages not yet written take no
// memory), so even an output at the cap is held once, never twice. A cap of
// SIZE_MAX is no cap: the output keeps growing by doubling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "pkg/base/error.h"

namespace gzipx {

// One gzip stream of `in` at zlib's default level. Input and output of any
// size go through zlib in pieces. Errors: "не удалось запустить" (zlib did
// not start) or "ошибка zlib <code>".
base::Error Compress(std::string_view in, std::string* out);

class Gunzip {
 public:
  explicit Gunzip(size_t maxOut);
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Inflates the next compressed bytes; false once the stream failed (bad
  // data, trailer mismatch, output over the cap). The failure is in err().
  bool Write(std::string_view in);
  // Ends the stream: fails when it stopped inside a member or never began.
  // On success `out` holds the whole decompressed text.
  base::Error Finish(std::string* out);

  const base::Error& err() const { return err_; }
  // Bytes of output held right now (capacity of the chunks).
  size_t held() const { return held_; }
  // The most that was ever held.
  size_t peakHeld() const { return peak_; }

  // The most inflate writes at a time (less under a smaller cap).
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kGrowLimit = 4 << 20;

 private:
  void fail(std::string why);
  void account();

  z_stream zs_{};
  bool init_ = false;
  bool inMember_ = false;  // a member has begun and not yet ended
  bool any_ = false;       // at least one member ended
  size_t maxOut_;
  size_t total_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  std::string out_;      // the output so far
  std::string scratch_;  // one chunk that inflate writes into
  base::Error err_;
};

}  // namespace gzipx
