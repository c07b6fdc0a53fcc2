// The page's calls: each exported method of AppService under a fixed 32-bit
// id, the FNV-1a hash of "main.AppService." and the method's name. Arguments
// arrive as one JSON array of positional values; the answer is one JSON value
// or the error's text.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service.h"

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

// The consoles' page methods (console.cpp).
void addConsoleMethods(std::vector<Method>& m);

// Every page method.
const std::vector<Method>& Methods();
void addGameMethods(std::vector<Method>& m);  // gameops.cpp

// The library front's methods (library.cpp).
void addLibraryMethods(std::vector<Method>& m);

// The call handler for the shell: finds the method by id and runs it. An
// unknown id answers "unknown_method".
shell::CallHandler Dispatcher(AppService& s);

}  // namespace app
