/*
 * Converts between JSON text and C++ values one token at a time. A read peeks at the kind of the
 * next value and then lets the Reader consume it: an unsuitable kind ends in mismatch, and the
 * text of a number has to be used up whole by from_chars. Values that do not fit give errors
 * wrapping ErrDecode, while the Reader's own errors pass through unchanged. Values of any shape
 * are walked recursively by readAny and writeAny. What is kept from the text is charged to the
 * Reader, and a refused charge ends the read.
 */
#include "pkg/jsonx/codec.h"

#include <charconv>
#include <cstdlib>

namespace jsonx {

// Wrapped with %w by the messages below, so that callers can recognise a value that does not fit
// whatever the detail says.
const base::Error ErrDecode = base::NewError("json: значение не подходит");

namespace detail {

base::Error mismatch(Kind got, std::string_view field, const char* type) {
  if (field.empty())
    return base::Errorf("%w: cannot unmarshal %s into value of type %s", ErrDecode, Reader::KindName(got), type);
  return base::Errorf("%w: cannot unmarshal %s into field %q of type %s", ErrDecode, Reader::KindName(got), field,
                      type);
}

// Skip goes over a single value, so Finish is needed to judge what follows it. The first error
// wins.
base::Error validate(std::string_view text, int maxDepth) {
  Reader r(text, maxDepth);
  if (base::Error e = r.Skip()) return e;
  return r.Finish();
}

// Kind::Invalid means that no value starts here, so Skip is run for the syntax error it reports,
// which says more than a type mismatch. For the other kinds the value is left unread.
base::Error mismatch(Reader& r, Kind got, std::string_view field, const char* type) {
  if (got == Kind::Invalid) {
    if (base::Error e = r.Skip()) return e;
  }
  return mismatch(got, field, type);
}

namespace {
base::Error badNumber(std::string_view num, std::string_view field, const char* type) {
  return base::Errorf("%w: cannot unmarshal number %s into field %q of type %s", ErrDecode, num, field, type);
}
}  // namespace

// Accepts whole numbers from lo to hi, both included. With -128 and 127, "127" passes and "128" is
// refused by the range; "1.5" and "1e3" are refused because from_chars stops at the "." or the
// "e". On failure *out is left alone.
base::Error parseInt(std::string_view num, std::string_view field, const char* type, int64_t lo, int64_t hi,
                     int64_t* out) {
  int64_t v;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  // The order of the tests matters: v has a value only when from_chars succeeded, so the range is
  // looked at last.
  if (res.ec != std::errc() || res.ptr != num.data() + num.size() || v < lo || v > hi)
    return badNumber(num, field, type);
  *out = v;
  return {};
}

// For an unsigned type from_chars takes no minus sign, so "-1" and even "-0" fail before the upper
// limit is compared.
base::Error parseUint(std::string_view num, std::string_view field, const char* type, uint64_t hi, uint64_t* out) {
  uint64_t v;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec != std::errc() || res.ptr != num.data() + num.size() || v > hi) return badNumber(num, field, type);
  *out = v;
  return {};
}

base::Error unknownMember(std::string_view key) {
  return base::Errorf("%w: unknown field %q", ErrDecode, key);
}

base::Error unknownText(std::string_view text, std::string_view field) {
  if (field.empty()) return base::Errorf("%w: unknown value %q", ErrDecode, text);
  return base::Errorf("%w: unknown value %q for field %q", ErrDecode, text, field);
}

// Builds a tree from whatever value comes next, calling itself for items and members. After an
// error *out may hold the part read so far, so it must not be used.
base::Error readAny(Reader& r, nlohmann::json* out) {
  switch (r.Peek()) {
    case Kind::Null:
      *out = nullptr;
      return r.ReadNull();
    case Kind::Bool: {
      bool b;
      if (base::Error e = r.ReadBool(&b)) return e;
      *out = b;
      return {};
    }
    // Tries the narrowest exact type first: int64, then uint64, then double. 9223372036854775808
    // is too large for the first and fits the second; 18446744073709551616 and 1.5 fit neither and
    // become doubles. A number beyond the range of double, such as 1e999, is an error.
    case Kind::Number: {
      std::string_view n;
      if (base::Error e = r.ReadNumber(&n)) return e;
      const char* end = n.data() + n.size();
      int64_t i;
      auto res = std::from_chars(n.data(), end, i);
      // "-0" is a negative zero, which no integer can hold: it goes on as
      // the float below.
      if (res.ec == std::errc() && res.ptr == end && !(i == 0 && n[0] == '-')) {
        *out = i;
        return {};
      }
      uint64_t u;
      res = std::from_chars(n.data(), end, u);
      if (res.ec == std::errc() && res.ptr == end) {
        *out = u;
        return {};
      }
      double d;
      res = std::from_chars(n.data(), end, d);
      if (res.ec != std::errc() || res.ptr != end)
        return base::Errorf("%w: cannot unmarshal number %s into value of type float64", ErrDecode, n);
      *out = d;
      return {};
    }
    case Kind::String: {
      std::string s;
      if (base::Error e = r.ReadString(&s)) return e;
      if (base::Error e = r.Charge(sizeof(std::string) + detail::heapOf(s))) return e;
      *out = std::move(s);
      return {};
    }
    case Kind::Array: {
      if (base::Error e = r.BeginArray()) return e;
      *out = nlohmann::json::array();
      // NextItem returns false both at the end of the list and on a failure; err tells them apart,
      // so it is returned as it stands.
      base::Error err;
      while (r.NextItem(&err)) {
        // Charged before the item is parsed, so a long list of tiny values is stopped while it
        // grows and not after it has been built.
        if (base::Error e = r.Charge(2 * sizeof(nlohmann::json))) return e;  // the item and the list's room
        nlohmann::json item;
        if (base::Error e = readAny(r, &item)) return e;
        out->push_back(std::move(item));
      }
      return err;
    }
    // A repeated key overwrites the earlier value: {"a":1,"a":2} yields 2. Both members are
    // charged all the same.
    case Kind::Object: {
      if (base::Error e = r.BeginObject()) return e;
      *out = nlohmann::json::object();
      std::string key;
      base::Error err;
      while (r.NextMember(&key, &err)) {
        if (base::Error e = r.Charge(sizeof(nlohmann::json) + 64 + detail::heapOf(key))) return e;  // a tree node
        nlohmann::json item;
        if (base::Error e = readAny(r, &item)) return e;
        (*out)[key] = std::move(item);
      }
      return err;
    }
    case Kind::Invalid: break;
  }
  return r.Skip();  // reports the syntax error
}

// The inverse of readAny for the types that one produces. Signed and unsigned integers go out
// separately, since a uint64 above the int64 maximum would change its value on the way.
void writeAny(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.Null(); break;
    case nlohmann::json::value_t::boolean: w.Bool(v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: w.Double(v.get<double>()); break;
    case nlohmann::json::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& x : v) writeAny(w, x);
      w.EndArray();
      break;
    // The members come in the container's own order, which for nlohmann::json is sorted by key and
    // not the order of the text they were read from.
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        writeAny(w, it.value());
      }
      w.EndObject();
      break;
    // JSON has no form for raw bytes, so their content is dropped and a null keeps the surrounding
    // document valid.
    case nlohmann::json::value_t::binary: w.Null(); break;
  }
}

}  // namespace detail

// A null is consumed and leaves v as it was. The number is parsed into a local first, so a failed
// read does not change v either.
base::Error Codec<double>::read(Reader& r, double& v, const ReadOptions&, std::string_view field) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Number) return detail::mismatch(r, k, field, "float64");
  std::string_view num;
  if (base::Error e = r.ReadNumber(&num)) return e;
  double d;
  auto res = std::from_chars(num.data(), num.data() + num.size(), d);
  if (res.ec != std::errc() || res.ptr != num.data() + num.size())
    return base::Errorf("%w: cannot unmarshal number %s into field %q of type float64", ErrDecode, num, field);
  v = d;
  return {};
}

base::Error Codec<base::Time>::read(Reader& r, base::Time& v, const ReadOptions&, std::string_view field) {
  Kind k = r.Peek();
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::String) return detail::mismatch(r, k, field, "time");
  std::string s;
  if (base::Error e = r.ReadString(&s)) return e;
  // The parser's error goes in with %v, as text, so ErrDecode is what the result can be matched
  // against.
  if (base::Error e = base::ParseRFC3339(s, &v)) return base::Errorf("%w: %v", ErrDecode, e);
  return {};
}

namespace {
// The value's text without white space between tokens, with "<", ">", "&",
// U+2028 and U+2029 inside strings escaped as the writer does. Everything else
// (member order, number spelling, other escapes) stays exactly as written.
std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"': inString = false; out.push_back(c); break;
      // The character after a backslash is copied along with it, so that an escaped quote does not
      // end the string and the second of two backslashes does not start a new escape.
      case '\\':
        out.push_back(c);
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters starting with E2,
      // such as the euro sign (E2 82 AC), are copied byte by byte. The loop steps over the first
      // byte itself, hence the 2.
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

// Takes a value of any kind, null included, which is kept as the text "null"; no mismatch can
// arise, so the field name is not needed. The charge is for the compacted copy, whose size is
// known once it is made.
base::Error Codec<Raw>::read(Reader& r, Raw& v, const ReadOptions&, std::string_view) {
  std::string_view raw;
  if (base::Error e = r.Skip(&raw)) return e;
  // Kept compact so that writing it back needs no re-indentation.
  v.text = compactRaw(raw);
  return r.Charge(detail::heapOf(v.text));
}

}  // namespace jsonx
