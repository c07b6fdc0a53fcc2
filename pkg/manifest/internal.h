// Helpers shared by the manifest's own source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/siphash.h"
#include "pkg/base/unicode.h"

namespace manifest {

struct Manifest;
struct Limits;
struct Blob;

namespace detail {
// Position pairs worked out by path matching on this thread so far; lets a
// test bound the work a pattern list costs.
uint64_t& matchSteps();
// Table slots looked at by Validate and Blobs on this thread so far, and the
// times they started again under a new key; let a test bound their work.
uint64_t& tableProbes();
uint64_t& tableRekeys();
// Path bytes folded by foldPath on this thread so far; lets a test bound the
// work a path costs before it is refused.
uint64_t& foldedBytes();
// Validate and Blobs with the tables' first key given (ctx may be null).
base::Error validate(const Manifest& m, const Limits& limits, const base::Context* ctx, const base::HashKey& key);
std::vector<Blob> blobs(const Manifest& m, const base::HashKey& key);
}  // namespace detail

// The longest path CleanPath accepts, in bytes.
inline constexpr size_t kMaxPathBytes = 200;

// The rules of CleanPath on the path as written (backslashes read as "/"),
// without making the clean copy.
base::Error checkPath(std::string_view path);

// A "/" of a path: its byte in the path and in the path's key.
struct Slash {
  uint32_t at;
  uint32_t keyAt;
};

// Writes Key(path) into *key in one pass over the path, and tells whether the
// path plainly passes checkPath and holds no backslash; false leaves the
// answer to checkPath. With `slashes`, each "/" at byte `from` of the path or
// later is added to it.
bool foldPath(std::string_view path, std::string* key, size_t from, std::vector<Slash>* slashes);

// The lower case of the character at s[i] (simple Unicode mapping, the one
// Key applies), advancing i past it; invalid bytes read as U+FFFD.
inline char32_t foldAt(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0;
  }
  // Cyrillic (U+0400 to U+04FF, lead bytes D0 and D1) is the common case of
  // this community's game clients: U+0400-U+040F lower to U+0450-U+045F and
  // U+0410-U+042F to U+0430-U+044F; the rest of D0/D1 goes to the tables.
  if ((b0 == 0xD0 || b0 == 0xD1) && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) == 0x80) {
      const char32_t r = (static_cast<char32_t>(b0 & 0x1F) << 6) | (b1 & 0x3F);
      if (r >= 0x0430 && r <= 0x045F) {
        i += 2;
        return r;
      }
      if (r >= 0x0410 && r <= 0x042F) {
        i += 2;
        return r + 0x20;
      }
      if (r <= 0x040F) {
        i += 2;
        return r + 0x50;
      }
    }
  }
  size_t w = 1;
  const char32_t r = base::DecodeRune(s, i, &w);
  i += w;
  return base::ToLowerRune(r);
}

}  // namespace manifest
