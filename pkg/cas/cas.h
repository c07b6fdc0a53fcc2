// Content hashing and blob identity.
//
// Every stored object (the raw content of an unpacked file, the packed bytes
// of a packed one) is named by the SHA-256 of its bytes as 64 lower-case
// hexadecimal characters, and a blob store keeps it at "ab/cd/<hash>" below
// its folder, where "ab" and "cd" are the first four characters of the hash.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/strings.h"

namespace cas {

// The text is not a valid blob name. Returned bare.
extern const base::Error ErrInvalidHash;

// Hashing reads in steps of this size, so a cancellation takes effect within one read.
inline constexpr size_t kHashBufferSize = 1 << 20;

// A valid hash: exactly 64 characters, each "0"-"9" or "a"-"f".
inline bool ValidHash(std::string_view s) { return base::IsHexDigest(s); }

// "ab/cd/abcd...": the blob's place below a store folder, or ErrInvalidHash.
base::Error RelPath(std::string_view hash, std::string* out);

// Hashes `r` to its end. On success *hash is the lower-case hexadecimal digest;
// on failure it is empty and the error is the context's or the reader's own.
// *n is the number of bytes read either way. The context is asked before every read.
base::Error HashReader(const base::Context& ctx, base::Reader& r, std::string* hash, int64_t* n);

// HashReader over a file's content. An open failure is returned unchanged
// (a PathError with the OS code), with an empty hash and 0.
base::Error HashFile(const base::Context& ctx, const std::string& path, std::string* hash,
                     int64_t* n);

// A SHA-256 state that is also a Writer.
class Sha256 : public base::Writer {
 public:
  Sha256();
  ~Sha256() override;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  base::Error Write(const char* data, size_t len) override;
  void Update(std::string_view data);
  // The lower-case hexadecimal digest of everything written so far; the
  // state may not be written to afterwards.
  std::string HexSum();

 private:
  EVP_MD_CTX* md_;
};

// The SHA-256 of a text, in lower-case hexadecimal.
std::string HashBytes(std::string_view data);

// Asks a context for its error before every read of the source and returns it
// with nothing read when there is one.
class ctxReader : public base::Reader {
 public:
  ctxReader(const base::Context& ctx, base::Reader& src) : ctx_(ctx), src_(src) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    if (base::Error e = ctx_.Err()) {
      *n = 0;
      return e;
    }
    return src_.Read(buf, len, n);
  }

 private:
  const base::Context& ctx_;
  base::Reader& src_;
};

}  // namespace cas
