#pragma once

// libcrypto's digests and signatures, opened on first use (see syslib.h).

#include <openssl/evp.h>

#include <string>

namespace syslib {

#define SYSLIB_CRYPTO_FUNCTIONS(X)                          \
  X(MD_CTX_new, EVP_MD_CTX_new)                             \
  X(MD_CTX_free, EVP_MD_CTX_free)                           \
  X(sha256, EVP_sha256)                                     \
  X(DigestInit_ex, EVP_DigestInit_ex)                       \
  X(DigestUpdate, EVP_DigestUpdate)                         \
  X(DigestFinal_ex, EVP_DigestFinal_ex)                     \
  X(DigestVerifyInit, EVP_DigestVerifyInit)                 \
  X(DigestVerify, EVP_DigestVerify)                         \
  X(PKEY_new_raw_public_key, EVP_PKEY_new_raw_public_key)   \
  X(PKEY_free, EVP_PKEY_free)

struct CryptoFunctions {
#define SYSLIB_SLOT(member, function) decltype(&::function) member = nullptr;
  SYSLIB_CRYPTO_FUNCTIONS(SYSLIB_SLOT)
#undef SYSLIB_SLOT
};

// libcrypto's functions, loaded on the first call. Null when libcrypto
// cannot be loaded; *why then says why.
const CryptoFunctions* Crypto(std::string* why = nullptr);

}  // namespace syslib
