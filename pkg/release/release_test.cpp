/*
 * Checks signature verification, tokens, versions, keys and note selection, mostly with tables of
 * inputs and expected results. Known Ed25519 vectors first tie both the verifier and the test
 * signer to a standard; the token tests then use that signer to make good and deliberately broken
 * tokens. A base::Error is true when it holds an error, so EXPECT_FALSE on one means success.
 */
#include "pkg/release/release.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/base/format.h"
#include "pkg/release/testsign.h"

namespace release {
namespace {

using testsign::KeyPair;

std::string b64(std::string_view s) { return base::EncodeBase64(s, base::Base64::URL); }

// Reads two digits at a time, so "af82" becomes the bytes AF and 82, and "" gives an empty string.
// An odd last digit would be dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

PublicKey keyOf(std::string_view hex) {
  std::string raw = unhex(hex);
  return PublicKey(raw.begin(), raw.end());
}

// Passes every rule for the desktop program. Cases change one field of it, so a refusal can be
// traced to that field.
Manifest good() {
  Manifest m;
  m.Product = "tavrin-desktop";
  m.Version = "1.4.1";
  m.OS = "linux";
  m.Arch = "amd64";
  m.SHA256 = std::string(64, 'a');
  m.Size = 1234;
  m.Notes = {{"ru", "Исправления"}, {"en", "Fixes"}};
  m.Built = 1765000000;
  return m;
}

Verifier verifierOf(const std::vector<PublicKey>& keys) {
  Verifier v;
  EXPECT_FALSE(NewVerifier(keys, &v));
  return v;
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, RFC8032VectorsThroughTheVerifier) {
  struct Vec {
    const char *pub, *msg, *sig;
  } vecs[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  // Each vector has to pass as given, then fail with a changed signature and with a changed
  // message.
  for (const Vec& v : vecs) {
    SCOPED_TRACE(v.pub);
    const std::string msg = unhex(v.msg), sig = unhex(v.sig);
    // The key as the build setting spells it goes through ParsePublicKey.
    PublicKey k;
    // ASSERT rather than EXPECT, since the steps below are pointless without a key.
    ASSERT_FALSE(ParsePublicKey(b64(unhex(v.pub)), &k));
    EXPECT_EQ(k, keyOf(v.pub));
    Verifier ver = verifierOf({k});
    EXPECT_TRUE(ver.VerifySignature(msg, sig));
    std::string bad = sig;
    // Flipping one bit keeps the length at 64, so the refusal comes from the Ed25519 check and not
    // from the length test.
    bad[10] ^= 1;
    EXPECT_FALSE(ver.VerifySignature(msg, bad));
    // One more byte also covers the first vector, whose empty message becomes "x".
    EXPECT_FALSE(ver.VerifySignature(msg + "x", sig));
  }
  // Vector 3's secret key signs as the RFC says (signing is deterministic).
  KeyPair kp(unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"));
  // This ties KeyPair to the published result. Without it, the token tests would show only that
  // signer and verifier agree with each other.
  EXPECT_EQ(kp.Sign(unhex("af82")), unhex(vecs[2].sig));
}

TEST(Token, Table) {
  KeyPair k1, k2, other;
  // The key pair "other" is left out, so its tokens are well formed and fail only because the key
  // is not trusted.
  Verifier v = verifierOf({k1.Public(), k2.Public()});
  const std::string json = testsign::ManifestJSON(good());
  const std::string tok = k1.Token(json);
  const std::string head = std::string("tvnrel1.") + b64(json);
  // Signs any head, however wrong, so a case can get past the signature check or show that the
  // magic is refused in spite of a good signature.
  auto signedHead = [&](const std::string& h) { return h + "." + b64(k1.Sign(h)); };
  auto alterPart2 = [&] {
    std::string t = tok;
    size_t i = std::string("tvnrel1.").size() + 5;
    // Picks a letter that surely differs from the present one. The result is still base64url text,
    // and since the signature is checked before part 2 is decoded, ErrBadSignature is expected.
    t[i] = t[i] == 'A' ? 'B' : 'A';
    return t;
  };
  // 64 bytes leave the last letter of the signature 4 unused bits; setting
  // one gives another text of the same bytes.
  auto leftoverSet = [&] {
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t = tok;
    // The last letter carries only 2 bits of the signature, so its index is 0, 16, 32 or 48, and
    // "| 1" moves it to the next letter, such as "Q" to "R". The decoder has to refuse this second
    // spelling.
    t.back() = letters[letters.find(t.back()) | 1];
    return t;
  };
  // Applies one change to a fresh good manifest and signs the result, so the token gets as far as
  // ValidateAs.
  auto manifestWith = [&](const std::function<void(Manifest&)>& f) {
    Manifest m = good();
    f(m);
    return k1.Token(testsign::ManifestJSON(m));
  };
  // The cases follow the order of the checks in VerifyAs: structure, signature, JSON, then the
  // manifest's rules. Limits are tried on both sides, such as 536870912 bytes (512 * 1024 * 1024)
  // and one more.
  struct Case {
    std::string name, token;
    base::Error want;  // none: verifies
    // When left empty, only the kind of error is compared, not its wording.
    std::string text = "";
  } cases[] = {
      {"plain", tok, {}},
      {"blanks and a line break around", "  " + tok + "\n", {}},
      {"second key", k2.Token(json), {}},
      {"unknown member and other letter case",
       k1.Token(R"({"PRODUCT":"tavrin-desktop","Version":"1.4.1","os":"linux","arch":"amd64","sha256":")" +
                std::string(64, 'b') + R"(","size":5,"built":7,"extra":{"x":1}})"),
       {}},
      {"four parts", tok + ".x", ErrMalformed},
      {"two parts", head, ErrMalformed},
      {"magic in capitals", "TVNREL1" + tok.substr(7), ErrMalformed},
      {"wrong magic", signedHead("tvnrel2." + b64(json)), ErrMalformed},
      {"signature of 63 bytes", head + "." + b64(k1.Sign(head).substr(0, 63)), ErrMalformed},
      {"signature not base64url", head + ".+/+/", ErrMalformed},
      {"padded signature", tok + "==", ErrMalformed},
      {"signature's unused bits set", leftoverSet(), ErrMalformed},
      {"key not trusted", other.Token(json), ErrBadSignature},
      {"part 2 altered", alterPart2(), ErrBadSignature},
      {"signed, not JSON", signedHead("tvnrel1." + b64("not json")), ErrMalformed},
      {"signed, part 2 not base64url", signedHead("tvnrel1.a*b"), ErrMalformed},
      {"other program", manifestWith([](Manifest& m) { m.Product = "tavrin-agent"; }), ErrInvalid,
       R"(release: недопустимое описание выпуска: выпуск другой программы: "tavrin-agent")"},
      {"bad version", manifestWith([](Manifest& m) { m.Version = "1.4"; }), ErrInvalid,
       R"(release: недопустимое описание выпуска: версия "1.4": нужен вид 1.2.3)"},
      {"bad system", manifestWith([](Manifest& m) { m.OS = "Linux"; }), ErrInvalid,
       R"(release: недопустимое описание выпуска: система выпуска названа неверно: "Linux"/"amd64")"},
      {"bad processor", manifestWith([](Manifest& m) { m.Arch = "x"; }), ErrInvalid,
       R"(release: недопустимое описание выпуска: система выпуска названа неверно: "linux"/"x")"},
      {"upper-case hash", manifestWith([](Manifest& m) { m.SHA256 = std::string(64, 'A'); }), ErrInvalid,
       "release: недопустимое описание выпуска: хеш файла должен быть SHA-256: 64 шестнадцатеричных знака в "
       "нижнем регистре"},
      {"size 0", manifestWith([](Manifest& m) { m.Size = 0; }), ErrInvalid,
       "release: недопустимое описание выпуска: размер файла должен быть от 1 байта до 512 МБ"},
      {"size 512 MiB", manifestWith([](Manifest& m) { m.Size = 536870912; }), {}},
      {"size 512 MiB + 1", manifestWith([](Manifest& m) { m.Size = 536870913; }), ErrInvalid},
      {"no signing time", manifestWith([](Manifest& m) { m.Built = 0; }), ErrInvalid,
       "release: недопустимое описание выпуска: не указано время подписи"},
      {"8 languages", manifestWith([](Manifest& m) {
         m.Notes.clear();
         // Makes the codes "aa" to "hh", eight different keys that all pass as language codes.
         for (char c = 'a'; c < 'a' + 8; ++c) m.Notes[std::string(2, c)] = "x";
       }),
       {}},
      {"9 languages", manifestWith([](Manifest& m) {
         m.Notes.clear();
         // One code more, "ii", goes over kMaxNoteLanguages.
         for (char c = 'a'; c < 'a' + 9; ++c) m.Notes[std::string(2, c)] = "x";
       }),
       ErrInvalid, "release: недопустимое описание выпуска: слишком много языков в тексте «что нового»"},
      {"language of 3 letters", manifestWith([](Manifest& m) { m.Notes = {{"rus", "x"}}; }), ErrInvalid,
       R"(release: недопустимое описание выпуска: язык текста «что нового» назван неверно: "rus")"},
      {"4000 Cyrillic letters", manifestWith([](Manifest& m) {
         std::string t;
         // Each letter takes two bytes, so the text has 8000 bytes but 4000 characters. A limit
         // counted in bytes would refuse it.
         for (int i = 0; i < 4000; ++i) t += "ж";
         m.Notes = {{"ru", t}};
       }),
       {}},
      {"4001 letters", manifestWith([](Manifest& m) { m.Notes = {{"ru", std::string(4001, 'x')}}; }), ErrInvalid,
       "release: недопустимое описание выпуска: текст «что нового» длиннее 4000 знаков или повреждён"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    // An old value in the result shows whether a failed call clears it.
    m.Version = "leftover";
    base::Error e = v.Verify(c.token, &m);
    if (!c.want) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_FALSE(m.Version.empty());
      continue;
    }
    // Is looks through the wrapping, so an ErrInvalid with a detail still matches.
    EXPECT_TRUE(base::Is(e, c.want)) << e.Message();
    // "leftover" must be gone, although no manifest was accepted.
    EXPECT_TRUE(m.Version.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

TEST(Token, ProductExpectation) {
  KeyPair k;
  Verifier v = verifierOf({k.Public()});
  Manifest m = good();
  m.Product = "tavrin-agent";
  Manifest out;
  // The same token would fail through Verify, which expects the desktop program.
  EXPECT_FALSE(v.VerifyAs("tavrin-agent", k.Token(testsign::ManifestJSON(m)), &out));
  // The expected name is checked before the manifest's own, so the message quotes "tavrin-other"
  // and not "tavrin-agent".
  base::Error e = v.VerifyAs("tavrin-other", k.Token(testsign::ManifestJSON(m)), &out);
  EXPECT_EQ(e.Message(), R"(release: недопустимое описание выпуска: неизвестная программа: "tavrin-other")");
  // No key at all: nothing verifies.
  EXPECT_TRUE(base::Is(verifierOf({}).Verify(k.Token(testsign::ManifestJSON(good())), &out), ErrBadSignature));
}

TEST(Version, ParseAndOrder) {
  // 99999 is the largest number a part can hold; a null out asks for the check alone.
  for (const char* s : {"1.2.3", "0.0.0", "99999.0.1"}) EXPECT_FALSE(ParseVersion(s, nullptr)) << s;
  // Covers a leading zero, too few and too many parts, a prefix, six digits, blanks on either
  // side, an empty part, an empty text and a sign. ParseVersion does not trim.
  for (const char* s : {"01.2.3", "1.2", "1.2.3.4", "v1.2.3", "100000.0.0", " 1.2.3", "1.2.3 ", "1..3", "", "1.2.-3"})
    EXPECT_EQ(ParseVersion(s, nullptr).Message(), base::Sprintf("release: версия %q: нужен вид 1.2.3", s)) << s;
  Version v;
  ASSERT_FALSE(ParseVersion("12.0.345", &v));
  EXPECT_EQ(v.Major, 12);
  EXPECT_EQ(v.Minor, 0);
  EXPECT_EQ(v.Patch, 345);

  // Comparing as text would put "1.10.0" below "1.9.9". A version that does not parse gives false
  // on either side, so it is neither newer nor older.
  struct {
    const char *a, *b;
    bool newer;
  } order[] = {{"1.10.0", "1.9.9", true}, {"1.2.3", "1.2.3", false}, {"1.2.3", "1.2.4", false},
               {"2.0.0", "1.99999.99999", true}, {"1.0.1", "1.0.0", true}, {"x", "1.0.0", false},
               {"1.0.0", "x", false}};
  for (const auto& o : order) EXPECT_EQ(Newer(o.a, o.b), o.newer) << o.a << " " << o.b;
}

TEST(Keys, Parse) {
  KeyPair k;
  const std::string text = k.PublicText();
  // 32 bytes are 256 bits, and 43 letters of 6 bits are the fewest that hold them.
  EXPECT_EQ(text.size(), 43u);
  std::vector<PublicKey> keys;
  // The blank entries are skipped, and the spaces around the real key do not matter.
  ASSERT_FALSE(ParsePublicKeys({"", " " + text + " ", "  "}, &keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], k.Public());
  const std::string keyErr = "release: открытый ключ должен быть 32 байтами в base64url";
  // The first entry is good, so this shows that one bad entry fails the whole list.
  EXPECT_EQ(ParsePublicKeys({text, "abc"}, &keys).Message(), keyErr);
  EXPECT_EQ(keys.size(), 1u);  // untouched on failure
  PublicKey one;
  // One letter more decodes to 33 bytes, and 42 letters have room for only 31. The "=" is refused
  // because the text must be unpadded.
  EXPECT_EQ(ParsePublicKey(text + "A", &one).Message(), keyErr);
  EXPECT_EQ(ParsePublicKey(text.substr(0, 42), &one).Message(), keyErr);
  EXPECT_EQ(ParsePublicKey(text + "=", &one).Message(), keyErr);

  Verifier v;
  EXPECT_EQ(NewVerifier({PublicKey(31)}, &v).Message(), "release: неверная длина открытого ключа");
  // The verifier keeps its own copy.
  std::vector<PublicKey> mine = {k.Public()};
  ASSERT_FALSE(NewVerifier(mine, &v));
  // Changes the caller's list after the verifier was made.
  mine[0][0] ^= 1;
  EXPECT_EQ(v.keys()[0], k.Public());

  // The keys of this build parse.
  std::vector<PublicKey> built;
  EXPECT_FALSE(EmbeddedKeys(&built));
}

TEST(Manifest, Note) {
  Manifest m;
  // "en" is present but blank, so the Russian text is used, trimmed. "de" has its own text and
  // needs no fallback.
  m.Notes = {{"en", "   "}, {"ru", " слово "}, {"de", "Wort"}};
  EXPECT_EQ(m.Note("en"), "слово");
  EXPECT_EQ(m.Note("de"), "Wort");
  // Without "ru" the search goes through the languages in order and passes over the blank "de".
  m.Notes = {{"de", " "}, {"fr", "mot"}};
  EXPECT_EQ(m.Note("en"), "mot");
  m.Notes.clear();
  EXPECT_EQ(m.Note("ru"), "");
}

}  // namespace
}  // namespace release
