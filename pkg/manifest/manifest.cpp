#include "pkg/manifest/manifest.h"

#include <algorithm>
#include <unordered_map>

#include "pkg/base/format.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/writer.h"

namespace manifest {

const base::Error ErrManifest = base::NewError("manifest: манифест не прошёл проверку");

namespace {

// The manifest nests four levels deep (manifest, list, entry, packed form);
// anything deeper is refused by the reader before it can recurse further.
constexpr int kMaxDepth = 8;

bool samePacked(const std::optional<Packed>& a, const std::optional<Packed>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Codec == b->Codec && a->Size == b->Size && a->SHA256 == b->SHA256);
}

}  // namespace

Blob Entry::Blob() const {
  if (Packed) return manifest::Blob{Packed->SHA256, Packed->Size};
  return manifest::Blob{SHA256, Size};
}

base::Error Parse(std::string_view data, Manifest* out) {
  Manifest m;
  jsonx::ReadOptions o;
  o.strict = true;
  o.maxDepth = kMaxDepth;
  if (base::Error err = jsonx::Decode(data, m, o)) {
    if (base::Is(err, jsonx::ErrTrailingData)) return base::Errorf("%w: лишние данные после манифеста", ErrManifest);
    return base::Errorf("%w: %v", ErrManifest, err);
  }
  *out = std::move(m);
  return {};
}

base::Error Manifest::Validate(const Limits& limits) const {
  if (Version != 1 && Version != 2)
    return base::Errorf("%w: версия формата %d, поддерживаются %d и %d", ErrManifest, Version, 1, 2);
  if (Files.empty()) return base::Errorf("%w: нет файлов", ErrManifest);
  const size_t n = Files.size();
  if (limits.MaxFiles > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(limits.MaxFiles))
    return base::Errorf("%w: файлов %d, допустимо %d", ErrManifest, n, limits.MaxFiles);

  // Sizes by hash (raw and packed hashes share the table), packed form by raw
  // hash, and entry index by path key. The keys point into this manifest's
  // own strings and into `keys`, which is never resized during the pass.
  std::unordered_map<std::string_view, int64_t> sizes;
  sizes.reserve(2 * n);
  std::unordered_map<std::string_view, const std::optional<Packed>*> packedOf;
  packedOf.reserve(n);
  std::unordered_map<std::string_view, size_t> byKey;
  byKey.reserve(n);
  std::vector<std::string> keys(n);

  auto recordSize = [&](const std::string& hash, int64_t size) -> base::Error {
    auto [it, added] = sizes.try_emplace(hash, size);
    if (!added && it->second != size)
      return base::Errorf("%w: у хеша %s два разных размера", ErrManifest, hash);
    return {};
  };

  int64_t packedCount = 0;
  int64_t total = 0;
  std::string clean;
  for (size_t i = 0; i < n; i++) {
    const Entry& e = Files[i];
    if (base::Error err = CleanPath(e.Path, &clean)) return base::Errorf("%w: %v", ErrManifest, err);
    if (clean != e.Path) return base::Errorf("%w: путь %q не в каноническом виде", ErrManifest, e.Path);
    if (!cas::ValidHash(e.SHA256)) return base::Errorf("%w: %q: неверный хеш", ErrManifest, e.Path);
    if (e.Size < 0 || (limits.MaxFileSize > 0 && e.Size > limits.MaxFileSize))
      return base::Errorf("%w: %q: недопустимый размер %d", ErrManifest, e.Path, e.Size);
    if (base::Error err = recordSize(e.SHA256, e.Size)) return err;
    if (e.Packed) {
      const Packed& z = *e.Packed;
      if (Version != 2)
        return base::Errorf("%w: %q: сжатый файл в манифесте формата %d", ErrManifest, e.Path, Version);
      if (z.Codec != "zstd")
        return base::Errorf("%w: %q: неизвестный способ сжатия %q", ErrManifest, e.Path, z.Codec);
      if (!cas::ValidHash(z.SHA256))
        return base::Errorf("%w: %q: неверный хеш сжатого файла", ErrManifest, e.Path);
      if (z.Size < 1 || z.Size >= e.Size)
        return base::Errorf("%w: %q: сжатый файл должен быть меньше исходного", ErrManifest, e.Path);
      if (base::Error err = recordSize(z.SHA256, z.Size)) return err;
      packedCount++;
    }
    auto [pit, padded] = packedOf.try_emplace(e.SHA256, &e.Packed);
    if (!padded && !samePacked(*pit->second, e.Packed))
      return base::Errorf("%w: у одинаковых файлов %s разный сжатый вид", ErrManifest, e.SHA256);
    keys[i] = Key(e.Path);
    auto [kit, kadded] = byKey.try_emplace(keys[i], i);
    if (!kadded)
      return base::Errorf("%w: пути %q и %q совпадают без учёта регистра", ErrManifest, Files[kit->second].Path,
                          e.Path);
    // Each size is at most int64 max and the running sum stays below the
    // limit, or the limit is off; saturate instead of overflowing then.
    if (e.Size > INT64_MAX - total)
      total = INT64_MAX;
    else
      total += e.Size;
    if (limits.MaxTotalSize > 0 && total > limits.MaxTotalSize)
      return base::Errorf("%w: общий размер больше %d байт", ErrManifest, limits.MaxTotalSize);
  }
  if (Version == 2 && packedCount == 0)
    return base::Errorf("%w: манифест без сжатых файлов пишется в формате %d", ErrManifest, 1);

  // No entry may lie inside another entry, which would be a file and a
  // folder at once.
  for (size_t i = 0; i < n; i++) {
    std::string_view key = keys[i];
    for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      auto it = byKey.find(key.substr(0, slash));
      if (it != byKey.end())
        return base::Errorf("%w: %q — файл, но внутри него лежит %q", ErrManifest, Files[it->second].Path,
                            Files[i].Path);
    }
  }
  return {};
}

base::Error Manifest::Canonical(std::string* out) const {
  std::vector<const Entry*> order;
  order.reserve(Files.size());
  size_t approx = 32;
  for (const Entry& e : Files) {
    order.push_back(&e);
    approx += e.Path.size() + e.SHA256.size() + 48 + (e.Packed ? e.Packed->SHA256.size() + 40 : 0);
  }
  // std::string compares with char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->Path < b->Path; });

  std::string s;
  s.reserve(approx);
  s += "{\"v\":";
  s += std::to_string(Version);
  s += ",\"files\":[";
  bool first = true;
  for (const Entry* e : order) {
    if (!first) s += ',';
    first = false;
    s += "{\"p\":";
    jsonx::AppendString(s, e->Path);
    s += ",\"s\":";
    s += std::to_string(e->Size);
    s += ",\"h\":";
    jsonx::AppendString(s, e->SHA256);
    if (e->Exec) s += ",\"x\":true";
    if (e->Keep) s += ",\"k\":true";
    if (e->Packed) {
      s += ",\"z\":{\"c\":";
      jsonx::AppendString(s, e->Packed->Codec);
      s += ",\"s\":";
      s += std::to_string(e->Packed->Size);
      s += ",\"h\":";
      jsonx::AppendString(s, e->Packed->SHA256);
      s += '}';
    }
    s += '}';
  }
  s += "]}";
  *out = std::move(s);
  return {};
}

base::Error Manifest::ID(std::string* out) const {
  std::string bytes;
  if (base::Error err = Canonical(&bytes)) return err;
  *out = cas::HashBytes(bytes);
  return {};
}

std::vector<Blob> Manifest::Blobs() const {
  std::unordered_map<std::string_view, int64_t> merged;
  merged.reserve(Files.size());
  for (const Entry& e : Files) {
    const bool packed = e.Packed.has_value();
    std::string_view hash = packed ? std::string_view(e.Packed->SHA256) : std::string_view(e.SHA256);
    merged.insert_or_assign(hash, packed ? e.Packed->Size : e.Size);
  }
  std::vector<Blob> out;
  out.reserve(merged.size());
  for (const auto& [h, size] : merged) out.push_back(Blob{std::string(h), size});
  std::sort(out.begin(), out.end(), [](const Blob& a, const Blob& b) { return a.SHA256 < b.SHA256; });
  return out;
}

int64_t Manifest::TotalSize() const {
  // Saturates instead of overflowing on a manifest that was never validated.
  int64_t sum = 0;
  for (const Entry& e : Files) {
    if (__builtin_add_overflow(sum, e.Size, &sum)) sum = e.Size < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}

int64_t Manifest::Format() const {
  for (const Entry& e : Files) {
    if (e.Packed) return 2;
  }
  return 1;
}

bool Manifest::Find(std::string_view path, Entry* out) const {
  std::string want(path);
  for (char& c : want) {
    if (c == '\\') c = '/';
  }
  want = Key(want);
  for (const Entry& e : Files) {
    if (Key(e.Path) == want) {
      *out = e;
      return true;
    }
  }
  *out = Entry{};
  return false;
}

}  // namespace manifest
