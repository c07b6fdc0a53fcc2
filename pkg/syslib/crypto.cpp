/*
 * Fills the libcrypto table by expanding SYSLIB_CRYPTO_FUNCTIONS, the same list that declares its
 * slots, so pointer and symbol name cannot drift apart.
 */
#include "pkg/syslib/crypto.h"

#include "pkg/syslib/syslib.h"

namespace syslib {

namespace {
void bind(Library& lib, CryptoFunctions& f) {
#define SYSLIB_BIND(member, function) lib.Bind(f.member, #function);
  SYSLIB_CRYPTO_FUNCTIONS(SYSLIB_BIND)
#undef SYSLIB_BIND
}
}  // namespace

const CryptoFunctions* Crypto(std::string* why) { return Loaded<CryptoFunctions, bind>("libcrypto.so.3", why); }

}  // namespace syslib
