/*
 * Pins down how manifests are parsed, serialized, identified, validated and searched, down to the
 * exact Russian error texts. Small builders make entries and packed forms, tables of cases feed
 * them to Parse and Validate, and each refusal is compared with a fixed prefix plus its own
 * detail. Golden files fix the canonical bytes and the ID taken from them. The cost tests call the
 * internal forms of validation and the blob list with a chosen hash key, and read running work
 * counters that have to be zeroed before each measurement.
 */
#include "pkg/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/siphash.h"
#include "pkg/manifest/internal.h"

namespace manifest {
namespace {

// Expected messages are this prefix plus a detail. A path failure keeps its own "manifest:
// недопустимый путь" text after it, so "manifest:" then appears twice.
const std::string kPrefix = "manifest: манифест не прошёл проверку: ";

// Hashes are 64 lower-case hex digits, so use letters from a to f. Entries given the same letter
// count as the same content and must agree in size and packed form.
std::string H(char c) { return std::string(64, c); }

Entry E(std::string path, int64_t size, char hash, std::optional<Packed> z = std::nullopt) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.SHA256 = H(hash);
  e.Packed = std::move(z);
  return e;
}

// Takes the hash as it is, where E repeats one letter: needed for malformed hashes and for long
// lists of distinct ones.
Entry EH(std::string path, int64_t size, std::string hash) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.SHA256 = std::move(hash);
  return e;
}

Packed Z(int64_t size, char hash, std::string codec = "zstd") { return Packed{std::move(codec), size, H(hash)}; }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read
// the caller therefore goes on with whatever text came back.
std::string readTestdata(const std::string& name) {
  std::string out;
  base::Error err = base::ReadFile(std::string(TAVRIN_TEST_DATA) + "/" + name, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(Canonical, GoldenFixture) {
  Manifest m;
  ASSERT_FALSE(Parse(readTestdata("fixture.json"), &m));
  ASSERT_FALSE(m.Validate({})) << m.Validate({}).Message();
  // A copy, not a reference: a reference would change along with the list if Canonical sorted it
  // in place, and the comparison below would pass regardless.
  const std::string first = m.Files.front().Path;

  std::string canon;
  ASSERT_FALSE(m.Canonical(&canon));
  EXPECT_EQ(canon, readTestdata("canonical.json"));
  EXPECT_EQ(m.Files.front().Path, first) << "Canonical must not reorder the manifest";

  std::string id;
  ASSERT_FALSE(m.ID(&id));
  // Compared with the whole text of the file, so even a line end after the digest would count as a
  // difference.
  EXPECT_EQ(id, readTestdata("canonical.sha256"));  // as sha256sum computes it

  // The canonical bytes parse back to the same entries.
  Manifest again;
  ASSERT_FALSE(Parse(canon, &again));
  std::string canon2;
  ASSERT_FALSE(again.Canonical(&canon2));
  EXPECT_EQ(canon2, canon);
}

TEST(Canonical, OrderAndOmittedMembers) {
  // The expected order is by bytes: "B.txt" (0x42), "a.txt" (0x61), "b.txt" (0x62). Canonical does
  // not validate: it writes this list although two of its paths differ only in case.
  Manifest m{1, {E("b.txt", 1, 'b'), E("B.txt", 2, 'c'), E("a.txt", 3, 'a')}};
  std::string out;
  ASSERT_FALSE(m.Canonical(&out));
  // A false Exec and an absent Packed leave no "x" or "z" member at all. Writing them out as false
  // or null would change the bytes, and with them the ID.
  EXPECT_EQ(out, "{\"v\":1,\"files\":[{\"p\":\"B.txt\",\"s\":2,\"h\":\"" + H('c') +
                     "\"},{\"p\":\"a.txt\",\"s\":3,\"h\":\"" + H('a') + "\"},{\"p\":\"b.txt\",\"s\":1,\"h\":\"" +
                     H('b') + "\"}]}");
  EXPECT_EQ(m.Files[0].Path, "b.txt");

  // Neither version 7 nor an empty list would pass Validate, yet both are written as they stand.
  // The text from the call above is replaced, not appended to.
  Manifest empty{7, {}};
  ASSERT_FALSE(empty.Canonical(&out));
  EXPECT_EQ(out, "{\"v\":7,\"files\":[]}");
}

TEST(Parse, AcceptsAndRefuses) {
  const std::string entry = "{\"p\":\"a\",\"s\":1,\"h\":\"" + H('a') + "\"}";
  const std::string doc = "{\"v\":1,\"files\":[" + entry + "]}";
  Manifest m;
  ASSERT_FALSE(Parse(doc + " \n\r\t", &m));
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].SHA256, H('a'));

  // Member names match without regard to case; null leaves the zero value.
  ASSERT_FALSE(Parse("{\"V\":2,\"Files\":[{\"P\":\"x\",\"S\":5,\"H\":null,\"X\":true,\"z\":{\"C\":\"zstd\",\"S\":1,"
                     "\"H\":\"" + H('b') + "\"}}]}",
                     &m));
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.Files[0].Path, "x");
  // The first document left a hash in m, so the empty value also shows that Parse carries nothing
  // over from the manifest it is given.
  EXPECT_EQ(m.Files[0].SHA256, "");
  EXPECT_TRUE(m.Files[0].Exec);
  ASSERT_TRUE(m.Files[0].Packed);
  EXPECT_EQ(m.Files[0].Packed->Size, 1);

  const std::string extra = kPrefix + "лишние данные после манифеста";
  // After a complete manifest only white space may follow. The last tail is a second whole
  // manifest, refused like stray text.
  for (const std::string& tail : std::vector<std::string>{" {}", "]", "}", " x", "\n1", doc}) {
    base::Error err = Parse(doc + tail, &m);
    EXPECT_TRUE(base::Is(err, ErrManifest)) << tail;
    EXPECT_EQ(err.Message(), extra) << tail;
  }

  // Each of these fails inside the document, so the message must differ from the one for trailing
  // data. The size 9223372036854775808 is 2^63, one above the largest int64_t, and 1e3 is refused
  // for its notation although its value is whole.
  const std::string bad[] = {
      "{\"v\":1,\"files\":[{\"p\":\"a\",\"s\":1,\"h\":\"" + H('a') + "\",\"extra\":1}]}",  // undeclared in entry
      "{\"v\":1,\"files\":[],\"comment\":\"\"}",                                            // undeclared at top
      "{\"v\":2,\"files\":[{\"p\":\"a\",\"s\":1,\"z\":{\"c\":\"zstd\",\"level\":3}}]}",     // undeclared in packed
      "{\"v\":1.0,\"files\":[]}",                                                          // not an integer
      "{\"v\":1,\"files\":[{\"s\":1e3}]}",
      "{\"v\":1,\"files\":[{\"s\":9223372036854775808}]}",  // does not fit
      "{\"v\":1,\"files\":[{\"x\":\"true\"}]}",             // wrong type
      "{\"v\":1,\"files\":{}}",
      "[]",
      "{\"v\":1,\"files\":[",
      "",
      "{\"files\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
  };
  for (const std::string& b : bad) {
    base::Error err = Parse(b, &m);
    ASSERT_TRUE(err) << b;
    EXPECT_TRUE(base::Is(err, ErrManifest)) << b;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Message().rfind(kPrefix, 0), 0u) << err.Message();
    EXPECT_NE(err.Message(), extra) << b;
  }
}

// One row of the Validate table; msg holds just the part after kPrefix.
struct ValidateCase {
  const char* name;
  Manifest m;
  // In order: number of files, size of one file, total size. Zero sets no bound, so {0, 10, 0}
  // limits only the size of each file.
  Limits limits;
  std::string msg;  // empty: valid
};

TEST(Validate, Table) {
  // Limits are inclusive: 10 + 20 = 30 passes a total of 30, while 10 + 21 = 31 fails. That
  // failing row ends with an entry whose hash is malformed, and the total is still what gets
  // reported, so the earliest entry at fault decides. Raw and packed hashes share one space:
  // H('b') as a raw file of 4 bytes clashes with H('b') as a packed form of 5.
  const ValidateCase cases[] = {
      {"minimal", {1, {E("a", 0, 'a')}}, {}, ""},
      {"version 0", {0, {E("a", 1, 'a')}}, {}, "версия формата 0, поддерживаются 1 и 2"},
      {"version 3", {3, {E("a", 1, 'a')}}, {}, "версия формата 3, поддерживаются 1 и 2"},
      {"no files", {1, {}}, {}, "нет файлов"},
      {"max files reached", {1, {E("a", 1, 'a'), E("b", 1, 'b')}}, {2, 0, 0}, ""},
      {"max files exceeded", {1, {E("a", 1, 'a'), E("b", 1, 'b')}}, {1, 0, 0}, "файлов 2, допустимо 1"},
      {"traversal",
       {1, {E("a/../b", 1, 'a')}},
       {},
       "manifest: недопустимый путь: \"a/../b\": переход по каталогам"},
      {"backslash not canonical", {1, {E("dir\\file.txt", 1, 'a')}}, {}, "путь \"dir\\\\file.txt\" не в каноническом виде"},
      {"upper-case hash", {1, {EH("a", 1, std::string(63, 'a') + "A")}}, {}, "\"a\": неверный хеш"},
      {"short hash", {1, {EH("a", 1, std::string(63, 'a'))}}, {}, "\"a\": неверный хеш"},
      {"negative size", {1, {E("a", -1, 'a')}}, {}, "\"a\": недопустимый размер -1"},
      {"max file size", {1, {E("a", 10, 'a')}}, {0, 10, 0}, ""},
      {"over max file size", {1, {E("a", 11, 'a')}}, {0, 10, 0}, "\"a\": недопустимый размер 11"},
      {"hash with two sizes",
       {1, {E("a", 10, 'a'), E("b", 11, 'a')}},
       {},
       "у хеша " + H('a') + " два разных размера"},
      {"packed in version 1", {1, {E("a", 10, 'a', Z(5, 'b'))}}, {}, "\"a\": сжатый файл в манифесте формата 1"},
      {"unknown codec",
       {2, {E("a", 10, 'a', Z(5, 'b', "gzip"))}},
       {},
       "\"a\": неизвестный способ сжатия \"gzip\""},
      {"bad packed hash",
       {2, {E("a", 10, 'a', Packed{"zstd", 5, "B" + std::string(63, 'b')})}},
       {},
       "\"a\": неверный хеш сжатого файла"},
      {"packed as large as raw",
       {2, {E("a", 10, 'a', Z(10, 'b'))}},
       {},
       "\"a\": сжатый файл должен быть меньше исходного"},
      {"packed empty", {2, {E("a", 10, 'a', Z(0, 'b'))}}, {}, "\"a\": сжатый файл должен быть меньше исходного"},
      {"packed one byte smaller", {2, {E("a", 10, 'a', Z(9, 'b'))}}, {}, ""},
      {"packed hash clashes with a raw size",
       {2, {E("x", 4, 'b'), E("a", 10, 'a', Z(5, 'b'))}},
       {},
       "у хеша " + H('b') + " два разных размера"},
      {"same content, packed once",
       {2, {E("a", 10, 'a', Z(5, 'b')), E("c", 10, 'a')}},
       {},
       "у одинаковых файлов " + H('a') + " разный сжатый вид"},
      {"same content, packed alike", {2, {E("a", 10, 'a', Z(5, 'b')), E("c", 10, 'a', Z(5, 'b'))}}, {}, ""},
      {"case collision",
       {1, {E("Data/a.txt", 1, 'a'), E("data/A.TXT", 1, 'b')}},
       {},
       "пути \"Data/a.txt\" и \"data/A.TXT\" совпадают без учёта регистра"},
      {"Cyrillic case collision",
       {1, {E("Игра/Файл.txt", 1, 'a'), E("игра/ФАЙЛ.txt", 1, 'b')}},
       {},
       "пути \"Игра/Файл.txt\" и \"игра/ФАЙЛ.txt\" совпадают без учёта регистра"},
      {"Cyrillic letters outside the basic alphabet collide too",
       {1, {E("Ѐ/Ї.txt", 1, 'a'), E("ѐ/ї.TXT", 1, 'b')}},
       {},
       "пути \"Ѐ/Ї.txt\" и \"ѐ/ї.TXT\" совпадают без учёта регистра"},
      {"letters past the Cyrillic alphabet and Latin ones collide too",
       {1, {E("Ѡ/Äb.txt", 1, 'a'), E("ѡ/äB.TXT", 1, 'b')}},
       {},
       "пути \"Ѡ/Äb.txt\" и \"ѡ/äB.TXT\" совпадают без учёта регистра"},
      {"a sign whose lower case is ASCII collides with the letter",
       {1, {E("k.txt", 1, 'a'), E("\u212A.txt", 1, 'b')}},  // the Kelvin sign
       {},
       "пути \"k.txt\" и \"\u212A.txt\" совпадают без учёта регистра"},
      {"same letters in other scripts do not collide",
       {1, {E("Cat.txt", 1, 'a'), E("Саt.txt", 1, 'b')}},  // Cyrillic С and а
       {},
       ""},
      {"total equal to limit", {1, {E("a", 10, 'a'), E("b", 20, 'b')}}, {0, 0, 30}, ""},
      {"total crosses limit at its entry",
       {1, {E("a", 10, 'a'), E("b", 21, 'b'), EH("c", 1, "bad")}},
       {0, 0, 30},
       "общий размер больше 30 байт"},
      {"version 2 without packed", {2, {E("a", 1, 'a')}}, {}, "манифест без сжатых файлов пишется в формате 1"},
      {"file and folder",
       {1, {E("a", 1, 'a'), E("A/b", 1, 'b')}},
       {},
       "\"a\" — файл, но внутри него лежит \"A/b\""},
      {"Cyrillic file and folder",
       {1, {E("x/Папка/Файл", 1, 'a'), E("X/папка", 1, 'b')}},
       {},
       "\"X/папка\" — файл, но внутри него лежит \"x/Папка/Файл\""},
      {"file and folder after a run of shared folders",
       {1, {E("d/e/a", 1, 'a'), E("d/e/b", 1, 'b'), E("d/e/b/c", 1, 'c'), E("d/e/c", 1, 'd')}},
       {},
       "\"d/e/b\" — файл, но внутри него лежит \"d/e/b/c\""},
      {"file and folder, folder first and far apart",
       {1, {E("q/w/1", 1, 'a'), E("q/w/2", 1, 'b'), E("r", 1, 'c'), E("Q/W", 1, 'd')}},
       {},
       "\"Q/W\" — файл, но внутри него лежит \"q/w/1\""},
      {"prefix without slash is fine", {1, {E("ab", 1, 'a'), E("abc/d", 1, 'b'), E("a b/c", 1, 'c')}}, {}, ""},
  };
  for (const ValidateCase& c : cases) {
    base::Error err = c.m.Validate(c.limits);
    if (c.msg.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, ErrManifest)) << c.name;
    // A bad path keeps its wording but not its identity: callers of Validate see ErrManifest,
    // whereas CleanPath itself returns ErrPath.
    EXPECT_FALSE(base::Is(err, ErrPath)) << c.name;
    EXPECT_EQ(err.Message(), kPrefix + c.msg) << c.name;
  }
}

// Validate works a few entries ahead of its checks: rules between entries far
// apart, and late in a long list, hold as in a short one.
TEST(Validate, LongListClashesFarApart) {
  // Entry i has path "d/f" and size both built from 100 + i, and a hash of 61 letters plus those
  // three digits, 64 in all. Nothing clashes until a test changes one entry.
  auto list = [] {
    Manifest m{2, {}};
    for (int i = 0; i < 40; i++) {
      const std::string n = std::to_string(100 + i);
      m.Files.push_back(EH("d/f" + n, 100 + i, std::string(61, 'a') + n));
    }
    // Version 2 is refused without a packed file, so one entry has to carry one; 50 bytes is below
    // its raw size of 100.
    m.Files[0].Packed = Z(50, 'b');
    return m;
  };
  Manifest ok = list();
  EXPECT_FALSE(ok.Validate({})) << ok.Validate({}).Message();

  // Each variant breaks one rule against a distant entry: 37 repeats the path of 3 in other case,
  // 30 (130 bytes) takes the hash of 5 (105 bytes), and 33 lies inside the file of 2. The bad path
  // is the very last entry.
  Manifest caseClash = list();
  caseClash.Files[37].Path = "D/F103";
  Manifest sizeClash = list();
  sizeClash.Files[30].SHA256 = sizeClash.Files[5].SHA256;
  Manifest folderClash = list();
  folderClash.Files[33].Path = "D/f102/x";
  Manifest badPath = list();
  badPath.Files[39].Path = "d/f1?";
  const std::pair<Manifest*, std::string> cases[] = {
      {&caseClash, "пути \"d/f103\" и \"D/F103\" совпадают без учёта регистра"},
      {&sizeClash, "у хеша " + std::string(61, 'a') + "105 два разных размера"},
      {&folderClash, "\"d/f102\" — файл, но внутри него лежит \"D/f102/x\""},
      {&badPath, "manifest: недопустимый путь: \"d/f1?\": запрещённый символ '?'"},
  };
  for (const auto& [m, msg] : cases) {
    base::Error err = m->Validate({});
    ASSERT_TRUE(err) << msg;
    EXPECT_EQ(err.Message(), kPrefix + msg);
  }
}

// Keys gathered into a few table slots, as whoever writes a manifest can
// gather them under a hash key they know (here the tables' first key is
// given): validation and the blob list still look at no more than a few
// times the slots an ordinary list of the same length costs, and give the
// same answers.
TEST(Validate, KeysGatheredInFewSlotsCostLinearWork) {
  const base::HashKey key{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  // Must stay a power of two, since 4 * n - 1 serves as a bit mask below: 16384 slots, mask 16383.
  constexpr size_t n = 4096;
  // No table has more than 4n slots: texts whose hash is below 256 in the
  // bits of 4n slots all start in the first 256 slots of every table.
  auto text = [](const char* form, uint64_t i) {
    char buf[80];
    std::snprintf(buf, sizeof buf, form, static_cast<unsigned long long>(i));
    return std::string(buf);
  };
  auto gathered = [&](const char* form) {
    std::vector<std::string> out;
    // About one text in 64 passes the filter (256 of 16384), so filling the list takes some
    // 262,000 hashes for each form.
    for (uint64_t i = 0; out.size() < n; i++) {
      std::string t = text(form, i);
      if ((base::SipHash13(key, t) & (4 * n - 1)) < 256) out.push_back(std::move(t));
    }
    return out;
  };
  const std::vector<std::string> hashes = gathered("cccccccccccccccccccccccccccccccccccccccccccccccc%016llx");
  const std::vector<std::string> paths = gathered("f%08llx");
  auto list = [&](bool gatherHashes, bool gatherPaths) {
    Manifest m{1, {}};
    // Sizes run from 1 to n, one for each distinct hash, so the list is valid and yields exactly n
    // blobs.
    for (size_t i = 0; i < n; i++)
      m.Files.push_back(EH(gatherPaths ? paths[i] : text("g%08llx", i), static_cast<int64_t>(i) + 1,
                           gatherHashes ? hashes[i] : text("%064llx", i)));
    return m;
  };
  // Slots looked at by Validate and Blobs, and the restarts under a new key.
  auto work = [&](const Manifest& m, uint64_t* rekeys) {
    detail::tableProbes() = 0;
    detail::tableRekeys() = 0;
    base::Error err = detail::validate(m, {}, nullptr, key);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(detail::blobs(m, key).size(), n);
    *rekeys = detail::tableRekeys();
    return detail::tableProbes();
  };
  uint64_t rekeys = 0;
  const uint64_t normal = work(list(false, false), &rekeys);
  // The baseline must be free of restarts, or the bound of three times its cost would be too
  // generous.
  EXPECT_EQ(rekeys, 0u);
  struct Case {
    const char* name;
    bool hashes, paths;
  };
  for (const Case& c : {Case{"hashes", true, false}, Case{"paths", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    Manifest m = list(c.hashes, c.paths);
    const uint64_t crafted = work(m, &rekeys);
    // Guards the test itself: if table sizes or hashing change so that these keys no longer
    // gather, the cost bound would hold without proving anything.
    EXPECT_GE(rekeys, 1u) << "the keys did not gather";
    EXPECT_LE(crafted, 3 * normal) << "normal " << normal;
    // A clash at the end is still the one reported.
    m.Files.push_back(m.Files.front());
    // The copy has the hash of the first entry but size 2 instead of 1. Its new path avoids a path
    // collision, which leaves the two sizes as the only clash.
    m.Files.back().Size++;
    m.Files.back().Path = "zz";
    base::Error err = detail::validate(m, {}, nullptr, key);
    EXPECT_EQ(err.Message(), kPrefix + "у хеша " + m.Files.front().SHA256 + " два разных размера");
  }
}

// A path over the length limit is refused before any work on it: one path
// may be as long as the whole manifest, and folding it (a key three times
// its length, every folder of it recorded) would cost many times its size.
// Only the other paths are folded, wherever the long one stands.
TEST(Validate, APathOverTheLimitIsRefusedBeforeAnyWorkOnIt) {
  std::string folders;
  while (folders.size() < (1 << 20)) folders += "a/";
  // Without this the path would end in "/" and have an empty last segment; now its length is the
  // only rule it breaks.
  folders += "a";
  struct Case {
    const char* name;
    std::string path;
    size_t at;  // its place among 20 ordinary entries
  };
  const Case cases[] = {
      {"folders, first", folders, 0},
      {"folders, among others", folders, 5},
      {"one segment, last", std::string(1 << 20, 'a'), 20},
      {"one byte over", std::string(201, 'a'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m{1, {}};
    for (int i = 0; i < 20; i++) m.Files.push_back(E((i < 10 ? "d/f0" : "d/f") + std::to_string(i), 1, 'a'));
    m.Files.insert(m.Files.begin() + static_cast<std::ptrdiff_t>(c.at), E(c.path, 1, 'a'));
    // The twenty ordinary paths have 5 bytes each, so the bound is 100.
    uint64_t others = 0;
    for (size_t i = 0; i < m.Files.size(); i++)
      if (i != c.at) others += m.Files[i].Path.size();
    // The counter belongs to the current thread, and foldPath adds the full length of a path on
    // entry. Folding even the 201-byte path once would exceed the bound.
    detail::foldedBytes() = 0;
    EXPECT_EQ(m.Validate({}).Message(), kPrefix + "manifest: недопустимый путь: длиннее 200 байт");
    EXPECT_LE(detail::foldedBytes(), others);
  }
}

// A cancelled context stops the validation with its own error.
TEST(Validate, StopsWhenTheContextEnds) {
  Manifest m{1, {}};
  for (int i = 0; i < 10000; i++) {
    char h[65];
    std::snprintf(h, sizeof h, "%064d", i);
    m.Files.push_back(EH(base::Sprintf("f%d", i), 1, h));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(m.Validate({}, ctx));
  cancel();
  // The same manifest passes before the cancel and again without a context, so the error can come
  // only from the context.
  EXPECT_TRUE(base::Is(m.Validate({}, ctx), base::ErrCanceled));
  EXPECT_FALSE(m.Validate({}));
}

TEST(Derived, BlobsTotalFormatAndEntryBlob) {
  Manifest m{2, {E("a", 10, 'c', Z(5, 'd')), E("b", 3, 'a'), E("c", 3, 'a'), E("d", 10, 'c', Z(5, 'd'))}};
  std::vector<Blob> blobs = m.Blobs();
  // Blobs are listed once each, in order of hash, and a packed form replaces its raw file: H('c')
  // is missing, and H('d') comes last although its entry is first.
  EXPECT_EQ(blobs, (std::vector<Blob>{{H('a'), 3}, {H('d'), 5}}));
  // Counts raw sizes with repeats: 10 + 3 + 3 + 10.
  EXPECT_EQ(m.TotalSize(), 26);
  EXPECT_EQ(m.Format(), 2);
  EXPECT_EQ(m.Files[0].Blob(), (Blob{H('d'), 5}));
  EXPECT_EQ(m.Files[1].Blob(), (Blob{H('a'), 3}));
  Manifest plain{1, {E("b", 3, 'a')}};
  EXPECT_EQ(plain.Format(), 1);
  EXPECT_TRUE(Manifest{}.Blobs().empty());
  EXPECT_EQ(Manifest{}.TotalSize(), 0);
}

TEST(Find, IgnoresCaseAndBackslashes) {
  // Two paths here differ only in case, which Validate would refuse; Find does not need a valid
  // manifest.
  Manifest m{1, {E("data/x", 1, 'a'), E("bin/game.exe", 2, 'b'), E("BIN/GAME.EXE", 3, 'c'), E("Игры/Старт.exe", 4, 'd')}};
  Entry e;
  ASSERT_TRUE(m.Find("BIN\\Game.EXE", &e));
  EXPECT_EQ(e.Path, "bin/game.exe");  // the first in list order
  ASSERT_TRUE(m.Find("игры\\СТАРТ.EXE", &e));
  EXPECT_EQ(e.Size, 4);
  EXPECT_FALSE(m.Find("bin/game", &e));
  // A miss clears the result: e still held the entry found just before.
  EXPECT_EQ(e, Entry{});
}

}  // namespace
}  // namespace manifest
