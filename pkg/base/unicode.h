// UTF-8 and Unicode helpers with the simple (one-to-one) case mappings of the
// Unicode character database: no locale and no context rules, so that "İ"
// lowers to "i̇"'s base letter only where the database says so, and Cyrillic,
// Greek and Latin letters map the same on every machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one character at s[i]; sets *width to the bytes used (1 for an
// invalid byte, which yields kRuneError). s[i] must exist.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
// Writes the UTF-8 form of r at o (surrogates and values past U+10FFFF as
// U+FFFD; at most 4 bytes) and returns the position after it.
inline char* EncodeRune(char* o, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    *o++ = static_cast<char>(r);
    return o;
  }
  if (r < 0x800) {
    *o++ = static_cast<char>(0xC0 | (r >> 6));
  } else {
    if (r < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (r >> 12));
    } else {
      *o++ = static_cast<char>(0xF0 | (r >> 18));
      *o++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  }
  *o++ = static_cast<char>(0x80 | (r & 0x3F));
  return o;
}
// Appends the UTF-8 form of r, as EncodeRune writes it.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// What ends a plain run of text (see PlainRun).
enum class RunStop {
  Json,      // '"', '\\' and the ASCII control characters (JSON reading)
  JsonHtml,  // those, '<', '>', '&', U+2028 and U+2029 (JSON writing)
};
// The number of bytes from s[i] on that are complete, valid UTF-8 characters
// none of which ends the run for `stop`; what follows the run is the end of
// s, a stopping character or an invalid byte. Lets a reader or writer copy
// whole runs instead of going character by character.
size_t PlainRun(std::string_view s, size_t i, RunStop stop);

// Simple case mappings of one character.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintRune(char32_t r);

// Unicode white space (the White_Space property: the ASCII blanks, NEL,
// no-break, ideographic and the other typographic spaces, line and paragraph
// separators).
bool IsSpaceRune(char32_t r);
// The text without white space at both ends (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);

// The whole text mapped character by character; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple case folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
