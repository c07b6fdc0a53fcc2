/*
 * Checks the text helpers against fixed expected results, mostly through tables of inputs and
 * wanted outputs. Each table loop prints the input on a mismatch, so a failing row can be found
 * without a debugger. A new edge case usually needs just one more row.
 */
#include "pkg/base/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodesEachByteAsTwoDigits) {
  EXPECT_EQ(base::Hex(""), "");
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string at once.
  EXPECT_EQ(base::Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  std::string lower, upper;
  base::AppendHexByte(lower, 0xab);
  base::AppendHexByte(upper, 0xab, true);
  EXPECT_EQ(lower, "ab");
  EXPECT_EQ(upper, "AB");
}

TEST(IsHexDigest, SixtyFourLowerCaseDigits) {
  const std::string ok = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(base::IsHexDigest(ok));
  EXPECT_TRUE(base::IsHexDigest(std::string(64, '0')));
  // Covers the empty text, lengths 63 and 65, the first letter past 'f', an upper-case digit and a
  // full-length run of blanks.
  for (const std::string& bad : {std::string(), ok.substr(1), ok + "0", std::string(63, 'a') + "g",
                                 "E" + ok.substr(1), std::string(64, ' ')})
    EXPECT_FALSE(base::IsHexDigest(bad)) << bad;
  // Every byte value, at each place of an eight-byte word.
  for (int b = 0; b < 256; b++) {
    const bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
    // These places are bytes 0, 5, 7 and 7 of words 0, 1, 3 and 7, so both ends of a word, its
    // middle and the final word are tried; a borrow between neighbouring bytes would show up here.
    for (size_t at : {0, 13, 31, 63}) {
      std::string s = ok;
      s[at] = static_cast<char>(b);
      EXPECT_EQ(base::IsHexDigest(s), hex) << b << " at " << at;
    }
  }
}

TEST(PercentEncode, KeepsUnreservedAndListedBytes) {
  struct Case {
    std::string in, keep;
    base::Blank blank;
    std::string want;
  } cases[] = {
      {"aZ09-_.~", "", base::Blank::Escape, "aZ09-_.~"},
      {"a b", "", base::Blank::Escape, "a%20b"},
      {"a b", "", base::Blank::Plus, "a+b"},
      {"a+b&c=d", "", base::Blank::Plus, "a%2Bb%26c%3Dd"},
      {"a/b:c", "/", base::Blank::Escape, "a/b%3Ac"},
      {"/home/u/-x y%", "/", base::Blank::Escape, "/home/u/-x%20y%25"},
      {"$&+:=@/", "$&+:=@", base::Blank::Escape, "$&+:=@%2F"},
      {"\xd0\xaf", "", base::Blank::Escape, "%D0%AF"},
      {std::string("\0", 1), "", base::Blank::Escape, "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PercentEncode(c.in, c.keep, c.blank), c.want) << c.in;
}

TEST(SplitList, SplitsAtAnySeparatorAndDropsEmptyItems) {
  using V = std::vector<std::string>;
  // The rows also pin down that blanks around an item are kept, and that a semicolon separates
  // only when seps lists it.
  struct Case {
    std::string in, seps;
    V want;
  } cases[] = {
      {"", ",", V{}},
      {",,", ",", V{}},
      {"a", ",", V{"a"}},
      {"a,b", ",", V{"a", "b"}},
      {",a,,b,", ",", V{"a", "b"}},
      {"a;b,c", ",", V{"a;b", "c"}},
      {"a;b,c", ",;", V{"a", "b", "c"}},
      {" a , b ", ",", V{" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::SplitList(c.in, c.seps), c.want) << c.in;
}

TEST(CleanPath, ResolvesStepsLexically) {
  // Rooted and relative paths are paired on purpose: "/.." stops at "/", while "../a" keeps its
  // step because nothing before it can be taken back.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/b", "a/b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"/api/v1/../v2/./x", "/api/v2/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
