/*
 * Checks the base64 functions from both sides: known pairs must convert each way in both forms,
 * and malformed texts must be refused. Together the two tables pin the rule that a byte string has
 * exactly one text per form.
 */
#include "pkg/base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::Base64;

TEST(Base64, BothFormsAndBack) {
  // The short rows cover tails of one, two and three bytes. The 48-byte row yields 64 characters,
  // each sextet value once and in order, so a wrong entry in either alphabet shows.
  struct Case {
    std::string bytes;
    std::string standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xff\xfe", "//4=", "__4"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                   "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::EncodeBase64(c.bytes, Base64::Standard), c.standard);
    EXPECT_EQ(base::EncodeBase64(c.bytes, Base64::URL), c.url);
    // Starts non-empty so that the empty row proves the decoder clears old content.
    std::string out = "x";
    ASSERT_TRUE(base::DecodeBase64(c.standard, Base64::Standard, &out)) << c.standard;
    EXPECT_EQ(out, c.bytes) << c.standard;
    ASSERT_TRUE(base::DecodeBase64(c.url, Base64::URL, &out)) << c.url;
    EXPECT_EQ(out, c.bytes) << c.url;
  }
}

// Each byte string has one text: anything else is refused.
TEST(Base64, RefusesWhatNoEncodingWrites) {
  // Rows are grouped by the reason for refusal. "QR" fails because R is 17, whose low four bits
  // are not zero, while "QQ" would pass.
  struct Case {
    Base64 form;
    std::vector<std::string> texts;
    const char* why;
  } cases[] = {
      {Base64::URL, {"abcde", "a"}, "a length no encoding has"},
      {Base64::URL, {"ab=", "Zg==", "Zm8="}, "padding"},
      {Base64::URL, {"a+b/", "Zm9+"}, "the other alphabet"},
      {Base64::URL, {"QR", "QS", "QT", "QUF", "QUG", "QUH", "-_9"}, "bits after the last byte"},
      {Base64::Standard, {"Zg", "Zg=", "Zm8", "Zg===", "Z===", "====", "Zm8=="}, "padding missing or wrong"},
      {Base64::Standard, {"Zg=A", "Zg==Zg==", "=Zg="}, "padding inside"},
      {Base64::Standard, {"Zh==", "Zm9="}, "bits after the last byte"},
      {Base64::Standard, {"-_8=", "Zm9_"}, "the other alphabet"},
      {Base64::Standard, {"Zm 9", "Zm9\n"}, "other characters"},
  };
  for (const Case& c : cases)
    for (const std::string& t : c.texts) {
      std::string out;
      // The output is not checked, since it is unspecified after a failure.
      EXPECT_FALSE(base::DecodeBase64(t, c.form, &out)) << t << ": " << c.why;
    }
}

}  // namespace
