// Path rules: canonical relative paths, case-insensitive keys and the
// executable set.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/manifest/internal.h"
#include "pkg/manifest/manifest.h"

namespace manifest {

const base::Error ErrPath = base::NewError("manifest: недопустимый путь");

namespace {

constexpr size_t kMaxSegmentBytes = 120;

// A Windows device name: the part before the first dot, without trailing
// spaces, in upper case, is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM/LPT
// followed by one ASCII digit.
bool isReservedName(std::string_view seg) {
  size_t dot = seg.find('.');
  std::string_view stem = dot == std::string_view::npos ? seg : seg.substr(0, dot);
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Every device name is at most 7 ASCII letters in upper case, and a
  // character whose upper case is ASCII takes at most 2 bytes, so a longer
  // stem is never reserved.
  if (stem.size() < 3 || stem.size() > 14) return false;
  // Only two characters outside ASCII have an ASCII upper case, U+0131 and
  // U+017F (lead byte C4 or C5): a stem with any other non-ASCII character
  // is never a device name, and that settles most stems without a copy.
  // No device name starts with I or S, so the first character must be one
  // of the ASCII letters they start with.
  switch (stem[0] | 0x20) {
    case 'c':
    case 'p':
    case 'a':
    case 'n':
    case 'l':
      break;
    default:
      return false;
  }
  for (unsigned char c : stem) {
    if (c >= 0xC0 && c != 0xC4 && c != 0xC5) return false;
  }
  std::string up = base::ToUpper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// The problem with one segment (valid UTF-8), or an empty text.
std::string checkSegment(std::string_view seg) {
  if (seg.empty()) return "пустая часть пути";
  if (seg == "." || seg == "..") return "переход по каталогам";
  if (seg.size() > kMaxSegmentBytes) return base::Sprintf("часть пути длиннее %d байт", kMaxSegmentBytes);
  // The path is valid UTF-8, and every character these rules name is ASCII,
  // whose bytes never occur inside a longer character: the bytes suffice.
  for (unsigned char c : seg) {
    const char32_t r = c;
    if (r < 0x20 || r == 0x7F) return "управляющий символ";
    switch (r) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return base::Sprintf("запрещённый символ %q", r);
      default:
        break;
    }
  }
  if (seg.back() == '.' || seg.back() == ' ') return "точка или пробел в конце";
  if (isReservedName(seg)) return "зарезервированное имя Windows";
  return {};
}

}  // namespace

// The path rules of CleanPath, checked on the text as it is, with every
// backslash read as "/"; no copy is made unless the path fails.
base::Error checkPath(std::string_view path) {
  if (!base::ValidUTF8(path)) return base::Errorf("%w: не UTF-8", ErrPath);
  if (path.empty()) return base::Errorf("%w: пустой путь", ErrPath);
  if (path.size() > kMaxPathBytes) return base::Errorf("%w: длиннее %d байт", ErrPath, kMaxPathBytes);
  auto converted = [&] {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  };
  if (path[0] == '/' || path[0] == '\\') return base::Errorf("%w: абсолютный путь %q", ErrPath, converted());
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') end++;
    if (end == path.size()) end = std::string_view::npos;
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string msg = checkSegment(seg);
    if (!msg.empty()) return base::Errorf("%w: %q: %v", ErrPath, converted(), msg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

base::Error CleanPath(std::string_view path, std::string* out) {
  if (base::Error err = checkPath(path)) return err;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  *out = std::move(p);
  return {};
}

namespace {

// Bytes of ASCII that end a segment or break a rule of checkPath: control
// characters, the forbidden set and the backslash (which checkPath reads as
// "/" but a canonical path never holds).
constexpr auto kAsciiClass = [] {
  struct Table {
    uint8_t v[128] = {};
  } t;
  for (int c = 0; c < 0x20; c++) t.v[c] = 2;
  t.v[0x7F] = 2;
  for (unsigned char c : std::string_view("<>:\"|?*\\")) t.v[c] = 2;
  t.v['/'] = 1;
  return t;
}();

// Whether a segment free of control and forbidden characters passes the
// rest of checkSegment's rules ("." and ".." end in a dot).
bool plainSegment(std::string_view seg) {
  return !seg.empty() && seg.size() <= kMaxSegmentBytes && seg.back() != '.' && seg.back() != ' ' &&
         !isReservedName(seg);
}

// Folds the plain bytes at the start of in[0..16) (printable ASCII other
// than "/" and the forbidden set) into out, sixteen at a time; returns how
// many there were. out has room for sixteen bytes, of which only that many
// count.
inline size_t foldPlain16(const unsigned char* in, char* out) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  // Signed compares: bytes from 0x80 up read as negative, so they are "below
  // 0x20" too.
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  for (char c : {'/', '<', '>', ':', '"', '|', '?', '*', '\\'}) bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  const __m128i upper =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
  return mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
#else
  (void)in;
  (void)out;
  return 0;
#endif
}

}  // namespace

uint64_t& detail::foldedBytes() {
  thread_local uint64_t n = 0;
  return n;
}

bool foldPath(std::string_view path, std::string* key, size_t from, std::vector<Slash>* slashes) {
  const size_t n = path.size();
  detail::foldedBytes() += n;
  const auto* u = reinterpret_cast<const unsigned char*>(path.data());
  bool plain = n >= 1 && n <= kMaxPathBytes;
  // A character of one byte folds to one byte and one of two or more bytes
  // (or an invalid byte, which becomes U+FFFD) to at most three per byte.
  key->resize_and_overwrite(3 * n, [&](char* out, size_t) {
    char* o = out;
    size_t seg = 0;  // where the current segment starts
    for (size_t j = 0; j < n;) {
      const unsigned char b = u[j];
      // A run of plain ASCII sixteen bytes at a time (the output has room:
      // it is three times the input, and o - out is at most 3 * j).
      if (b < 0x80 && j + 16 <= n) {
        if (const size_t k = foldPlain16(u + j, o)) {
          j += k;
          o += k;
          continue;
        }
      }
      if (b < 0x80) {
        if (kAsciiClass.v[b] != 0) {
          if (b == '/') {
            plain = plain && plainSegment(path.substr(seg, j - seg));
            if (slashes && j >= from) slashes->push_back(Slash{static_cast<uint32_t>(j), static_cast<uint32_t>(o - out)});
            seg = j + 1;
          } else {
            plain = false;
          }
        }
        *o++ = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 32 : b);
        j++;
        continue;
      }
      // The same mapping as foldAt, Cyrillic first.
      if ((b == 0xD0 || b == 0xD1) && j + 1 < n && (u[j + 1] & 0xC0) == 0x80) {
        char32_t r = (static_cast<char32_t>(b & 0x1F) << 6) | (u[j + 1] & 0x3F);
        if (r < 0x0460) {
          if (r >= 0x0410 && r <= 0x042F)
            r += 0x20;
          else if (r <= 0x040F)
            r += 0x50;
          o = base::EncodeRune(o, r);
          j += 2;
          continue;
        }
      }
      size_t w = 1;
      const char32_t r = base::DecodeRune(path, j, &w);
      if (w == 1) plain = false;  // not valid UTF-8
      // (A few characters beyond ASCII have a lower case in it, such as U+212A.)
      o = base::EncodeRune(o, base::ToLowerRune(r));
      j += w;
    }
    plain = plain && plainSegment(path.substr(seg));
    return static_cast<size_t>(o - out);
  });
  return plain;
}

std::string Key(std::string_view path) {
  // foldPath sizes its text for the longest fold; the key returned (which
  // callers keep in their tables) is copied out at its own size.
  thread_local std::string buf;
  foldPath(path, &buf, 0, nullptr);
  std::string out = buf;
  if (buf.capacity() > (64 << 10)) std::string().swap(buf);  // a rare long text
  return out;
}

bool IsExecutable(std::string_view path) {
  static const std::unordered_set<std::string_view> kExecutable = {
      ".exe", ".dll", ".sys", ".com", ".scr", ".bat", ".cmd", ".ps1", ".vbs", ".vbe", ".js",  ".jse",
      ".wsf", ".wsh", ".msi", ".msp", ".lnk", ".pif", ".cpl", ".hta", ".jar", ".ocx", ".drv", ".reg",
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kExecutable.contains(base::ToLower(name.substr(dot)));
}

}  // namespace manifest
