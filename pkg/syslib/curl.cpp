#include "pkg/syslib/curl.h"

#include "pkg/syslib/syslib.h"

namespace syslib {

namespace {
struct loaded {
  Library lib{"libcurl.so.4"};
  CurlFunctions fns;
  loaded() {
#define SYSLIB_BIND(member, function) lib.Bind(fns.member, #function);
    SYSLIB_CURL_FUNCTIONS(SYSLIB_BIND)
#undef SYSLIB_BIND
    if (lib.Ok()) fns.global_init(CURL_GLOBAL_DEFAULT);
  }
};
}  // namespace

const CurlFunctions* Curl(std::string* why) {
  static const loaded l;
  if (!l.lib.Ok()) {
    if (why) *why = l.lib.Error();
    return nullptr;
  }
  return &l.fns;
}

}  // namespace syslib
