/*
 * Fills the libcurl table from SYSLIB_CURL_FUNCTIONS, then calls global_init through it, but only
 * if lib.Ok() holds after the binding.
 */
#include "pkg/syslib/curl.h"

#include "pkg/syslib/syslib.h"

namespace syslib {

namespace {
void bind(Library& lib, CurlFunctions& f) {
#define SYSLIB_BIND(member, function) lib.Bind(f.member, #function);
  SYSLIB_CURL_FUNCTIONS(SYSLIB_BIND)
#undef SYSLIB_BIND
  if (lib.Ok()) f.global_init(CURL_GLOBAL_DEFAULT);
}
}  // namespace

const CurlFunctions* Curl(std::string* why) { return Loaded<CurlFunctions, bind>("libcurl.so.4", why); }

}  // namespace syslib
