// Release signing for tests: a fresh Ed25519 key pair and tokens signed with
// it. The program itself never signs; these keys exist only in a test run.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/base64.h"
#include "pkg/release/release.h"

namespace release::testsign {

class KeyPair {
 public:
  // A new random key pair.
  KeyPair();
  // The key pair of a 32-byte Ed25519 seed (the RFC 8032 secret key).
  explicit KeyPair(std::string_view seed);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  PublicKey Public() const;
  std::string PublicText() const {
    const PublicKey k = Public();
    return base::EncodeBase64(std::string(k.begin(), k.end()), base::Base64::URL);
  }
  // The 64-byte signature of message.
  std::string Sign(std::string_view message) const;
  // "tvnrel1.<base64url(json)>.<signature>".
  std::string Token(std::string_view manifestJSON) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// The JSON text of a manifest as the release tooling writes it.
std::string ManifestJSON(const Manifest& m);

}  // namespace release::testsign
