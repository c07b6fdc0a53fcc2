#include <gtest/gtest.h>

#include "pkg/jsonx/codec.h"

namespace jt {
struct Inner {
  int64_t n = 0;
  std::string s;
};
JSONX_RECORD(Inner, JSONX_F(n, "n"), JSONX_OPT(s, "s"));

struct Outer {
  std::string name;
  Inner in;
  std::vector<Inner> list;
  std::optional<std::vector<int64_t>> maybe;
  bool flag = false;
  base::Time at;
  std::map<std::string, std::string> m;
};
JSONX_RECORD(Outer, JSONX_F(name, "name"), JSONX_EMBED(in), JSONX_F(list, "list"), JSONX_F(maybe, "maybe"),
             JSONX_OPT(flag, "flag"), JSONX_OPT(at, "at"), JSONX_OPT(m, "m"));
}  // namespace jt

TEST(JsonxSmoke, RoundTrip) {
  jt::Outer o;
  ASSERT_FALSE(jsonx::Decode(R"({"NAME":"a<b","n":5,"list":[{"n":1,"s":"x"}],"maybe":null,"x":[1,{"y":2}],"at":"2026-01-02T03:04:05.5+03:00","m":{"b":"2","a":"1"}})", o));
  EXPECT_EQ(o.name, "a<b");
  EXPECT_EQ(o.in.n, 5);
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_EQ(jsonx::Encode(o), R"({"name":"a\u003cb","n":5,"list":[{"n":1,"s":"x"}],"maybe":null,"at":"2026-01-02T03:04:05.5+03:00","m":{"a":"1","b":"2"}})");
  EXPECT_TRUE(base::Is(jsonx::DecodeStrict(R"({"name":"a","zz":1})", o), jsonx::ErrDecode));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"name":"a"} x)", o), jsonx::ErrTrailingData));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"n":1.5})", o), jsonx::ErrDecode));
  std::string deep(10000, '[');
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"x":)" + deep, o), jsonx::ErrTooDeep));
}
