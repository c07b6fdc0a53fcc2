// Releases of the application and how their authenticity is proven.
//
// A release is described by a small JSON manifest (program, version, system,
// processor, hash and size of the executable, notes, signing time) carried in
// a signed text token:
//
//   tvnrel1.<manifest, base64url>.<Ed25519 signature, base64url>
//
// The signature covers "tvnrel1." and the encoded manifest exactly as they
// stand in the token. Tokens are made by the release tooling; this program
// only verifies them, against a short list of trusted public keys:
//
//   std::vector<release::PublicKey> keys;
//   if (base::Error e = release::EmbeddedKeys(&keys)) ...
//   release::Verifier v;
//   if (base::Error e = release::NewVerifier(keys, &v)) ...
//   release::Manifest m;
//   if (base::Error e = v.VerifyAs("tavrin-desktop", token, &m)) ...
//
// Versions are three numbers, "1.2.3", compared numerically.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/jsonx/record.h"

namespace release {

// The token's structure or encoding is wrong, or the manifest is not JSON.
extern const base::Error ErrMalformed;
// No trusted key verifies the signature.
extern const base::Error ErrBadSignature;
// The manifest breaks a rule; wrapped as "%w: <detail>".
extern const base::Error ErrInvalid;

inline constexpr const char* kMagic = "tvnrel1";
inline constexpr const char* kProductDesktop = "tavrin-desktop";
inline constexpr const char* kProductAgent = "tavrin-agent";
inline constexpr int64_t kMaxSize = 512LL * 1024 * 1024;
inline constexpr size_t kMaxNoteLanguages = 8;
inline constexpr size_t kMaxNoteRunes = 4000;

// ---- versions ----------------------------------------------------------------

struct Version {
  int Major = 0, Minor = 0, Patch = 0;
};

// "release: версия %q: нужен вид 1.2.3" unless s is exactly three parts of
// 0 or 1..99999 without leading zeros, joined by dots.
base::Error ParseVersion(std::string_view s, Version* out);
// -1, 0 or 1.
int Compare(const Version& a, const Version& b);
// True only when both parse and a is strictly greater than b.
bool Newer(std::string_view a, std::string_view b);

// ---- the manifest ------------------------------------------------------------

struct Manifest {
  std::string Product;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string SHA256;
  int64_t Size = 0;
  std::map<std::string, std::string> Notes;  // language code -> text
  int64_t Built = 0;

  // The rules of a release manifest for the expected program; the first rule
  // broken gives ErrInvalid with its detail.
  base::Error ValidateAs(std::string_view product) const;
  base::Error Validate() const { return ValidateAs(kProductDesktop); }

  // The notes in `lang` (trimmed), else in "ru", else the first non-empty
  // text of any language, else "".
  std::string Note(std::string_view lang) const;
};
JSONX_RECORD(Manifest, JSONX_F(Product, "product"), JSONX_F(Version, "version"), JSONX_F(OS, "os"),
             JSONX_F(Arch, "arch"), JSONX_F(SHA256, "sha256"), JSONX_F(Size, "size"),
             JSONX_OPT(Notes, "notes"), JSONX_F(Built, "built"));

// ---- keys and verification -----------------------------------------------------

using PublicKey = std::vector<unsigned char>;  // 32 bytes of an Ed25519 public key

// One key as 43 characters of base64url without padding (white space around
// it ignored): "release: открытый ключ должен быть 32 байтами в base64url".
base::Error ParsePublicKey(std::string_view encoded, PublicKey* out);
// The keys of the non-blank entries, in order; the first bad entry fails the
// whole list.
base::Error ParsePublicKeys(const std::vector<std::string>& encoded, std::vector<PublicKey>* out);
// The keys this build trusts (the build setting TAVRIN_RELEASE_KEYS).
base::Error EmbeddedKeys(std::vector<PublicKey>* out);
// The encoded keys of the build setting, in order, empty items left out.
std::vector<std::string> EmbeddedKeyTexts();

class Verifier {
 public:
  Verifier() = default;

  // Verifies the token's signature with the keys in order, then decodes and
  // validates the manifest for the expected program. *out is a zero manifest
  // on error. The payload is never parsed before its signature holds.
  base::Error VerifyAs(std::string_view product, std::string_view token, Manifest* out) const;
  base::Error Verify(std::string_view token, Manifest* out) const { return VerifyAs(kProductDesktop, token, out); }

  // The signature step alone: true when a trusted key, tried in order,
  // verifies the plain Ed25519 signature of message.
  bool VerifySignature(std::string_view message, std::string_view signature) const;

  const std::vector<PublicKey>& keys() const { return keys_; }

 private:
  friend base::Error NewVerifier(const std::vector<PublicKey>& keys, Verifier* out);
  std::vector<PublicKey> keys_;
};

// A verifier holding its own copy of the keys; "release: неверная длина
// открытого ключа" when a key is not exactly 32 bytes.
base::Error NewVerifier(const std::vector<PublicKey>& keys, Verifier* out);

}  // namespace release
