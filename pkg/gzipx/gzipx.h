// gzip: one-stream compression and streaming decompression with a cap on the
// decompressed size, shared by the hub client (manifests) and the scan hash
// cache.
//
// Decompression:
// Bytes are inflated as they arrive; concatenated gzip members are read as one
// stream and every member's CRC-32 and length trailer is checked (zlib does).
// The output is kept in chunks so that growing it never copies what is held,
// and decompression stops as soon as the output passes the cap: a small gzip
// that would inflate to gigabytes never holds more than the cap plus one chunk.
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

  static constexpr size_t kChunk = 1 << 20;

 private:
  void fail(std::string why);

  z_stream zs_{};
  bool init_ = false;
  bool inMember_ = false;  // a member has begun and not yet ended
  bool any_ = false;       // at least one member ended
  size_t maxOut_;
  size_t total_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  std::vector<std::string> chunks_;
  base::Error err_;
};

}  // namespace gzipx
