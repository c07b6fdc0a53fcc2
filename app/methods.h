// The page's calls: each page method (one of AppService, or one of an area
// object it holds) under a fixed 32-bit id, the FNV-1a hash of
// "main.AppService." and the method's name. Arguments arrive as one JSON
// array of positional values; the answer is one JSON value or the error's
// text.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service.h"
#include "pkg/jsonx/codec.h"

namespace app {

// FNV-1a (32 bits) of "main.AppService." followed by the name.
uint32_t MethodID(std::string_view name);

// The positional arguments of one call.
class Args {
 public:
  // Fails when the text is not a JSON array.
  static base::Error Parse(const std::string& json, Args* out);
  size_t Size() const { return values_.size(); }
  // Decodes argument i; a missing argument or one of the wrong type fails.
  // An integer may also come as a JSON string of decimal digits with an
  // optional "-" (how the page sends 64-bit ids), read exactly.
  template <class T>
  base::Error Get(size_t i, T* out) const {
    if (i >= values_.size()) return base::NewError(kBadArguments);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (values_[i].starts_with('"')) {
        std::string digits;
        T v{};
        if (!decimalText(values_[i], &digits)) return base::NewError(kBadArguments);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size()) return base::NewError(kBadArguments);
        *out = v;
        return {};
      }
    }
    if (jsonx::Decode(values_[i], *out)) return base::NewError(kBadArguments);
    return {};
  }
  static constexpr const char* kBadArguments = "bad_arguments";

 private:
  // The text of a JSON string when it is "-"? followed by decimal digits.
  static bool decimalText(const std::string& json, std::string* out);
  std::vector<std::string> values_;
};

// Integers beyond ±(2^53−1) would lose digits in the page's numbers: every
// such integer of a JSON text (outside strings) is written as a decimal
// string; everything else is left byte for byte. Answers and events go
// through this.
std::string ExactIntegers(std::string_view json);

struct Method {
  std::string name;
  std::function<shell::CallResult(AppService&, const Args&)> call;
};

// The text a failed call answers, when an area words its failures itself
// (nullptr: the error's own text).
using FailureText = std::string (*)(AppService& s, const base::Error& e);

namespace detail {

template <class... Ps>
struct lastOf {
  using type = void;
};
template <class P>
struct lastOf<P> {
  using type = P;
};
template <class P, class Q, class... Ps>
struct lastOf<P, Q, Ps...> : lastOf<Q, Ps...> {};

// A method fills a record when it returns an error and its last parameter
// points to a writable value.
template <class R, class... Ps>
constexpr bool fillsRecord() {
  using L = typename lastOf<Ps...>::type;
  if constexpr (!std::is_same_v<R, base::Error> || !std::is_pointer_v<L>)
    return false;
  else
    return !std::is_const_v<std::remove_pointer_t<L>>;
}

inline shell::CallResult failed(AppService& s, const base::Error& e, FailureText text) {
  return shell::CallResult{false, "null", text ? text(s, e) : e.Message()};
}

template <class T>
shell::CallResult answer(const T& v) {
  return shell::CallResult{true, jsonx::Encode(v), ""};
}

// Decodes the call's arguments and runs f on obj: the service itself or one
// of its area objects.
template <bool Fills, class C, class R, class... Ps, size_t... I>
shell::CallResult call(AppService& s, C& obj, const Args& a, R (C::*f)(Ps...), FailureText text,
                       std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::decay_t<std::tuple_element_t<I, std::tuple<Ps...>>>...> in;
  base::Error e;
  ((e = e ? e : a.Get(I, &std::get<I>(in))), ...);
  if (e) return failed(s, e, text);
  if constexpr (Fills) {
    std::remove_pointer_t<typename lastOf<Ps...>::type> out{};
    if (base::Error err = (obj.*f)(std::get<I>(in)..., &out)) return failed(s, err, text);
    return answer(out);
  } else if constexpr (std::is_void_v<R>) {
    (obj.*f)(std::get<I>(in)...);
    return shell::CallResult{true, "null", ""};
  } else if constexpr (std::is_same_v<R, base::Error>) {
    if (base::Error err = (obj.*f)(std::get<I>(in)...)) return failed(s, err, text);
    return shell::CallResult{true, "null", ""};
  } else {
    return answer((obj.*f)(std::get<I>(in)...));
  }
}

// The positional inputs of a method: all its parameters but the record it fills.
template <class R, class... Ps>
using inputsOf = std::make_index_sequence<sizeof...(Ps) - (fillsRecord<R, Ps...>() ? 1 : 0)>;

}  // namespace detail

// The page method `name`, bound to the AppService method f. Its parameters
// are the call's positional arguments, in order, except a last pointer
// parameter of a method that returns base::Error: that is the record the
// call answers. A method without one answers what it returns, or null
// (void, or an error that did not happen). A missing or ill-typed argument,
// or an error, fails the call with the error's text (or `text`'s).
template <class R, class... Ps>
Method PageMethod(const char* name, R (AppService::*f)(Ps...), FailureText text = nullptr) {
  return Method{name, [f, text](AppService& s, const Args& a) {
                  return detail::call<detail::fillsRecord<R, Ps...>()>(s, s, a, f, text,
                                                                       detail::inputsOf<R, Ps...>{});
                }};
}

// The page method `name`, bound to the method f of the area object that the
// service holds in `area` (streams, the vote site, the player, publishing,
// self-update), by the same rules: the page calls the area's own method, with
// no forwarding step of the service between. Naming `area` takes the
// service's private access: only the method table (methods.cpp) does it.
//
//   PageMethod("RemoveChannel", &AppService::streams, &streams::State::RemoveChannel)
template <class Area, class R, class... Ps>
Method PageMethod(const char* name, std::unique_ptr<Area> AppService::*area, R (Area::*f)(Ps...),
                  FailureText text = nullptr) {
  return Method{name, [area, f, text](AppService& s, const Args& a) {
                  return detail::call<detail::fillsRecord<R, Ps...>()>(s, *(s.*area), a, f, text,
                                                                       detail::inputsOf<R, Ps...>{});
                }};
}

// Every page method: the core's, the account's, streams, the vote site, the
// player, publishing and self-update (methods.cpp), then what each area with
// a file of its own adds. frontend/src/lib/methods.json, the page's table,
// names the same methods (app_methods_test compares the two).
const std::vector<Method>& Methods();
void addLibraryMethods(std::vector<Method>& m);  // library.cpp: the library front
void addGameMethods(std::vector<Method>& m);     // gameops.cpp: catalog, install plans, game operations
void addConsoleMethods(std::vector<Method>& m);  // console.cpp: the consoles

// The call handler for the shell: finds the method by id and runs it. An
// unknown id answers "unknown_method".
shell::CallHandler Dispatcher(AppService& s);

}  // namespace app
