// The description side of typed JSON (see codec.h): what a header needs to
// declare its records and enums, and the texts of enum values, without the
// reading and writing machinery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace jsonx {

// A value kept as its compact JSON text.
struct Raw {
  std::string text;  // empty: no value (written as null)
  bool operator==(const Raw&) const = default;
};

template <class C, class M>
struct Field {
  const char* key;
  M C::*ptr;
  bool optional;
};

template <class C, class M>
struct Embed {
  M C::*ptr;
};

#define JSONX_RECORD(Type, ...)                       \
  [[maybe_unused]] inline auto jsonxFields(const Type*) { \
    using JsonxSelf = Type;                           \
    return std::make_tuple(__VA_ARGS__);              \
  }
#define JSONX_F(member, key) \
  ::jsonx::Field<JsonxSelf, decltype(JsonxSelf::member)> { key, &JsonxSelf::member, false }
#define JSONX_OPT(member, key) \
  ::jsonx::Field<JsonxSelf, decltype(JsonxSelf::member)> { key, &JsonxSelf::member, true }
#define JSONX_EMBED(member) \
  ::jsonx::Embed<JsonxSelf, decltype(JsonxSelf::member)> { &JsonxSelf::member }

// The text of one enum value (JSONX_ENUM).
template <class E>
struct EnumText {
  E value;
  const char* text;
};

#define JSONX_ENUM(Type, ...)                                                                  \
  [[maybe_unused]] inline std::span<const ::jsonx::EnumText<Type>> jsonxTexts(const Type*) { \
    static constexpr ::jsonx::EnumText<Type> texts[] = {__VA_ARGS__};                          \
    return texts;                                                                              \
  }

template <class T, class = void>
struct HasTexts : std::false_type {};
template <class T>
struct HasTexts<T, std::void_t<decltype(jsonxTexts(static_cast<const T*>(nullptr)))>> : std::true_type {};

// The declared text of v; "" for a value the enum's declaration leaves out.
template <class E>
  requires HasTexts<E>::value
const char* TextOf(E v) {
  for (const EnumText<E>& t : jsonxTexts(static_cast<const E*>(nullptr)))
    if (t.value == v) return t.text;
  return "";
}

// Sets *out to the value whose declared text is exactly `text`; false (and
// *out untouched) when there is none.
template <class E>
  requires HasTexts<E>::value
bool FromText(std::string_view text, E* out) {
  for (const EnumText<E>& t : jsonxTexts(static_cast<const E*>(nullptr)))
    if (text == t.text) {
      *out = t.value;
      return true;
    }
  return false;
}

// The value whose declared text is exactly `text`; none when there is none
// (a text from outside that this program does not know).
template <class E>
  requires HasTexts<E>::value
std::optional<E> TextAs(std::string_view text) {
  E v;
  if (!FromText(text, &v)) return std::nullopt;
  return v;
}

}  // namespace jsonx
