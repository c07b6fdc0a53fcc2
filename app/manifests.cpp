/*
 * Turns a parsed manifest into a compact read-only list, searches it page by page, and keeps a few
 * such lists by version id. makeFileList checks the entries and fills parallel arrays, which Path
 * and Page then index without further checks. Page searches the joined lower-case text, maps a hit
 * to its path through the start offsets, and has Path rebuild the spelling of the rows it returns.
 * The cache shares lists by pointer under one mutex; a caller reads generation() before loading
 * and hands it to put, so a list loaded across a clear is not stored.
 */
#include "app/manifests.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"

namespace app {

namespace {

// Appends the lower-case form of s; calls changed(offset in out, lower-case
// length, original character) for every character that lowering changed,
// once its lower case is in out.
template <class F>
void appendLower(std::string& out, std::string_view s, F&& changed) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c + 32));
        changed(out.size() - 1, 1, static_cast<char32_t>(c));
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    // The index must move on even when the width is zero, or the loop would not end.
    if (width == 0) width = 1;
    char32_t l = base::ToLowerRune(r);
    // An invalid byte decodes as U+FFFD with width 1: it is kept as it is.
    if (l == r || (r == 0xFFFD && width == 1)) {
      // The source bytes are copied rather than re-encoded, so an invalid byte comes back
      // unchanged from Path.
      out.append(s.substr(i, width));
    } else {
      size_t at = out.size();
      base::AppendRune(out, l);
      // Runs after the append because the callback in makeFileList decodes the character at this
      // offset.
      changed(at, out.size() - at, r);
    }
    i += width;
  }
}

}  // namespace

std::string normalizeFilter(std::string_view filter) {
  std::string f(base::TrimSpace(filter));
  std::replace(f.begin(), f.end(), '\\', '/');
  std::string out;
  out.reserve(f.size());
  // Must be the same lowering as for the stored paths, since Page compares bytes: "Bin\Game"
  // becomes "bin/game".
  appendLower(out, f, [](size_t, size_t, char32_t) {});
  return out;
}

// Works on its own manifest value, so sorting does not reorder the caller's; *out is set only on
// success.
base::Error makeFileList(manifest::Manifest m, std::shared_ptr<const fileList>* out) {
  std::sort(m.Files.begin(), m.Files.end(),
            [](const manifest::Entry& a, const manifest::Entry& b) { return a.Path < b.Path; });
  auto l = std::make_shared<fileList>();
  size_t n = m.Files.size(), bytes = 0;
  for (const auto& e : m.Files) bytes += e.Path.size() + 1;
  l->lower_.reserve(bytes);
  l->start_.reserve(n + 1);
  l->size_.reserve(n);
  l->flags_.reserve(n);
  l->changedAt_.reserve(n + 1);
  for (const auto& e : m.Files) {
    if (e.Path.find('\n') != std::string::npos)
      return base::Errorf("%w: перевод строки в пути %q", manifest::ErrManifest, e.Path);
    // The limit is 32767 bytes, so that offsets within a path fit changed_'s 16 bits even if
    // lowering lengthens the text: U+023A takes two bytes, its lower case U+2C65 three.
    if (e.Path.size() > 0xFFFF / 2)
      return base::Errorf("%w: слишком длинный путь %q", manifest::ErrManifest, e.Path.substr(0, 64));
    if (e.Size < 0) return base::Errorf("%w: отрицательный размер файла %q", manifest::ErrManifest, e.Path);
    // Subtracting keeps the test itself from overflowing; it needs the check above, which rules
    // out negative sizes.
    if (e.Size > INT64_MAX - l->allBytes_)
      return base::Errorf("%w: общий размер файлов больше %d байт", manifest::ErrManifest, INT64_MAX);
    // Tested before appending, with the same allowance of twice the length, because offsets into
    // lower_ are stored in 32 bits.
    if (l->lower_.size() + e.Path.size() * 2 + 1 > UINT32_MAX)
      return base::Errorf("%w: слишком длинный список файлов", manifest::ErrManifest);
    const size_t from = l->lower_.size();
    uint8_t flags = static_cast<uint8_t>((e.Exec ? 1 : 0) | (e.Keep ? 2 : 0));
    l->start_.push_back(static_cast<uint32_t>(from));
    l->changedAt_.push_back(static_cast<uint32_t>(l->changed_.size()));
    appendLower(l->lower_, e.Path, [&](size_t at, size_t, char32_t orig) {
      l->changed_.push_back(static_cast<uint16_t>(at - from));
      size_t w = 1;
      // Path restores a character by upper-casing it, which is tried here in advance. The Kelvin
      // sign U+212A lowers to "k", whose upper case is a plain "K", so the original has to be
      // stored.
      if (base::ToUpperRune(base::DecodeRune(l->lower_, at, &w)) != orig) {
        l->odd_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(orig)});
        flags |= 4;
      }
    });
    l->lower_.push_back('\n');
    l->size_.push_back(e.Size);
    l->flags_.push_back(flags);
    l->allBytes_ += e.Size;
    if (e.Exec) l->execs_++;
  }
  // The closing entries let Path and Page read index i + 1 for the last path too; an empty list
  // still has one entry in each.
  l->start_.push_back(static_cast<uint32_t>(l->lower_.size()));
  l->changedAt_.push_back(static_cast<uint32_t>(l->changed_.size()));
  l->lower_.shrink_to_fit();
  l->changed_.shrink_to_fit();
  l->odd_.shrink_to_fit();
  *out = std::move(l);
  return {};
}

std::string fileList::Path(size_t i) const {
  uint32_t from = start_[i], to = start_[i + 1] - 1;  // without the line break
  std::string p;
  p.reserve(to - from);
  uint32_t at = from;
  // Copies the unchanged run before each noted character, then the restored character. For "Bin/A"
  // the offsets are 0 and 4: "B", then "in/" and "A", and the tail after the loop is empty.
  for (uint32_t k = changedAt_[i]; k < changedAt_[i + 1]; k++) {
    uint32_t c = from + changed_[k];
    p.append(lower_, at, c - at);
    size_t w = 1;
    char32_t low = base::DecodeRune(lower_, c, &w);
    char32_t orig = base::ToUpperRune(low);
    if (flags_[i] & 4) {
      // Binary search works because makeFileList appends to odd_ in rising order of offset.
      auto it = std::lower_bound(odd_.begin(), odd_.end(), c, [](const odd& o, uint32_t v) { return o.at < v; });
      if (it != odd_.end() && it->at == c) orig = it->orig;
    }
    base::AppendRune(p, orig);
    // Skips the width of the lower-case form, which can differ from that of the character just
    // appended.
    at = c + static_cast<uint32_t>(w);
  }
  p.append(lower_, at, to - at);
  return p;
}

VersionFiles fileList::Page(std::string_view filter, bool execsOnly, int64_t offset, int64_t limit) const {
  VersionFiles r;
  r.AllFiles = static_cast<int64_t>(Count());
  r.AllBytes = allBytes_;
  r.Execs = execs_;
  if (offset < 0) offset = 0;
  if (limit < 1 || limit > kMaxFilesPage) limit = kMaxFilesPage;
  const std::string f = normalizeFilter(filter);
  auto take = [&](size_t i) {
    if (execsOnly && !(flags_[i] & 1)) return;
    // Total is still this match's zero-based number here, so offset 200 and limit 100 keep matches
    // 200 to 299. Later ones are only counted, which spares rebuilding their paths.
    if (r.Total >= offset && static_cast<int64_t>(r.Files.size()) < limit)
      r.Files.push_back(FileEntry{Path(i), size_[i], (flags_[i] & 1) != 0, (flags_[i] & 2) != 0});
    r.Total++;
  };
  if (f.empty()) {
    for (size_t i = 0; i < Count(); i++) take(i);
    return r;
  }
  // No path holds a line break, so no match does either.
  if (f.find('\n') != std::string::npos) return r;
  const char* base = lower_.data();
  const char* end = base + lower_.size();
  const char* p = base;
  while (p < end) {
    const void* hit = ::memmem(p, static_cast<size_t>(end - p), f.data(), f.size());
    if (!hit) break;
    // With start_ {0, 6, 14}, a hit at 6 or 9 has its upper bound at index 2, and so belongs to
    // path 1.
    auto off = static_cast<uint32_t>(static_cast<const char*>(hit) - base);
    // The path that holds the match: the last one beginning at or before it.
    size_t i = static_cast<size_t>(std::upper_bound(start_.begin(), start_.end(), off) - start_.begin()) - 1;
    take(i);
    // Going on at the next path counts a path once however often the filter occurs in it.
    p = base + start_[i + 1];
  }
  return r;
}

size_t fileList::MemoryBytes() const {
  return sizeof(*this) + lower_.capacity() + start_.capacity() * sizeof(uint32_t) +
         size_.capacity() * sizeof(int64_t) + flags_.capacity() + changedAt_.capacity() * sizeof(uint32_t) +
         changed_.capacity() * sizeof(uint16_t) + odd_.capacity() * sizeof(odd);
}

// The returned pointer keeps the list alive for its holder even after the cache lets it go.
std::shared_ptr<const fileList> manifestCache::get(int64_t versionID) {
  std::lock_guard l(mu);
  auto it = items.find(versionID);
  return it == items.end() ? nullptr : it->second;
}

void manifestCache::put(int64_t versionID, std::shared_ptr<const fileList> list, uint64_t generation) {
  std::lock_guard l(mu);
  if (generation != gen) return;
  auto it = items.find(versionID);
  if (it == items.end()) {
    order.push_back(versionID);
    items.emplace(versionID, std::move(list));
  } else {
    // The id keeps its place in order. The replaced list leaves through the parameter, so this
    // reference to it is released after the lock.
    it->second.swap(list);
  }
  while (order.size() > kKeep) {
    items.erase(order.front());
    order.erase(order.begin());
  }
}

void manifestCache::drop(int64_t versionID) {
  std::lock_guard l(mu);
  // Both containers hold the same ids; returning here also keeps erase from being given the end
  // iterator.
  if (items.erase(versionID) == 0) return;
  order.erase(std::find(order.begin(), order.end(), versionID));
}

void manifestCache::clear() {
  std::lock_guard l(mu);
  items.clear();
  order.clear();
  // Raised under the same lock as the emptying, so a put with an older number finds a mismatch and
  // stores nothing.
  gen++;
}

uint64_t manifestCache::generation() {
  std::lock_guard l(mu);
  return gen;
}

std::vector<int64_t> manifestCache::ids() {
  std::lock_guard l(mu);
  return order;
}

}  // namespace app
