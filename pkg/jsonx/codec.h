// Typed JSON: records described once, read leniently or strictly, written in
// declared order.
//
// Describe a record next to its type (same namespace, found by ADL); a
// header that only describes records includes record.h, which has the
// macros below without the reading and writing:
//
//   struct LoginStart { std::string provider, device, email; };
//   JSONX_RECORD(LoginStart,
//                JSONX_F(provider, "provider"),
//                JSONX_F(device, "device"),
//                JSONX_OPT(email, "email"));     // left out when empty
//
// and an embedded record puts its members flat into the outer object:
//
//   struct CacheInfo { CacheStats stats; std::string dir; };
//   JSONX_RECORD(CacheInfo, JSONX_EMBED(stats), JSONX_F(dir, "dir"));
//
// An enum declares the text of each of its values, and a field of that enum
// is then written and read as the text:
//
//   enum class Phase { Idle, Running };
//   JSONX_ENUM(Phase, {Phase::Idle, "idle"}, {Phase::Running, "running"});
//
// TextOf(Phase::Running) is "running"; FromText("idle", &p) sets p. Reading
// a text the enum does not declare fails the decode.
//
// Reading (Decode): a member name matches a key exactly or else without regard
// to case; members the record does not declare are ignored (refused in strict
// mode); null leaves a field as it is (an optional becomes empty); a value of
// the wrong type fails the decode; a number must be an integer that fits an
// integer field. Supported field types: std::string, bool, the integer types,
// double, base::Time (RFC 3339 text), std::vector, std::optional, std::map
// with text keys (written sorted), nested records, enums with texts
// (JSONX_ENUM), jsonx::Raw and nlohmann::json (any value).
//
// Writing (Encode): members in declared order; optional members are left out
// when empty (empty text, false, 0, empty list or map, no value, zero time,
// an enum's zero value).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/unicode.h"
#include "pkg/jsonx/reader.h"
#include "pkg/jsonx/record.h"
#include "pkg/jsonx/writer.h"

namespace jsonx {

// A type mismatch or a refused member while decoding.
extern const base::Error ErrDecode;

struct ReadOptions {
  bool strict = false;  // refuse undeclared members
  int maxDepth = kDefaultMaxDepth;
  // The most memory the decoded value may take (0: no bound): list and map
  // elements and texts are charged as they are read, a list's growth by the
  // room it sets aside. Going over fails the decode with ErrTooLarge.
  size_t maxMemory = 0;
};

namespace detail {
// Heap bytes of a text beyond what its own object holds.
inline size_t heapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
// The room a vector of `cap` elements grows to when one more is added.
inline size_t grownCapacity(size_t cap) { return cap == 0 ? 1 : 2 * cap; }
}  // namespace detail

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(jsonxFields(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
struct Codec;  // read(Reader&, T&, const ReadOptions&, std::string_view field), write(Writer&, const T&), empty(const T&)

namespace detail {
base::Error mismatch(Kind got, std::string_view field, const char* type);
// As above, but text that is no JSON value at all is a syntax error (ErrSyntax),
// not a type mismatch.
base::Error mismatch(Reader& r, Kind got, std::string_view field, const char* type);
base::Error parseInt(std::string_view num, std::string_view field, const char* type, int64_t lo, int64_t hi,
                     int64_t* out);
base::Error parseUint(std::string_view num, std::string_view field, const char* type, uint64_t hi, uint64_t* out);
base::Error unknownMember(std::string_view key);
base::Error unknownText(std::string_view text, std::string_view field);
base::Error readAny(Reader& r, nlohmann::json* out);
void writeAny(Writer& w, const nlohmann::json& v);

template <class D>
struct IsEmbed : std::false_type {};
template <class C, class M>
struct IsEmbed<Embed<C, M>> : std::true_type {};

template <class T, class F>
bool findField(T& obj, std::string_view key, bool fold, F&& f) {
  bool found = false;
  auto fields = jsonxFields(static_cast<const std::remove_const_t<T>*>(nullptr));
  std::apply(
      [&](auto&... fd) {
        auto visit = [&](auto& d) {
          if (found) return;
          using D = std::decay_t<decltype(d)>;
          if constexpr (IsEmbed<D>::value) {
            found = findField(obj.*(d.ptr), key, fold, f);
          } else {
            if (fold ? base::EqualFold(key, d.key) : key == d.key) {
              found = true;
              f(obj.*(d.ptr), d.key);
            }
          }
        };
        (visit(fd), ...);
      },
      fields);
  return found;
}

template <class T>
void writeMembers(Writer& w, const T& obj) {
  auto fields = jsonxFields(static_cast<const T*>(nullptr));
  std::apply(
      [&](auto&... fd) {
        auto visit = [&](auto& d) {
          using D = std::decay_t<decltype(d)>;
          using M = std::decay_t<decltype(obj.*(d.ptr))>;
          if constexpr (IsEmbed<D>::value) {
            writeMembers(w, obj.*(d.ptr));
          } else {
            const M& v = obj.*(d.ptr);
            if (d.optional && Codec<M>::empty(v)) return;
            w.Key(d.key);
            Codec<M>::write(w, v);
          }
        };
        (visit(fd), ...);
      },
      fields);
}
}  // namespace detail

// ---- records -------------------------------------------------------------

template <class T>
base::Error ReadRecord(Reader& r, T& obj, const ReadOptions& o, std::string_view field) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Object) return detail::mismatch(r, k, field, "object");
  if (base::Error e = r.BeginObject()) return e;
  std::string key;
  base::Error err;
  while (r.NextMember(&key, &err)) {
    base::Error ferr;
    auto decode = [&](auto& member, const char* name) {
      using M = std::decay_t<decltype(member)>;
      ferr = Codec<M>::read(r, member, o, name);
    };
    bool found = detail::findField(obj, key, false, decode) || detail::findField(obj, key, true, decode);
    if (!found) {
      if (o.strict) return detail::unknownMember(key);
      ferr = r.Skip();
    }
    if (ferr) return ferr;
  }
  return err;
}

template <class T>
struct RecordCodec {
  static_assert(IsRecord<T>::value,
                "no JSON codec for this type: describe it with JSONX_RECORD, or an enum with JSONX_ENUM");
  static base::Error read(Reader& r, T& v, const ReadOptions& o, std::string_view field) {
    return ReadRecord(r, v, o, field);
  }
  static void write(Writer& w, const T& v) {
    w.BeginObject();
    detail::writeMembers(w, v);
    w.EndObject();
  }
  static bool empty(const T&) { return false; }
};

template <class E>
struct EnumCodec {
  static base::Error read(Reader& r, E& v, const ReadOptions&, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) return r.ReadNull();
    if (k != Kind::String) return detail::mismatch(r, k, field, "string");
    std::string text;
    if (base::Error e = r.ReadString(&text)) return e;
    if (!FromText(text, &v)) return detail::unknownText(text, field);
    return {};
  }
  static void write(Writer& w, E v) { w.String(TextOf(v)); }
  static bool empty(E v) { return v == E{}; }
};

template <class T>
struct Codec : std::conditional_t<HasTexts<T>::value, EnumCodec<T>, RecordCodec<T>> {};

template <>
struct Codec<std::string> {
  static base::Error read(Reader& r, std::string& v, const ReadOptions&, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) return r.ReadNull();
    if (k != Kind::String) return detail::mismatch(r, k, field, "string");
    if (base::Error e = r.ReadString(&v)) return e;
    return r.Charge(detail::heapOf(v));
  }
  static void write(Writer& w, const std::string& v) { w.String(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static base::Error read(Reader& r, bool& v, const ReadOptions&, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) return r.ReadNull();
    if (k != Kind::Bool) return detail::mismatch(r, k, field, "bool");
    return r.ReadBool(&v);
  }
  static void write(Writer& w, bool v) { w.Bool(v); }
  static bool empty(bool v) { return !v; }
};

template <class I>
struct IntCodec {
  static const char* name() {
    if constexpr (std::is_signed_v<I>) {
      return sizeof(I) == 8 ? "int64" : sizeof(I) == 4 ? "int32" : sizeof(I) == 2 ? "int16" : "int8";
    } else {
      return sizeof(I) == 8 ? "uint64" : sizeof(I) == 4 ? "uint32" : sizeof(I) == 2 ? "uint16" : "uint8";
    }
  }
  static base::Error read(Reader& r, I& v, const ReadOptions&, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) return r.ReadNull();
    if (k != Kind::Number) return detail::mismatch(r, k, field, name());
    std::string_view num;
    if (base::Error e = r.ReadNumber(&num)) return e;
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      if (base::Error e = detail::parseInt(num, field, name(), std::numeric_limits<I>::min(),
                                           std::numeric_limits<I>::max(), &x))
        return e;
      v = static_cast<I>(x);
    } else {
      uint64_t x;
      if (base::Error e = detail::parseUint(num, field, name(), std::numeric_limits<I>::max(), &x)) return e;
      v = static_cast<I>(x);
    }
    return {};
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.Int(v);
    else
      w.Uint(v);
  }
  static bool empty(I v) { return v == 0; }
};
template <> struct Codec<int64_t> : IntCodec<int64_t> {};
template <> struct Codec<int32_t> : IntCodec<int32_t> {};
template <> struct Codec<uint64_t> : IntCodec<uint64_t> {};
template <> struct Codec<uint32_t> : IntCodec<uint32_t> {};

template <>
struct Codec<double> {
  static base::Error read(Reader& r, double& v, const ReadOptions&, std::string_view field);
  static void write(Writer& w, double v) { w.Double(v); }
  static bool empty(double v) { return v == 0; }
};

template <>
struct Codec<base::Time> {
  static base::Error read(Reader& r, base::Time& v, const ReadOptions&, std::string_view field);
  static void write(Writer& w, const base::Time& v) { w.String(base::FormatRFC3339(v)); }
  static bool empty(const base::Time& v) { return v.IsZero(); }
};

template <>
struct Codec<Raw> {
  static base::Error read(Reader& r, Raw& v, const ReadOptions&, std::string_view);
  static void write(Writer& w, const Raw& v) {
    if (v.text.empty())
      w.Null();
    else
      w.Raw(v.text);
  }
  static bool empty(const Raw& v) { return v.text.empty() || v.text == "null"; }
};

template <>
struct Codec<nlohmann::json> {
  static base::Error read(Reader& r, nlohmann::json& v, const ReadOptions&, std::string_view) {
    return detail::readAny(r, &v);
  }
  static void write(Writer& w, const nlohmann::json& v) { detail::writeAny(w, v); }
  static bool empty(const nlohmann::json& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static base::Error read(Reader& r, std::vector<T>& v, const ReadOptions& o, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Kind::Array) return detail::mismatch(r, k, field, "array");
    if (base::Error e = r.BeginArray()) return e;
    v.clear();
    base::Error err;
    while (r.NextItem(&err)) {
      if (v.size() == v.capacity()) {
        const size_t cap = detail::grownCapacity(v.capacity());
        if (base::Error e = r.Charge((cap - v.capacity()) * sizeof(T))) return e;
        v.reserve(cap);
      }
      v.emplace_back();
      if (base::Error e = Codec<T>::read(r, v.back(), o, field)) return e;
    }
    return err;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& x : v) Codec<T>::write(w, x);
    w.EndArray();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static base::Error read(Reader& r, std::optional<T>& v, const ReadOptions& o, std::string_view field) {
    if (r.Peek() == Kind::Null) {
      v.reset();
      return r.ReadNull();
    }
    if (!v) v.emplace();
    return Codec<T>::read(r, *v, o, field);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.Null();
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static base::Error read(Reader& r, std::map<std::string, T>& v, const ReadOptions& o, std::string_view field) {
    Kind k = r.Peek();
    if (k == Kind::Null) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Kind::Object) return detail::mismatch(r, k, field, "object");
    if (base::Error e = r.BeginObject()) return e;
    std::string key;
    base::Error err;
    while (r.NextMember(&key, &err)) {
      // A tree node: the pair, the links and the key's own heap.
      if (base::Error e = r.Charge(sizeof(std::pair<const std::string, T>) + 32 + detail::heapOf(key))) return e;
      T& slot = v[key];
      slot = T{};
      if (base::Error e = Codec<T>::read(r, slot, o, field)) return e;
    }
    return err;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      Codec<T>::write(w, x);
    }
    w.EndObject();
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// ---- entry points --------------------------------------------------------

namespace detail {
// Checks the whole text for a syntax error, too deep nesting or trailing data.
base::Error validate(std::string_view text, int maxDepth);
}  // namespace detail

// Decodes one JSON value from `text` into `out`. Only white space may follow
// the value (ErrTrailingData otherwise, after the value itself decoded). Text
// that is not valid JSON fails with its syntax error even where a value of
// the wrong type comes first.
template <class T>
base::Error Decode(std::string_view text, T& out, const ReadOptions& o = {}) {
  Reader r(text, o.maxDepth);
  if (o.maxMemory > 0) r.SetMemoryBudget(o.maxMemory);
  if (base::Error e = Codec<T>::read(r, out, o, "")) {
    if (base::Is(e, ErrDecode))
      if (base::Error bad = detail::validate(text, o.maxDepth)) return bad;
    return e;
  }
  return r.Finish();
}

template <class T>
base::Error DecodeStrict(std::string_view text, T& out) {
  ReadOptions o;
  o.strict = true;
  return Decode(text, out, o);
}

// Encodes `v`: compact, or with two-space indentation; no trailing line break.
template <class T>
std::string Encode(const T& v, bool indent = false) {
  Writer w(indent);
  Codec<T>::write(w, v);
  return w.Take();
}

}  // namespace jsonx
