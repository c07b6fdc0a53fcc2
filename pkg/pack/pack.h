// Packed blobs: one Zstandard frame (RFC 8878) of a file's raw bytes, made
// with fixed encoder settings so that the same raw bytes always give the same
// packed bytes. That is what lets an upload re-create the packed form from
// the raw file on demand (SourceAt) instead of storing it.
//
// Encoder settings (constants; kept in EncoderTag):
//   level 7 of libzstd, the "better" of the four speed steps (fastest,
//   default, better, best); window 8 MiB (windowLog 23); content checksum on;
//   one thread; one frame per file, written in streaming mode (no content
//   size in the header); an empty input still gives a complete frame.
// Decoder settings: decoding in the caller's thread; windows above 32 MiB
// (windowLog 25) are refused as corrupt; a bad content checksum is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/manifest/manifest.h"

namespace pack {

// The packed stream cannot be decoded.
extern const base::Error ErrCorrupt;
// The decoded result is not the expected file.
extern const base::Error ErrMismatch;
// The raw file no longer yields the packed size recorded by Measure. Returned bare.
extern const base::Error ErrChanged;

inline constexpr int kLevel = 7;
inline constexpr int kWindowLog = 23;         // 8 MiB
inline constexpr int kMaxDecodeWindowLog = 25;  // 32 MiB
inline constexpr size_t kCopyBufferSize = 1 << 20;

// libzstd's version and the encoder settings, e.g.
// "zstd 1.5.4 level=7 window=8388608 checksum=1 threads=1 frame=1".
// A cache of packed hashes must measure again when the tag changes.
std::string EncoderTag();

// Whether a packed form is kept: raw at least 1 byte, packed at least 1 byte
// and below raw, and packed*100 <= raw*97 (saves at least 3 %).
bool Worth(int64_t rawSize, int64_t packedSize);

// Hashes and measures a raw file in one pass: its SHA-256 and size, and the
// packed form's size and SHA-256 when Worth holds (else *packed is empty).
// The packed bytes are not kept. On failure the hash is empty and the size 0.
base::Error Measure(const base::Context& ctx, base::Reader& raw, std::string* rawHash, int64_t* rawSize,
                    std::optional<manifest::Packed>* packed);

// A reader of the packed stream of `raw`, made by a background compressor
// that hands over its output through an unbuffered pipe, so memory stays
// bounded whatever the size. `raw` must stay valid until the reader is
// closed; closing (or destroying) it stops the compressor and waits for it.
std::unique_ptr<base::ReadCloser> Reader(const base::Context& ctx, base::Reader& raw);

// Opens the raw file anew.
using OpenFunc = std::function<base::Error(std::unique_ptr<base::ReadCloser>* out)>;

// Random-access reads of the packed bytes of a raw file, re-created on demand.
// Sequential reads continue one compression run; any jump restarts it from
// the first raw byte. Packed bytes beyond `size` are never read.
class SourceAt : public base::ReaderAt {
 public:
  SourceAt(const base::Context& ctx, OpenFunc open, int64_t size);
  ~SourceAt() override;
  SourceAt(const SourceAt&) = delete;
  SourceAt& operator=(const SourceAt&) = delete;

  // Fewer bytes than asked only with an error or base::ErrEOF. A re-created
  // stream that ends before `size` gives ErrChanged.
  base::Error ReadAt(char* buf, size_t len, int64_t off, size_t* n) override;
  // Stops any running compression; a later ReadAt starts a new one.
  base::Error Close();

 private:
  void closeStream();

  base::Context ctx;
  OpenFunc open;
  int64_t size;
  std::mutex mu;
  std::unique_ptr<base::ReadCloser> src;
  std::unique_ptr<base::ReadCloser> z;
  int64_t pos = 0;
};

std::unique_ptr<SourceAt> NewSourceAt(const base::Context& ctx, OpenFunc open, int64_t size);

// Decodes a packed blob into `w`, checking the result's length and SHA-256.
// Whatever was decoded before a failure has already been written. Errors of
// `w` and `packed` come back unchanged; a cancelled context wins over them.
base::Error Unpack(const base::Context& ctx, base::Writer& w, base::Reader& packed, std::string_view wantHash,
                   int64_t wantSize);

}  // namespace pack
