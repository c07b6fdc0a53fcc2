#include "pkg/manifest/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/jsonx/writer.h"
#include "pkg/manifest/internal.h"

namespace manifest {

const base::Error ErrManifest = base::NewError("manifest: манифест не прошёл проверку");

uint64_t& detail::tableProbes() {
  thread_local uint64_t n = 0;
  return n;
}

uint64_t& detail::tableRekeys() {
  thread_local uint64_t n = 0;
  return n;
}

namespace {

// The manifest nests four levels deep (manifest, list, entry, packed form);
// anything deeper is refused by the reader before it can recurse further.
constexpr int kMaxDepth = 8;

// A fixed-size open-addressing set of item numbers (32-bit), sized once for
// the number of items so that it never rehashes. The caller supplies each
// key's hash and an equality test against a stored item.
//
// Keys come from outside, so they are hashed under a secret key (textHash),
// and the table also watches its own work: linear probing at half load looks
// at fewer than three slots per operation on average, so a table that has
// looked at more than kProbesPerOp per operation so far (plus some slack for
// small tables) holds keys that gather in a few clusters. It then gives up
// (kOver, or kFindOver from find) and the caller starts again under a fresh
// key, which makes the work linear whatever the keys are.
class FlatIndex {
 public:
  static constexpr uint32_t kOver = UINT32_MAX;
  static constexpr int64_t kFindOver = -2;
  static constexpr uint64_t kProbesPerOp = 8;
  static constexpr uint64_t kProbeSlack = 1024;

  // `bounded` false: no budget (the last attempt).
  FlatIndex(size_t items, bool bounded) : bounded_(bounded) {
    size_t cap = 16;
    while (cap < 2 * items) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  ~FlatIndex() { detail::tableProbes() += probes_; }
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  // The item already stored under an equal key, or `item` after adding it;
  // `added` tells which. kOver once the table went over its budget.
  template <class Eq>
  uint32_t insert(uint64_t h, uint32_t item, Eq&& eq, bool* added) {
    const auto tag = static_cast<uint32_t>(h >> 32);
    uint64_t probes = 0;
    uint32_t found = item;
    *added = true;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      probes++;
      Slot& s = slots_[i];
      if (s.item1 == 0) {
        s = Slot{item + 1, tag};
        break;
      }
      if (s.tag == tag && eq(s.item1 - 1)) {
        found = s.item1 - 1;
        *added = false;
        break;
      }
    }
    return spend(probes) ? found : kOver;
  }
  // Brings the first slot of a key's hash towards the cache ahead of its use.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  // The item stored under an equal key, or -1; kFindOver once the table went
  // over its budget.
  template <class Eq>
  int64_t find(uint64_t h, Eq&& eq) {
    const auto tag = static_cast<uint32_t>(h >> 32);
    uint64_t probes = 0;
    int64_t found = -1;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      probes++;
      const Slot& s = slots_[i];
      if (s.item1 == 0) break;
      if (s.tag == tag && eq(s.item1 - 1)) {
        found = s.item1 - 1;
        break;
      }
    }
    return spend(probes) ? found : kFindOver;
  }

 private:
  struct Slot {
    uint32_t item1 = 0;  // item number + 1; 0 for an empty slot
    uint32_t tag = 0;    // high bits of the key's hash
  };
  // Counts one operation's probes; false once the table is over its budget.
  // (One operation walks at most one cluster, so checking at its end still
  // bounds the work: a cluster is never longer than the items.)
  bool spend(uint64_t probes) {
    ops_++;
    probes_ += probes;
    return !bounded_ || probes_ <= kProbesPerOp * ops_ + kProbeSlack;
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  bool bounded_;
  uint64_t ops_ = 0;
  uint64_t probes_ = 0;
};

// Attempts under a budget before a last one without (under a fresh random
// key each, one going over its budget is already most unlikely).
constexpr int kBoundedAttempts = 4;

uint64_t textHash(const base::HashKey& key, std::string_view s) { return base::SipHash13(key, s); }

// Signals an attempt whose tables went over their budget.
const base::Error errOverBudget = base::NewError("manifest: таблица проверки переполнена");

// How often the long loops look at the context.
constexpr size_t kCheckEvery = 4096;


// Path keys are compared without building them, character by character of
// Key(path) (foldAt): for valid UTF-8, two paths have equal keys exactly when
// these sequences are equal. Tables hash the key's bytes (foldPath).
bool sameKey(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldAt(a, i) != foldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// The length of the longest common prefix of two texts, compared eight
// bytes at a time.
size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t m = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    static_assert(std::endian::native == std::endian::little);
    // The lowest differing bit lies in the first differing byte.
    if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
  }
  while (i < m && a[i] == b[i]) i++;
  return i;
}

bool samePacked(const std::optional<Packed>& a, const std::optional<Packed>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Codec == b->Codec && a->Size == b->Size && a->SHA256 == b->SHA256);
}

}  // namespace

Blob Entry::Blob() const {
  if (Packed) return manifest::Blob{Packed->SHA256, Packed->Size};
  return manifest::Blob{SHA256, Size};
}

namespace {

// A hand-written strict decoder over the depth-bounded reader: the same rules
// as the record codec (a member name matches exactly or else without regard
// to case, undeclared members are refused, null leaves a field as it is),
// without its per-member overhead, and with the entry list sized up front.

enum class Member { None, V, Files, P, S, H, X, K, Z, C };

struct MemberKey {
  const char* name;
  Member m;
};
constexpr MemberKey kManifestKeys[] = {{"v", Member::V}, {"files", Member::Files}};
constexpr MemberKey kEntryKeys[] = {{"p", Member::P}, {"s", Member::S}, {"h", Member::H},
                              {"x", Member::X}, {"k", Member::K}, {"z", Member::Z}};
constexpr MemberKey kPackedKeys[] = {{"c", Member::C}, {"s", Member::S}, {"h", Member::H}};

template <size_t N>
Member lookup(const MemberKey (&keys)[N], std::string_view name) {
  for (const MemberKey& k : keys) {
    if (name == k.name) return k.m;
  }
  for (const MemberKey& k : keys) {
    if (base::EqualFold(name, k.name)) return k.m;
  }
  return Member::None;
}

// The reader stores a text without escapes at its exact size in one step.
base::Error readString(jsonx::Reader& r, std::string& v, const char* field) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) return r.ReadNull();
  if (k != jsonx::Kind::String) return jsonx::detail::mismatch(r, k, field, "string");
  return r.ReadString(&v);
}

base::Error readInt(jsonx::Reader& r, int64_t& v, const char* field) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) return r.ReadNull();
  if (k != jsonx::Kind::Number) return jsonx::detail::mismatch(r, k, field, "int64");
  std::string_view num;
  if (base::Error e = r.ReadNumber(&num)) return e;
  return jsonx::detail::parseInt(num, field, "int64", INT64_MIN, INT64_MAX, &v);
}

base::Error readBool(jsonx::Reader& r, bool& v, const char* field) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) return r.ReadNull();
  if (k != jsonx::Kind::Bool) return jsonx::detail::mismatch(r, k, field, "bool");
  return r.ReadBool(&v);
}

// Reads an object's members, calling `member` for each declared one.
template <size_t N, class F>
base::Error readObject(jsonx::Reader& r, const MemberKey (&keys)[N], std::string& name, F&& member) {
  if (base::Error e = r.BeginObject()) return e;
  base::Error err;
  while (r.NextMember(&name, &err)) {
    Member m = lookup(keys, name);
    if (m == Member::None) return jsonx::detail::unknownMember(name);
    if (base::Error e = member(m)) return e;
  }
  return err;
}

base::Error readPacked(jsonx::Reader& r, std::optional<Packed>& z, std::string& name) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) {
    z.reset();
    return r.ReadNull();
  }
  if (k != jsonx::Kind::Object) return jsonx::detail::mismatch(r, k, "z", "object");
  if (!z) z.emplace();
  Packed& p = *z;
  return readObject(r, kPackedKeys, name, [&](Member m) -> base::Error {
    switch (m) {
      case Member::C:
        return readString(r, p.Codec, "c");
      case Member::S:
        return readInt(r, p.Size, "s");
      default:
        return readString(r, p.SHA256, "h");
    }
  });
}

base::Error readEntry(jsonx::Reader& r, Entry& e, std::string& name) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) return r.ReadNull();
  if (k != jsonx::Kind::Object) return jsonx::detail::mismatch(r, k, "files", "object");
  return readObject(r, kEntryKeys, name, [&](Member m) -> base::Error {
    switch (m) {
      case Member::P:
        return readString(r, e.Path, "p");
      case Member::S:
        return readInt(r, e.Size, "s");
      case Member::H:
        return readString(r, e.SHA256, "h");
      case Member::X:
        return readBool(r, e.Exec, "x");
      case Member::K:
        return readBool(r, e.Keep, "k");
      default:
        return readPacked(r, e.Packed, name);
    }
  });
}

base::Error readFiles(jsonx::Reader& r, std::vector<Entry>& files, size_t hint, std::string& name) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) {
    files.clear();
    return r.ReadNull();
  }
  if (k != jsonx::Kind::Array) return jsonx::detail::mismatch(r, k, "files", "array");
  if (base::Error e = r.BeginArray()) return e;
  files.clear();
  files.reserve(hint);
  base::Error err;
  while (r.NextItem(&err)) {
    files.emplace_back();
    if (base::Error e = readEntry(r, files.back(), name)) return e;
  }
  return err;
}

base::Error readManifest(jsonx::Reader& r, Manifest& m, size_t hint) {
  jsonx::Kind k = r.Peek();
  if (k == jsonx::Kind::Null) return r.ReadNull();
  if (k != jsonx::Kind::Object) return jsonx::detail::mismatch(r, k, "", "object");
  std::string name;
  return readObject(r, kManifestKeys, name, [&](Member mem) -> base::Error {
    if (mem == Member::V) return readInt(r, m.Version, "v");
    return readFiles(r, m.Files, hint, name);
  });
}

// An estimate of the entry count for sizing the list: every entry opens an
// object, and none is shorter than 80 bytes ({"p":"a","s":0,"h":"<64>"}), which
// bounds what untrusted text can make us reserve.
size_t entryHint(std::string_view data) {
  size_t braces = 0;
  for (const char* p = data.data(); (p = static_cast<const char*>(
                                         std::memchr(p, '{', static_cast<size_t>(data.data() + data.size() - p))));
       p++)
    braces++;
  return std::min(braces, data.size() / 80);
}

}  // namespace

base::Error Parse(std::string_view data, Manifest* out) {
  Manifest m;
  jsonx::Reader r(data, kMaxDepth);
  base::Error err = readManifest(r, m, entryHint(data));
  if (!err) err = r.Finish();
  if (err) {
    if (base::Is(err, jsonx::ErrTrailingData)) return base::Errorf("%w: лишние данные после манифеста", ErrManifest);
    return base::Errorf("%w: %v", ErrManifest, err);
  }
  *out = std::move(m);
  return {};
}

namespace {

// One attempt of Validate with the tables under `key`: errOverBudget when
// they went over their budget.
base::Error validateOnce(const Manifest& m, const Limits& limits, const base::Context* ctx, const base::HashKey& key,
                         bool bounded) {
  const std::vector<Entry>& Files = m.Files;
  const int64_t Version = m.Version;
  if (Version != 1 && Version != 2)
    return base::Errorf("%w: версия формата %d, поддерживаются %d и %d", ErrManifest, Version, 1, 2);
  if (Files.empty()) return base::Errorf("%w: нет файлов", ErrManifest);
  const size_t n = Files.size();
  if (limits.MaxFiles > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(limits.MaxFiles))
    return base::Errorf("%w: файлов %d, допустимо %d", ErrManifest, n, limits.MaxFiles);

  // Item numbers in the tables are 32-bit; a list that long could never
  // have been parsed into memory.
  if (n >= (size_t{1} << 31)) return base::Errorf("%w: файлов %d, допустимо %d", ErrManifest, n, (int64_t{1} << 31) - 1);

  // Three tables, each sized for the entries: sizes by hash (raw and packed
  // hashes together; item 2i is entry i's raw hash, 2i+1 its packed hash),
  // packed form by raw hash, and entry by path key.
  auto hashOf = [&Files](uint32_t item) -> std::string_view {
    const Entry& e = Files[item / 2];
    return item % 2 == 0 ? std::string_view(e.SHA256) : std::string_view(e.Packed->SHA256);
  };
  auto sizeOf = [&Files](uint32_t item) -> int64_t {
    const Entry& e = Files[item / 2];
    return item % 2 == 0 ? e.Size : e.Packed->Size;
  };
  FlatIndex sizes(2 * n, bounded);
  FlatIndex packedOf(n, bounded);
  FlatIndex byKey(n, bounded);
  // The key hash of the part before each "/" of each path, for the
  // file-and-folder rule after the pass.
  struct Folder {
    uint64_t hash;
    uint32_t len;   // bytes of the path before that "/"
    uint32_t item;  // the entry
  };
  std::vector<Folder> folders;
  folders.reserve(n);

  // Each entry's table keys are hashed a few entries before its turn, so
  // that their table slots are on the way from memory by then (the tables
  // are far larger than the caches; each look-up would wait otherwise). The
  // same step folds the path once, which also tells whether the path plainly
  // passes the path rules (checkPath then words a failure), and records its
  // folders. Only a small ring of entries is kept ahead.
  constexpr size_t kAhead = 8;
  struct Ahead {
    uint64_t raw = 0, packed = 0, key = 0;  // hashes of the table keys
    bool plainPath = false;
  };
  std::array<Ahead, 16> ring;
  static_assert(kAhead < ring.size());
  std::string folded;
  std::vector<Slash> slashes;
  std::vector<uint32_t> cuts;
  std::vector<uint64_t> cutHashes;
  auto prepare = [&](size_t a) {
    const Entry& e = Files[a];
    Ahead& x = ring[a % ring.size()];
    x.raw = textHash(key, e.SHA256);
    x.packed = e.Packed ? textHash(key, e.Packed->SHA256) : 0;
    // A path over the length limit fails at its turn, before any work on it:
    // one path may be as long as the whole manifest, and folding it would
    // cost several times its size.
    if (e.Path.size() > kMaxPathBytes) {
      x.plainPath = false;
      x.key = 0;
      return;
    }
    // A folder that the previous entry's path shares byte for byte was
    // recorded for an earlier entry already: lists come sorted, so this
    // leaves about one look-up per distinct folder.
    const size_t shared = a > 0 ? commonPrefix(Files[a - 1].Path, e.Path) : 0;
    slashes.clear();
    x.plainPath = foldPath(e.Path, &folded, shared, &slashes);
    // The key and its new folders' keys (its prefixes) are hashed in one pass.
    cuts.clear();
    for (const Slash& sl : slashes) cuts.push_back(sl.keyAt);
    cutHashes.resize(cuts.size());
    x.key = base::SipHash13Prefixes(key, folded, cuts.data(), cuts.size(), cutHashes.data());
    for (size_t c = 0; c < slashes.size(); c++)
      folders.push_back(Folder{cutHashes[c], slashes[c].at, static_cast<uint32_t>(a)});
    sizes.prefetch(x.raw);
    if (e.Packed) sizes.prefetch(x.packed);
    packedOf.prefetch(x.raw);
    byKey.prefetch(x.key);
  };

  auto recordSize = [&](uint32_t item, uint64_t hash) -> base::Error {
    bool added = false;
    const std::string_view h = hashOf(item);
    uint32_t first = sizes.insert(hash, item, [&](uint32_t other) { return hashOf(other) == h; }, &added);
    if (first == FlatIndex::kOver) return errOverBudget;
    if (!added && sizeOf(first) != sizeOf(item))
      return base::Errorf("%w: у хеша %s два разных размера", ErrManifest, hashOf(item));
    return {};
  };

  int64_t packedCount = 0;
  int64_t total = 0;
  for (size_t a = 0; a < std::min(n, kAhead); a++) prepare(a);
  for (size_t i = 0; i < n; i++) {
    if (ctx && i % kCheckEvery == 0 && ctx->Done()) return ctx->Err();
    if (i + kAhead < n) prepare(i + kAhead);
    const Ahead& x = ring[i % ring.size()];
    const Entry& e = Files[i];
    const auto item = static_cast<uint32_t>(i);
    if (!x.plainPath) {
      if (base::Error err = checkPath(e.Path)) return base::Errorf("%w: %v", ErrManifest, err);
      if (e.Path.find('\\') != std::string::npos)
        return base::Errorf("%w: путь %q не в каноническом виде", ErrManifest, e.Path);
    }
    if (!cas::ValidHash(e.SHA256)) return base::Errorf("%w: %q: неверный хеш", ErrManifest, e.Path);
    if (e.Size < 0 || (limits.MaxFileSize > 0 && e.Size > limits.MaxFileSize))
      return base::Errorf("%w: %q: недопустимый размер %d", ErrManifest, e.Path, e.Size);
    if (base::Error err = recordSize(2 * item, x.raw)) return err;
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
      if (base::Error err = recordSize(2 * item + 1, x.packed)) return err;
      packedCount++;
    }
    bool added = false;
    uint32_t same = packedOf.insert(
        x.raw, item, [&](uint32_t other) { return Files[other].SHA256 == e.SHA256; }, &added);
    if (same == FlatIndex::kOver) return errOverBudget;
    if (!added && !samePacked(Files[same].Packed, e.Packed))
      return base::Errorf("%w: у одинаковых файлов %s разный сжатый вид", ErrManifest, e.SHA256);
    uint32_t earlier =
        byKey.insert(x.key, item, [&](uint32_t other) { return sameKey(Files[other].Path, e.Path); }, &added);
    if (earlier == FlatIndex::kOver) return errOverBudget;
    if (!added)
      return base::Errorf("%w: пути %q и %q совпадают без учёта регистра", ErrManifest, Files[earlier].Path, e.Path);
    // Sizes are checked to be 0 or more; saturate rather than overflow when
    // there is no limit.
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
  // folder at once: look up the key of the part before every "/".
  // The look-ups go to slots all over a table far larger than the caches:
  // each one's slot is fetched a few look-ups ahead.
  constexpr size_t kFolderAhead = 16;
  for (size_t k = 0; k < std::min(folders.size(), kFolderAhead); k++) byKey.prefetch(folders[k].hash);
  for (size_t k = 0; k < folders.size(); k++) {
    if (ctx && k % kCheckEvery == 0 && ctx->Done()) return ctx->Err();
    if (k + kFolderAhead < folders.size()) byKey.prefetch(folders[k + kFolderAhead].hash);
    const Folder& f = folders[k];
    std::string_view path = Files[f.item].Path;
    std::string_view prefix = path.substr(0, f.len);
    int64_t other = byKey.find(f.hash, [&](uint32_t o) { return sameKey(Files[o].Path, prefix); });
    if (other == FlatIndex::kFindOver) return errOverBudget;
    if (other >= 0)
      return base::Errorf("%w: %q — файл, но внутри него лежит %q", ErrManifest, Files[static_cast<size_t>(other)].Path,
                          path);
  }
  return {};
}

}  // namespace

base::Error detail::validate(const Manifest& m, const Limits& limits, const base::Context* ctx,
                             const base::HashKey& key) {
  base::HashKey k = key;
  for (int attempt = 0;; attempt++) {
    base::Error err = validateOnce(m, limits, ctx, k, attempt < kBoundedAttempts);
    if (!base::Is(err, errOverBudget)) return err;
    detail::tableRekeys()++;
    k = base::RandomHashKey();
  }
}

base::Error Manifest::Validate(const Limits& limits) const {
  return detail::validate(*this, limits, nullptr, base::ProcessHashKey());
}

base::Error Manifest::Validate(const Limits& limits, const base::Context& ctx) const {
  return detail::validate(*this, limits, &ctx, base::ProcessHashKey());
}

namespace {

// Writes the canonical bytes of `m` piece by piece: `buf` collects them and
// `flush(buf)` takes what is there whenever it holds `chunk` bytes or more,
// and once at the end (with `chunk` 0, everything in one piece).
template <class Flush>
void writeCanonical(const Manifest& m, std::string& buf, size_t chunk, Flush&& flush) {
  std::vector<const Entry*> order;
  order.reserve(m.Files.size());
  for (const Entry& e : m.Files) order.push_back(&e);
  // std::string compares with char_traits<char>, which orders bytes as unsigned values.
  auto byPath = [](const Entry* a, const Entry* b) { return a->Path < b->Path; };
  // A parsed canonical manifest is in order already: one pass tells.
  if (!std::is_sorted(order.begin(), order.end(), byPath)) std::stable_sort(order.begin(), order.end(), byPath);

  std::string& s = buf;
  s += "{\"v\":";
  s += std::to_string(m.Version);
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
    if (chunk > 0 && s.size() >= chunk) flush(s);
  }
  s += "]}";
  flush(s);
}

}  // namespace

base::Error Manifest::Canonical(std::string* out) const {
  size_t approx = 32;
  for (const Entry& e : Files)
    approx += e.Path.size() + e.SHA256.size() + 48 + (e.Packed ? e.Packed->SHA256.size() + 40 : 0);
  // Written straight into *out: a caller that reuses its text keeps its memory.
  out->clear();
  out->reserve(approx);
  writeCanonical(*this, *out, 0, [](std::string&) {});
  return {};
}

base::Error Manifest::ID(std::string* out) const {
  // Hashed piece by piece as it is written: the bytes are never held whole.
  constexpr size_t kChunk = 256 << 10;
  cas::Sha256 h;
  std::string buf;
  buf.reserve(kChunk + 4096);
  writeCanonical(*this, buf, kChunk, [&](std::string& piece) {
    h.Update(piece);
    piece.clear();
  });
  *out = h.HexSum();
  return {};
}

namespace {

// One attempt of Blobs with its table under `key`; false when the table went
// over its budget.
bool blobsOnce(const Manifest& m, const base::HashKey& key, bool bounded, std::vector<Blob>* result) {
  // Each distinct hash once, at its first entry's place in `out`; the last
  // entry's size wins.
  std::vector<Blob> out;
  FlatIndex merged(m.Files.size(), bounded);
  for (const Entry& e : m.Files) {
    Blob b = e.Blob();
    bool added = false;
    uint32_t at = merged.insert(
        textHash(key, b.SHA256), static_cast<uint32_t>(out.size()),
        [&](uint32_t o) { return out[o].SHA256 == b.SHA256; }, &added);
    if (at == FlatIndex::kOver) return false;
    if (added)
      out.push_back(std::move(b));
    else
      out[at].Size = b.Size;
  }
  std::sort(out.begin(), out.end(), [](const Blob& a, const Blob& b) { return a.SHA256 < b.SHA256; });
  *result = std::move(out);
  return true;
}

}  // namespace

std::vector<Blob> detail::blobs(const Manifest& m, const base::HashKey& key) {
  std::vector<Blob> out;
  base::HashKey k = key;
  for (int attempt = 0; !blobsOnce(m, k, attempt < kBoundedAttempts, &out); attempt++) {
    detail::tableRekeys()++;
    k = base::RandomHashKey();
  }
  return out;
}

std::vector<Blob> Manifest::Blobs() const { return detail::blobs(*this, base::ProcessHashKey()); }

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
  std::replace(want.begin(), want.end(), '\\', '/');
  for (const Entry& e : Files) {
    if (sameKey(e.Path, want)) {
      *out = e;
      return true;
    }
  }
  *out = Entry{};
  return false;
}

}  // namespace manifest
