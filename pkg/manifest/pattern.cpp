#include "pkg/manifest/pattern.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/manifest/internal.h"

namespace manifest {

const base::Error ErrPattern = base::NewError("manifest: недопустимый шаблон пути");

uint64_t& detail::matchSteps() {
  thread_local uint64_t steps = 0;
  return steps;
}

namespace {

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    out.push_back(base::DecodeRune(s, i, &w));
    i += w;
  }
  return out;
}

std::vector<std::u32string> splitRunes(std::string_view s) {
  std::vector<std::u32string> out;
  for (;;) {
    size_t slash = s.find('/');
    out.push_back(toRunes(s.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// One pattern segment against one path segment, without recursion: a "*"
// remembers where it stood, and a later mismatch gives it one more character.
bool matchSegment(const std::u32string& pat, const std::u32string& name) {
  size_t p = 0, s = 0;
  size_t starP = std::u32string::npos, starS = 0;
  while (s < name.size()) {
    if (p < pat.size() && pat[p] == U'*') {
      starP = p++;
      starS = s;
    } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[s])) {
      p++;
      s++;
    } else if (starP != std::u32string::npos) {
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') p++;
  return p == pat.size();
}

bool isDoubleStar(const std::u32string& seg) { return seg.size() == 2 && seg[0] == U'*' && seg[1] == U'*'; }

// A pattern against a path's segments, as a pass over the pattern that keeps
// the set of path positions reachable so far (bit s: segments 0..s-1 used up).
// A "**" inside the pattern opens every position from the lowest reachable
// one on; any other segment moves each reachable position whose segment it
// matches one step on. Each pattern segment looks at each path position at
// most once, however many "**" the pattern holds.
class positionSet {
 public:
  explicit positionSet(size_t positions) : bits_((positions + 63) / 64, 0) {}
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }
  void set(size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }
  bool has(size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  // The lowest member, or npos when empty.
  size_t lowest() const {
    for (size_t w = 0; w < bits_.size(); w++)
      if (bits_[w]) return w * 64 + static_cast<size_t>(__builtin_ctzll(bits_[w]));
    return npos;
  }
  // Every position from `from` to `last`.
  void fillFrom(size_t from, size_t last) {
    for (size_t i = from; i <= last; i++) set(i);
  }
  // Calls f(i) for each member in increasing order.
  template <class F>
  void each(F&& f) const {
    for (size_t w = 0; w < bits_.size(); w++) {
      for (uint64_t b = bits_[w]; b; b &= b - 1) f(w * 64 + static_cast<size_t>(__builtin_ctzll(b)));
    }
  }
  void swap(positionSet& o) { bits_.swap(o.bits_); }
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::vector<uint64_t> bits_;
};

// The first `len` segments of a pattern against a path. `cur` and `next`
// are scratch sets of path.size() + 1 positions.
bool matchPath(const std::vector<std::u32string>& pat, size_t len, const std::vector<std::u32string>& path,
               positionSet& cur, positionSet& next) {
  const size_t n = path.size();
  cur.clear();
  cur.set(0);
  for (size_t pi = 0; pi < len; pi++) {
    const size_t lo = cur.lowest();
    if (lo == positionSet::npos) return false;
    if (isDoubleStar(pat[pi])) {
      if (pi + 1 == len) return lo < n;  // at the end: one or more segments
      detail::matchSteps() += n + 1 - lo;
      cur.fillFrom(lo, n);  // none, or any number more
      continue;
    }
    next.clear();
    cur.each([&](size_t si) {
      detail::matchSteps()++;
      if (si < n && matchSegment(pat[pi], path[si])) next.set(si + 1);
    });
    cur.swap(next);
  }
  return cur.has(n);
}

}  // namespace

base::Error CleanPattern(std::string_view pattern, std::string* out) {
  if (!base::ValidUTF8(pattern)) return base::Errorf("%w: не UTF-8", ErrPattern);
  std::string conv(pattern);
  for (char& c : conv) {
    if (c == '\\') c = '/';
  }
  std::string p(base::TrimSpace(conv));
  if (!p.empty() && p.back() == '/') p += "**";
  if (p.empty()) return base::Errorf("%w: пустой шаблон", ErrPattern);
  if (p.size() > kMaxPatternBytes) return base::Errorf("%w: длиннее %d байт", ErrPattern, kMaxPatternBytes);
  if (p[0] == '/')
    return base::Errorf("%w: %q: шаблон пишется от корня сборки, без косой черты в начале", ErrPattern, p);
  std::string_view rest = p;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return base::Errorf("%w: %q: пустая часть пути", ErrPattern, p);
    if (seg == "." || seg == "..") return base::Errorf("%w: %q: переход по каталогам", ErrPattern, p);
    if (seg != "**" && seg.find("**") != std::string_view::npos)
      return base::Errorf("%w: %q: «**» занимает часть пути целиком", ErrPattern, p);
    for (size_t i = 0; i < seg.size();) {
      size_t w = 1;
      char32_t r = base::DecodeRune(seg, i, &w);
      i += w;
      if (r < 0x20 || r == 0x7F) return base::Errorf("%w: %q: управляющий символ", ErrPattern, p);
      if (r == '<' || r == '>' || r == ':' || r == '"' || r == '|')
        return base::Errorf("%w: %q: запрещённый символ %q", ErrPattern, p, r);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  *out = std::move(p);
  return {};
}

base::Error CleanPatterns(const std::vector<std::string>& patterns, std::vector<std::string>* out) {
  if (patterns.size() > kMaxPatterns)
    return base::Errorf("%w: шаблонов %d, допустимо %d", ErrPattern, patterns.size(), kMaxPatterns);
  std::vector<std::string> clean;
  std::unordered_set<std::string> seen;
  for (const std::string& text : patterns) {
    std::string c;
    if (base::Error err = CleanPattern(text, &c)) return err;
    if (!seen.insert(base::ToLower(c)).second) continue;
    clean.push_back(std::move(c));
  }
  *out = std::move(clean);
  return {};
}

base::Error NewMatcher(const std::vector<std::string>& patterns, Matcher* out) {
  std::vector<std::string> clean;
  if (base::Error err = CleanPatterns(patterns, &clean)) return err;
  Matcher m;
  m.patterns.reserve(clean.size());
  for (const std::string& c : clean) {
    Matcher::pattern p;
    p.segs = splitRunes(base::ToLower(c));
    p.base = p.segs.size() == 1;
    m.patterns.push_back(std::move(p));
  }
  *out = std::move(m);
  return {};
}

bool Matcher::Match(std::string_view path) const {
  if (patterns.empty()) return false;
  std::vector<std::u32string> segs = splitRunes(base::ToLower(path));
  positionSet cur(segs.size() + 1), next(segs.size() + 1);
  for (const pattern& p : patterns) {
    if (p.base) {
      if (matchSegment(p.segs[0], segs.back())) return true;
      continue;
    }
    if (matchPath(p.segs, p.segs.size(), segs, cur, next)) return true;
  }
  return false;
}

bool Matcher::MatchesAllBelow(std::string_view folder) const {
  if (patterns.empty() || folder.empty()) return false;
  std::vector<std::u32string> segs = splitRunes(base::ToLower(folder));
  positionSet cur(segs.size() + 1), next(segs.size() + 1);
  for (const pattern& p : patterns) {
    // A trailing "**" takes one or more segments, whatever they are: every
    // path below a folder its segments before it match is matched.
    if (p.base || !isDoubleStar(p.segs.back())) continue;
    if (matchPath(p.segs, p.segs.size() - 1, segs, cur, next)) return true;
  }
  return false;
}

bool Match(const Matcher* m, std::string_view path) { return m != nullptr && m->Match(path); }

Entry NewEntry(std::string path, int64_t size, std::string sha256, const Matcher* keep) {
  Entry e;
  e.Exec = IsExecutable(path);
  e.Keep = Match(keep, path);
  e.Path = std::move(path);
  e.Size = size;
  e.SHA256 = std::move(sha256);
  return e;
}

base::Error Manifest::CheckFlags(const Matcher* keep) const {
  for (const Entry& e : Files) {
    if (e.Exec != IsExecutable(e.Path))
      return base::Errorf("%w: %q: пометка исполняемого файла расставлена неверно", ErrManifest, e.Path);
    if (e.Keep != Match(keep, e.Path))
      return base::Errorf("%w: %q: пометка пользовательского файла расставлена неверно", ErrManifest, e.Path);
  }
  return {};
}

std::vector<Entry> Manifest::Execs() const {
  std::vector<Entry> out;
  for (const Entry& e : Files) {
    if (e.Exec) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace manifest
