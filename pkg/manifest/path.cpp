// Path rules: canonical relative paths, case-insensitive keys and the
// executable set.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/manifest/internal.h"
#include "pkg/manifest/manifest.h"

namespace manifest {

const base::Error ErrPath = base::NewError("manifest: недопустимый путь");

namespace {

constexpr size_t kMaxPathBytes = 200;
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

std::string Key(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    const char32_t r = foldAt(path, i);
    if (r < 0x80)
      out.push_back(static_cast<char>(r));
    else
      base::AppendRune(out, r);
  }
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
