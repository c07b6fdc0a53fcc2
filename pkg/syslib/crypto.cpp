#include "pkg/syslib/crypto.h"

#include "pkg/syslib/syslib.h"

namespace syslib {

namespace {
struct loaded {
  Library lib{"libcrypto.so.3"};
  CryptoFunctions fns;
  loaded() {
#define SYSLIB_BIND(member, function) lib.Bind(fns.member, #function);
    SYSLIB_CRYPTO_FUNCTIONS(SYSLIB_BIND)
#undef SYSLIB_BIND
  }
};
}  // namespace

const CryptoFunctions* Crypto(std::string* why) {
  static const loaded l;
  if (!l.lib.Ok()) {
    if (why) *why = l.lib.Error();
    return nullptr;
  }
  return &l.fns;
}

}  // namespace syslib
