#include "pkg/urlx/urlx.h"

#include <gtest/gtest.h>

namespace urlx {
namespace {

TEST(URLParse, Parts) {
  URL u;
  ASSERT_TRUE(Parse("HTTPS://user:pw@Pics.Example.net:443/a%20b/c?x=1&y#frag", &u));
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasUser);
  EXPECT_EQ(u.user, "user:pw");
  EXPECT_EQ(u.host, "Pics.Example.net");
  EXPECT_EQ(u.port, "443");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.rawPath, "/a%20b/c");
  EXPECT_EQ(u.rawQuery, "x=1&y");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(u.String(), "https://user:pw@Pics.Example.net:443/a%20b/c?x=1&y#frag");

  ASSERT_TRUE(Parse("https://[::1]:8443/x", &u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.Host(), "[::1]:8443");
  ASSERT_TRUE(Parse("mailto:a@b", &u));
  EXPECT_EQ(u.opaque, "a@b");
  ASSERT_TRUE(Parse("https://h/a b\\c", &u));
  EXPECT_EQ(u.String(), "https://h/a%20b%5Cc");
}

TEST(URLParse, Refused) {
  URL u;
  for (const char* s : {"https://h/\n", "https://h:8x/", "https://a b/", "https://h/%zz", "https://h/%4", ":x",
                        "https://[::1/", "https://h\\x/"})
    EXPECT_FALSE(Parse(s, &u)) << s;
}

TEST(URLQuery, EncodeSortedAndSet) {
  Values v;
  ASSERT_TRUE(ParseQuery("b=2&a=x+y&app=0&&c=%41", &v));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[1].second, "x y");
  SetValue(&v, "lang", "ru");
  DelValue(&v, "app");
  EXPECT_EQ(EncodeQuery(v), "a=x+y&b=2&c=A&lang=ru");
  EXPECT_FALSE(ParseQuery("a=%x1&b=2", &v));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, "b");
}

TEST(URLResolve, References) {
  URL base;
  ASSERT_TRUE(Parse("https://a.example/x/y/z?q=1", &base));
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://b.example/p", "https://b.example/p"},
      {"//c.example/p?r", "https://c.example/p?r"},
      {"/abs", "https://a.example/abs"},
      {"rel", "https://a.example/x/y/rel"},
      {"../up", "https://a.example/x/up"},
      {"?only", "https://a.example/x/y/z?only"},
  };
  for (const auto& c : cases) {
    URL r;
    ASSERT_TRUE(Resolve(base, c.ref, &r)) << c.ref;
    EXPECT_EQ(r.String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace urlx
