/*
 * Turns bytes into base64 text and back, and refuses any text the encoder would not write. Both
 * directions pass bits through a 32-bit word, highest first. The encoder fills the spare bits of a
 * short tail with zeros, and the decoder's final check relies on that.
 */
#include "pkg/base/base64.h"

#include <algorithm>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Base64 form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (form == Base64::URL ? '-' : '+')) return 62;
  if (c == (form == Base64::URL ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view data, Base64 form) {
  const std::string_view alphabet = form == Base64::URL ? kURL : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return i < data.size() ? static_cast<uint32_t>(static_cast<unsigned char>(data[i])) : 0u; };
  for (size_t i = 0; i < data.size(); i += 3) {
    // Positions past the end read as 0, so "f" (0x66) gives 0x660000 and the sextets 25 and 32,
    // "Zg".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // 1, 2 or 3 bytes make 2, 3 or 4 characters.
    const size_t chars = std::min<size_t>(data.size() - i, 3) + 1;
    for (size_t k = 0; k < 4; k++) {
      if (k < chars)
        out.push_back(alphabet[(v >> (18 - 6 * k)) & 63]);
      else if (form == Base64::Standard)
        out.push_back('=');
    }
  }
  return out;
}

bool DecodeBase64(std::string_view text, Base64 form, std::string* out) {
  out->clear();
  if (form == Base64::Standard) {
    if (text.size() % 4 != 0) return false;
    // At most two "=", at the end; their number follows from the rest.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
    text.remove_suffix(pad);
    if (pad > 0 && text.size() % 4 != 4 - pad) return false;
  }
  if (text.size() % 4 == 1) return false;
  out->reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, form);
    if (v < 0) return false;
    // Older bits may shift out of the top: only the low bits not yet written matter, at most 6
    // between rounds.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero. In "Zh==" the "h" is 33, whose low four bits are 0001, so it
  // is refused.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace base
