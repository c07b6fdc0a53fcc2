/*
 * Works on plain bytes and returns new strings, leaving its inputs untouched. Hex and
 * PercentEncode share AppendHexByte for their digits, while SplitList and CleanPath both walk the
 * text by finding the next separator and stepping past it.
 */
#include "pkg/base/strings.h"

#include <cstdint>
#include <cstring>

namespace base {

namespace {

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

void AppendHexByte(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) AppendHexByte(out, b);
  return out;
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  // Eight bytes at a time: with the top bit of each byte set first, no byte
  // borrows from the next when the bounds are subtracted, and the top bit of
  // each difference tells whether the byte reached that bound.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t bad = 0;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w | kHighs;
    const uint64_t digit = (x - kOnes * '0') & ~(x - kOnes * ('9' + 1));
    const uint64_t letter = (x - kOnes * 'a') & ~(x - kOnes * ('f' + 1));
    // For 'g' (0x67) x is 0xe7: subtracting either 'a' or 'f' + 1 leaves the top bit set, so it is
    // no letter. Or-ing in w rejects bytes from 0x80 up, which x alone could not tell from ASCII:
    // 0xb0 would pass as '0'.
    bad |= (w | ~(digit | letter)) & kHighs;
  }
  return bad == 0;
}

std::string PercentEncode(std::string_view s, std::string_view keep, Blank blank) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Tested before the blank rule, so a blank listed in keep stays a blank even with Blank::Plus.
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank == Blank::Plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      AppendHexByte(out, c, true);
    }
  }
  return out;
}

std::vector<std::string> SplitList(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of(seps, i);
    // The last item ends at the end of the text. With empty seps nothing is ever found, so a
    // non-empty text comes back whole.
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A kept ".." must not be taken back by the next one: "a/../../b" drops "a", keeps the
      // second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  if (parts.empty()) return std::string(1, rooted ? '/' : '.');
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (rooted || k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

}  // namespace base
