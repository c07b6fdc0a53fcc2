/*
 * Makes Ed25519 keys and signs release tokens with them by calling libcrypto directly, not through
 * the syslib table. A KeyPair owns one OpenSSL key from construction to destruction, and Public,
 * Sign and Token only read it. A failed OpenSSL call aborts the process, so callers have no errors
 * to handle.
 */
#include "pkg/release/testsign.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "pkg/jsonx/codec.h"

namespace release::testsign {

namespace {
// key_ is a void pointer in the header, which therefore needs no OpenSSL include.
EVP_PKEY* pk(void* p) { return static_cast<EVP_PKEY*>(p); }
}  // namespace

KeyPair::KeyPair() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) std::abort();
  EVP_PKEY_CTX_free(ctx);
  key_ = k;
}

KeyPair::KeyPair(std::string_view seed) {
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // OpenSSL gives null here for a seed that is not 32 bytes long.
  if (!key_) std::abort();
}

KeyPair::~KeyPair() { EVP_PKEY_free(pk(key_)); }

PublicKey KeyPair::Public() const {
  PublicKey out(32);
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(pk(key_), out.data(), &n) != 1 || n != 32) std::abort();
  return out;
}

std::string KeyPair::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  // n goes in as the room in sig and comes back as the length written.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pk(key_)) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    std::abort();
  sig.resize(n);
  return sig;
}

// Signs the encoded text including the magic, exactly the part VerifyAs cuts out again.
std::string KeyPair::Token(std::string_view manifestJSON) const {
  std::string head = std::string(kMagic) + "." + base::EncodeBase64(manifestJSON, base::Base64::URL);
  return head + "." + base::EncodeBase64(Sign(head), base::Base64::URL);
}

std::string ManifestJSON(const Manifest& m) { return jsonx::Encode(m); }

}  // namespace release::testsign
