// Path rules: canonical relative paths, case-insensitive keys and the
// executable set.
#include <string>
#include <string_view>
#include <unordered_set>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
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
  std::string up = base::ToUpper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// The problem with one segment, or an empty text.
std::string checkSegment(std::string_view seg) {
  if (seg.empty()) return "пустая часть пути";
  if (seg == "." || seg == "..") return "переход по каталогам";
  if (seg.size() > kMaxSegmentBytes) return base::Sprintf("часть пути длиннее %d байт", kMaxSegmentBytes);
  for (size_t i = 0; i < seg.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(seg, i, &w);
    i += w;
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

base::Error CleanPath(std::string_view path, std::string* out) {
  if (!base::ValidUTF8(path)) return base::Errorf("%w: не UTF-8", ErrPath);
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty()) return base::Errorf("%w: пустой путь", ErrPath);
  if (p.size() > kMaxPathBytes) return base::Errorf("%w: длиннее %d байт", ErrPath, kMaxPathBytes);
  if (p[0] == '/') return base::Errorf("%w: абсолютный путь %q", ErrPath, p);
  std::string_view rest = p;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    std::string msg = checkSegment(seg);
    if (!msg.empty()) return base::Errorf("%w: %q: %v", ErrPath, p, msg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  *out = std::move(p);
  return {};
}

std::string Key(std::string_view path) { return base::ToLower(path); }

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
