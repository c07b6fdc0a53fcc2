/*
 * Decodes, checks and maps UTF-8 text. Trimming, case mapping and case-blind comparison step
 * through text with DecodeRune, which always moves them forward, even over malformed bytes.
 * ValidUTF8 and PlainRun need no code points: they skip ASCII in blocks and check longer
 * characters by their bytes. Case and print tests answer ASCII directly and ask ICU about the
 * rest.
 */
#include "pkg/base/unicode.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>

namespace base {

// Decodes the character at s[i]; i must be below s.size(). Anything malformed, cut short,
// overlong, a surrogate or past U+10FFFF gives kRuneError with width 1, so the caller tries again
// at the very next byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *width = 1;
    return b0;
  }
  size_t need;
  char32_t r, min;
  // Lead bytes C0 and C1 could only start overlong forms, and those from F5 on lie past U+10FFFF,
  // so they fall to the error branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    *width = 1;
    return kRuneError;
  }
  if (i + need >= s.size()) {
    *width = 1;
    return kRuneError;
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *width = 1;
      return kRuneError;
    }
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and becomes 3 * 64 + 0x29 =
    // U+00E9.
    r = (r << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this many bytes, so E0 80 80, which decodes to 0, is
  // refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *width = 1;
    return kRuneError;
  }
  *width = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, static_cast<size_t>(EncodeRune(buf, r) - buf));
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether a byte of w is zero. The word tests below may report a byte that
// is not there (a borrow into the next byte), never miss one: a word that
// fails goes to the exact byte loop.
inline bool hasZero(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
// Multiplying kOnes by c copies c into all eight bytes; the XOR then makes exactly the bytes equal
// to c zero.
inline bool hasByte(uint64_t w, unsigned char c) { return hasZero(w ^ (kOnes * c)); }

// Whether none of the 8 bytes at p stops a run: all ASCII, no control
// character and none of the stop set's ASCII characters.
template <RunStop stop>
inline bool plainWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  // This must come first: the borrow test below holds only for ASCII bytes.
  if (w & kHighs) return false;
  // A byte below 0x20: subtracting 0x20 from each (ASCII) byte borrows.
  if (((w - kOnes * 0x20) & ~w & kHighs) != 0) return false;
  if (hasByte(w, '"') || hasByte(w, '\\')) return false;
  if constexpr (stop == RunStop::JsonHtml) {
    if (hasByte(w, '<') || hasByte(w, '>') || hasByte(w, '&')) return false;
  }
  return true;
}

// The exact test for one ASCII byte, which settles what the word test only suspects. Its stop set
// must match those of plainWord and skipPlainAscii, or the result would depend on where a byte
// falls in a block.
template <RunStop stop>
inline bool plainAscii(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if constexpr (stop == RunStop::JsonHtml) {
    if (c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The width of the valid UTF-8 character of two or more bytes at s[i], or 0.
inline size_t multiByteWidth(const unsigned char* p, size_t left) {
  const unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // The second byte alone decides these cases: E0 9F BF would be U+07FF, which fits two bytes,
    // and ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The position of the first byte at or after i that is not plain ASCII for
// `stop`, or a little before it: sixteen or eight bytes are taken at a time.
template <RunStop stop>
inline size_t skipPlainAscii(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed, bytes from 0x80 on are below 0x20 too.
    __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (stop == RunStop::JsonHtml) {
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                               _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    const int m = _mm_movemask_epi8(stops);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first stop. It may be a
    // non-ASCII byte, which the caller then examines.
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  while (i + 8 <= n && plainWord<stop>(s.data() + i)) i += 8;
  return i;
}

// Counts the bytes from i that can be copied unchanged. Each round skips plain ASCII in blocks,
// then handles one byte or character exactly. The run ends before a stop character or malformed
// UTF-8, so it never splits a character.
template <RunStop stop>
size_t plainRun(std::string_view s, size_t i) {
  const size_t start = i;
  const size_t n = s.size();
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    i = skipPlainAscii<stop>(s, i);
    if (i >= n) break;
    const unsigned char c = u[i];
    if (c < 0x80) {
      if (!plainAscii<stop>(c)) break;
      // The block test stopped short of a plain byte, by a false report or because fewer than
      // eight bytes are left. Stepping over it guarantees progress.
      i++;
      continue;
    }
    // Characters of two bytes (Cyrillic, Greek, the accented Latin ones)
    // come in runs: taken in a loop of their own.
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || (u[i + 1] & 0xC0) != 0x80) break;
      i += 2;
      while (i + 1 < n && static_cast<unsigned char>(u[i] - 0xC2) <= 0xDF - 0xC2 && (u[i + 1] & 0xC0) == 0x80) i += 2;
      continue;
    }
    const size_t w = multiByteWidth(u + i, n - i);
    if (w == 0) break;
    if constexpr (stop == RunStop::JsonHtml) {
      // U+2028 and U+2029: E2 80 A8 and E2 80 A9.
      if (c == 0xE2 && u[i + 1] == 0x80 && (u[i + 2] == 0xA8 || u[i + 2] == 0xA9)) break;
    }
    i += w;
  }
  return i - start;
}

}  // namespace

// Picks the template instance once, so the inner loops don't test stop for every byte. The result
// is 0 when the byte at i already stops the run or i is at the end.
size_t PlainRun(std::string_view s, size_t i, RunStop stop) {
  return stop == RunStop::Json ? plainRun<RunStop::Json>(s, i) : plainRun<RunStop::JsonHtml>(s, i);
}

bool ValidUTF8(std::string_view s) {
  const size_t n = s.size();
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A high bit anywhere means a non-ASCII byte among the eight; the code below walks up to it
      // one byte at a time.
      if (w & kHighs) break;
      i += 8;
    }
    if (i >= n) break;
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t w = multiByteWidth(u + i, n - i);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

// ICU's simple mapping turns one code point into one, so no character expands into several; the
// same holds for ToUpperRune, which leaves ß as it is.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Letters, marks, numbers, punctuation and symbols print. Separators, controls, format
  // characters and unassigned code points don't, so U+00A0 is refused although the ASCII space
  // passes above.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range covers the fixed-width spaces; the zero-width space U+200B lies just outside it
      // and is not a space here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // One forward pass finds both ends: start is set at the first non-space and end moves past every
  // one. For "  a b " that gives 2 and 5, so inner spaces stay.
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = DecodeRune(s, i, &w);
    // A malformed byte counts as content, so trimming never removes it.
    if (!(IsSpaceRune(r) && !(r == kRuneError && w == 1))) {
      if (start == std::string_view::npos) start = i;
      end = i + w;
    }
    i += w;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

namespace {
// Applies f to each character. f must map ASCII to ASCII, since that result is stored as a single
// byte. A malformed byte reaches f as kRuneError, so the original byte is not kept, and the output
// may differ in length from s.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(f(b)));
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    AppendRune(out, f(r));
    i += w;
  }
  return out;
}

// Folding unites forms that lowercasing keeps apart: σ and final ς fold alike. It is one to one,
// so ß does not match "ss".
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}
}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

// Each text advances by its own character width, so equal texts may differ in byte length: the
// three-byte Kelvin sign U+212A matches k.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = DecodeRune(a, i, &wa), rb = DecodeRune(b, j, &wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    if (foldRune(ra) != foldRune(rb)) return false;
  }
  // Both must be used up, or a text would equal its own prefix.
  return i == a.size() && j == b.size();
}

}  // namespace base
