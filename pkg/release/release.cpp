/*
 * Decides whether a signed release token can be believed, and compares version numbers. VerifyAs
 * cuts the token at its dots, checks the signature over the text as it stands, and only then
 * decodes the JSON and applies the manifest's rules. The keys come from text through
 * ParsePublicKeys and are handed to a Verifier by NewVerifier, which must succeed before the
 * Verifier can accept anything. Apart from VerifyAs, which clears its result first, the functions
 * with an out parameter leave it alone on failure.
 */
#include "pkg/release/release.h"

#include <openssl/evp.h>

#include <memory>

#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/unicode.h"
#include "pkg/jsonx/codec.h"
#include "pkg/syslib/crypto.h"

#ifndef TAVRIN_RELEASE_KEYS
#define TAVRIN_RELEASE_KEYS ""
#endif

namespace release {

const base::Error ErrMalformed = base::NewError("release: описание выпуска повреждено");
const base::Error ErrBadSignature = base::NewError("release: неверная подпись выпуска");
const base::Error ErrInvalid = base::NewError("release: недопустимое описание выпуска");

namespace {

const base::Error ErrKeyText = base::NewError("release: открытый ключ должен быть 32 байтами в base64url");
const base::Error ErrKeyLength = base::NewError("release: неверная длина открытого ключа");

template <class... A>
base::Error invalid(std::string_view format, const A&... args) {
  // The detail is formatted first and passed as an argument, so a percent sign inside it is not
  // read as a format. The %w keeps ErrInvalid recognisable to base::Is.
  return base::Errorf("%w: %s", ErrInvalid, base::Sprintf(format, args...));
}

// One part of a version: 0, or 1..99999 without a leading zero.
bool versionPart(std::string_view s, int* out) {
  // Five digits at most keep v within 99999, so the sum below cannot overflow an int.
  if (s.empty() || s.size() > 5) return false;
  // A lone "0" passes, while "01" does not, so each number has one spelling.
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// ^[a-z0-9]{2,16}$
bool systemName(std::string_view s) {
  if (s.size() < 2 || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool languageCode(std::string_view s) {
  return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "ж" is D0 B6, and only D0 is
// counted. The result means something only for valid UTF-8, which ValidateAs checks first.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// Without libcrypto no signature is good.
bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view sig) {
  const syslib::CryptoFunctions* c = syslib::Crypto();
  if (!c) return false;
  // The deleters come from the loaded table too. md is declared after pkey and so is freed before
  // it.
  std::unique_ptr<EVP_PKEY, decltype(c->PKEY_free)> pkey(
      c->PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), c->PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(c->MD_CTX_free)> md(c->MD_CTX_new(), c->MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest here.
  if (!md || c->DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // DigestVerify can also return a negative number on an error, so only exactly 1 counts as a
  // match.
  return c->DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Keeps empty parts, so the count is one more than the number of separators: "1..3" gives "1", ""
// and "3", and "" gives one empty part. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

// ---- versions ----

base::Error ParseVersion(std::string_view s, Version* out) {
  std::vector<std::string_view> parts = split(s, '.');
  Version v;
  if (parts.size() != 3 || !versionPart(parts[0], &v.Major) || !versionPart(parts[1], &v.Minor) ||
      !versionPart(parts[2], &v.Patch))
    return base::NewError(base::Sprintf("release: версия %q: нужен вид 1.2.3", s));
  // A null out makes this a pure check, which is how ValidateAs uses it.
  if (out) *out = v;
  return {};
}

// The first number that differs decides: 1.10.0 is above 1.9.9 because 10 > 9, and the patch is
// not looked at.
int Compare(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  return 0;
}

bool Newer(std::string_view a, std::string_view b) {
  Version va, vb;
  if (ParseVersion(a, &va) || ParseVersion(b, &vb)) return false;
  return Compare(va, vb) > 0;
}

// ---- the manifest ----

base::Error Manifest::ValidateAs(std::string_view product) const {
  if (product != kProductDesktop && product != kProductAgent) return invalid("неизвестная программа: %q", product);
  if (Product != product) return invalid("выпуск другой программы: %q", Product);
  // Version here is the manifest's string member, which hides the struct of the same name.
  if (ParseVersion(Version, nullptr)) return invalid("версия %q: нужен вид 1.2.3", Version);
  if (!systemName(OS) || !systemName(Arch)) return invalid("система выпуска названа неверно: %q/%q", OS, Arch);
  if (!base::IsHexDigest(SHA256))
    return invalid("хеш файла должен быть SHA-256: 64 шестнадцатеричных знака в нижнем регистре");
  // The 512 in the message is kMaxSize in MiB; the two have to change together.
  if (Size < 1 || Size > kMaxSize) return invalid("размер файла должен быть от 1 байта до %d МБ", 512);
  if (Built <= 0) return invalid("не указано время подписи");
  if (Notes.size() > kMaxNoteLanguages) return invalid("слишком много языков в тексте «что нового»");
  for (const auto& [lang, text] : Notes) {
    if (!languageCode(lang)) return invalid("язык текста «что нового» назван неверно: %q", lang);
    // The UTF-8 check comes first because runeCount relies on it. The limit is in characters, so
    // 4000 Cyrillic letters fit although they take 8000 bytes.
    if (!base::ValidUTF8(text) || runeCount(text) > kMaxNoteRunes)
      return invalid("текст «что нового» длиннее %d знаков или повреждён", static_cast<int>(kMaxNoteRunes));
  }
  return {};
}

std::string Manifest::Note(std::string_view lang) const {
  auto trimmed = [&](std::string_view key) -> std::string {
    auto it = Notes.find(std::string(key));
    return it == Notes.end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  if (std::string t = trimmed(lang); !t.empty()) return t;
  if (std::string t = trimmed("ru"); !t.empty()) return t;
  // The map is sorted by language code, so the choice is stable: with a blank "de" and a filled
  // "fr", "fr" is taken.
  for (const auto& [k, v] : Notes)
    if (std::string_view t = base::TrimSpace(v); !t.empty()) return std::string(t);
  return {};
}

// ---- keys ----

base::Error ParsePublicKey(std::string_view encoded, PublicKey* out) {
  std::string raw;
  if (!base::DecodeBase64(base::TrimSpace(encoded), base::Base64::URL, &raw) || raw.size() != 32) return ErrKeyText;
  out->assign(raw.begin(), raw.end());
  return {};
}

// Collects into a local list and moves it out at the end, so a bad entry cannot leave half a list
// behind. A list of blanks only succeeds with no keys.
base::Error ParsePublicKeys(const std::vector<std::string>& encoded, std::vector<PublicKey>* out) {
  std::vector<PublicKey> keys;
  for (const std::string& e : encoded) {
    if (base::TrimSpace(e).empty()) continue;
    PublicKey k;
    if (base::Error err = ParsePublicKey(e, &k)) return err;
    keys.push_back(std::move(k));
  }
  *out = std::move(keys);
  return {};
}

std::vector<std::string> EmbeddedKeyTexts() {
  // The build setting lists the keys separated by commas or semicolons.
  return base::SplitList(TAVRIN_RELEASE_KEYS, ",;");
}

base::Error EmbeddedKeys(std::vector<PublicKey>* out) { return ParsePublicKeys(EmbeddedKeyTexts(), out); }

base::Error NewVerifier(const std::vector<PublicKey>& keys, Verifier* out) {
  // Lengths are checked here because a PublicKey is a plain vector that can be built without
  // ParsePublicKey.
  for (const PublicKey& k : keys)
    if (k.size() != 32) return ErrKeyLength;
  Verifier v;
  v.keys_ = keys;
  *out = std::move(v);
  return {};
}

// ---- verification ----

bool Verifier::VerifySignature(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  // One matching key is enough, which lets old and new keys be listed side by side. With no keys
  // the loop does not run and the signature is refused.
  for (const PublicKey& k : keys_)
    if (verifyEd25519(k, message, signature)) return true;
  return false;
}

base::Error Verifier::VerifyAs(std::string_view product, std::string_view token, Manifest* out) const {
  *out = Manifest{};
  // The base64url alphabet has no dot, so a well-formed token splits into exactly three parts.
  std::vector<std::string_view> parts = split(base::TrimSpace(token), '.');
  if (parts.size() != 3 || parts[0] != kMagic) return ErrMalformed;
  std::string sig;
  if (!base::DecodeBase64(parts[2], base::Base64::URL, &sig) || sig.size() != 64) return ErrMalformed;

  const std::string_view trimmed = base::TrimSpace(token);
  // The signed text is cut from the token, not rebuilt from decoded data. With a second part of
  // 200 letters it is the first 7 + 1 + 200 = 208 characters, without the second dot.
  const std::string_view signedPart = trimmed.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!VerifySignature(signedPart, sig)) return ErrBadSignature;

  std::string json;
  if (!base::DecodeBase64(parts[1], base::Base64::URL, &json)) return ErrMalformed;
  Manifest m;
  if (jsonx::Decode(json, m)) return ErrMalformed;
  // Even a correctly signed manifest can be refused, for instance when it belongs to another
  // program. *out is filled only after this step.
  if (base::Error e = m.ValidateAs(product)) return e;
  *out = std::move(m);
  return {};
}

}  // namespace release
