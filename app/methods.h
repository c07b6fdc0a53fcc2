// The page's calls: each exported method of AppService under a fixed 32-bit
// id, the FNV-1a hash of "main.AppService." and the method's name. Arguments
// arrive as one JSON array of positional values; the answer is one JSON value
// or the error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
  template <class T>
  base::Error Get(size_t i, T* out) const {
    if (i >= values_.size()) return base::NewError(kBadArguments);
    if (jsonx::Decode(values_[i], *out)) return base::NewError(kBadArguments);
    return {};
  }
  static constexpr const char* kBadArguments = "bad_arguments";

 private:
  std::vector<std::string> values_;
};

struct Method {
  std::string name;
  std::function<shell::CallResult(AppService&, const Args&)> call;
};

// Every page method built so far, stand-ins included.
const std::vector<Method>& Methods();

// The call handler for the shell: finds the method by id and runs it. An
// unknown id answers "unknown_method".
shell::CallHandler Dispatcher(AppService& s);

}  // namespace app
