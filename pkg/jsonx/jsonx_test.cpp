/*
 * Exercises the typed JSON codec from both ends: values are encoded and compared with exact text,
 * and texts are decoded and compared with values or with the kind of error they must give. The
 * small records in namespace jt are described beside their types, because the codec finds a
 * description by the namespace of the type. Encode, Decode and DecodeStrict pick a codec from the
 * static type and walk the members through it, so a record, a list or a bare double goes in the
 * same way. A base::Error tests true on failure, so ASSERT_FALSE and EXPECT_FALSE around a decode
 * mean that it succeeded. Tests build their own values and share only these types and the str
 * helper.
 */
#include <gtest/gtest.h>
#include <cmath>

#include "pkg/jsonx/codec.h"

namespace jt {

// The smallest record with one plain and one optional member: {7, ""} is written as {"n":7}. It
// serves as a nested record, as a list element and as a decode target of its own.
struct Inner {
  int64_t n = 0;
  std::string s;
};
JSONX_RECORD(Inner, JSONX_F(n, "n"), JSONX_OPT(s, "s"));

struct Stats {
  int64_t files = 0;
  int64_t bytes = 0;
};
JSONX_RECORD(Stats, JSONX_F(files, "files"), JSONX_F(bytes, "bytes"));

struct Outer {
  std::string name;
  Stats stats;  // embedded: its keys stand flat in the outer object
  Inner in;
  std::vector<Inner> list;
  // Declared with JSONX_F, so an absent list is written as null and a present but empty one as [].
  // With JSONX_OPT the member would vanish when absent.
  std::optional<std::vector<int64_t>> maybe;
  bool flag = false;
  base::Time at;
  std::map<std::string, std::string> m;
};
JSONX_RECORD(Outer, JSONX_F(name, "name"), JSONX_EMBED(stats), JSONX_F(in, "in"), JSONX_F(list, "list"),
             JSONX_F(maybe, "maybe"), JSONX_OPT(flag, "flag"), JSONX_OPT(at, "at"), JSONX_OPT(m, "m"));

struct Optionals {
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint32_t u = 0;
  double d = 0;
  std::vector<int64_t> v;
  std::optional<std::vector<int64_t>> ov;
  std::optional<int64_t> oi;
  base::Time t;
  std::map<std::string, int64_t> m;
  Inner rec;  // records are never left out
};
JSONX_RECORD(Optionals, JSONX_OPT(s, "s"), JSONX_OPT(b, "b"), JSONX_OPT(i, "i"), JSONX_OPT(u, "u"),
             JSONX_OPT(d, "d"), JSONX_OPT(v, "v"), JSONX_OPT(ov, "ov"), JSONX_OPT(oi, "oi"), JSONX_OPT(t, "t"),
             JSONX_OPT(m, "m"), JSONX_OPT(rec, "rec"));

// One field for each integer codec and one for double, so a range case picks its codec by the key
// it names.
struct Numbers {
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  double f = 0;
};
JSONX_RECORD(Numbers, JSONX_F(i64, "i64"), JSONX_F(i32, "i32"), JSONX_F(u64, "u64"), JSONX_F(u32, "u32"),
             JSONX_F(f, "f"));

// Two keys differ only in case, and the order of declaration matters: a key that matches neither
// exactly goes to the first one declared, which is lower.
struct Cased {
  int64_t lower = 0;
  int64_t upper = 0;
  std::string theme;
};
JSONX_RECORD(Cased, JSONX_F(lower, "value"), JSONX_F(upper, "Value"), JSONX_F(theme, "тема"));

struct Text {
  std::string s;
};
JSONX_RECORD(Text, JSONX_F(s, "s"));

struct Anything {
  nlohmann::json any;
  jsonx::Raw raw;
};
JSONX_RECORD(Anything, JSONX_OPT(any, "any"), JSONX_OPT(raw, "raw"));

// Calm has the value 0, which is what EnumCodec::empty compares with, so an optional Mood member
// holding Calm is left out. Putting another value first would change which one disappears.
enum class Mood { Calm, Busy, Gone };
JSONX_ENUM(Mood, {Mood::Calm, "calm"}, {Mood::Busy, "busy"}, {Mood::Gone, "gone"});

// now and opt hold the same type but differ in description: at Calm, now is still written and opt
// is not.
struct Moods {
  Mood now = Mood::Calm;
  Mood opt = Mood::Calm;
  std::vector<Mood> list;
  std::optional<Mood> maybe;
  bool operator==(const Moods&) const = default;
};
JSONX_RECORD(Moods, JSONX_F(now, "now"), JSONX_OPT(opt, "opt"), JSONX_F(list, "list"), JSONX_OPT(maybe, "maybe"));

}  // namespace jt

namespace {

// Appends to an empty string, so the result is the quoted and escaped form alone, without a Writer
// around it.
std::string str(std::string_view s) {
  std::string out;
  jsonx::AppendString(out, s);
  return out;
}

// ---- writer -------------------------------------------------------------------

TEST(Writer, StringEscapes) {
  struct Case {
    // A std::string rather than a pointer, because one input starts with a zero byte and is built
    // with an explicit length of 3; read through a pointer it would end at once.
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain/text", R"("plain/text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff|\xc0\xaf|\xe2\x82", R"("bad\ufffd|\ufffd\ufffd|\ufffd\ufffd")"},
      {"Привет ё €😀", "\"Привет ё €😀\""},
      {"\xc2\xa0\xef\xbf\xbd", "\"\xc2\xa0\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(str(c.in), c.want) << c.want;
}

TEST(Writer, CompactRecordInDeclaredOrder) {
  jt::Outer o;
  o.name = "a<b";
  o.stats = {3, 4096};
  o.in = {7, ""};
  o.list = {{1, "x"}, {2, ""}};
  o.maybe = std::vector<int64_t>{};
  // The map orders its keys by byte value, not by alphabet: B (42 hex) comes before a (61) and b
  // (62), and the Cyrillic key, whose first byte is d0, comes last.
  o.m = {{"b", "2"}, {"a", "1"}, {"Б", "3"}, {"B", "4"}};
  ASSERT_FALSE(base::ParseRFC3339("2026-01-02T03:04:05.5+03:00", &o.at));
  EXPECT_EQ(jsonx::Encode(o),
            R"({"name":"a\u003cb","files":3,"bytes":4096,"in":{"n":7},"list":[{"n":1,"s":"x"},{"n":2}],)"
            R"("maybe":[],"at":"2026-01-02T03:04:05.5+03:00","m":{"B":"4","a":"1","b":"2","Б":"3"}})");
  // Once emptied, list and maybe still appear, as [] and null, since they are plain members; m and
  // at are optional and drop out.
  o.maybe.reset();
  o.list.clear();
  o.m.clear();
  o.at = {};
  EXPECT_EQ(jsonx::Encode(o), R"({"name":"a\u003cb","files":3,"bytes":4096,"in":{"n":7},"list":[],"maybe":null})");
}

TEST(Writer, OptionalMembersLeftOutWhenEmpty) {
  jt::Optionals e;
  // rec is declared optional but is written all the same, because RecordCodec::empty returns false
  // for every record. Inside it n is a plain member, so its 0 shows.
  EXPECT_EQ(jsonx::Encode(e), R"({"rec":{"n":0}})");
  jt::Optionals f;
  f.s = "x";
  f.b = true;
  f.i = -1;
  f.u = 2;
  f.d = 0.25;
  f.v = {1};
  f.ov = std::vector<int64_t>{};  // present although empty
  f.oi = 0;                       // present although zero
  // The Unix epoch is not the zero time that IsZero reports, so the member is written. A default
  // base::Time would be left out.
  f.t = base::Time::FromUnix(0);
  // Emptiness is asked of the map as a whole. It has one entry, and the 0 inside is written, since
  // left-out rules apply to record members and not to map values.
  f.m = {{"k", 0}};
  EXPECT_EQ(jsonx::Encode(f), R"({"s":"x","b":true,"i":-1,"u":2,"d":0.25,"v":[1],"ov":[],"oi":0,)"
                              R"("t":"1970-01-01T00:00:00Z","m":{"k":0},"rec":{"n":0}})");
}

TEST(Writer, IndentedLikeMarshalIndent) {
  jt::Outer o;
  o.name = "x";
  o.in = {1, "s"};
  o.list = {{2, ""}};
  o.maybe = std::vector<int64_t>{};
  o.m = {{"k", "v"}};
  EXPECT_EQ(jsonx::Encode(o, true),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"files\": 0,\n"
            "  \"bytes\": 0,\n"
            "  \"in\": {\n"
            "    \"n\": 1,\n"
            "    \"s\": \"s\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"n\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"maybe\": [],\n"
            "  \"m\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  // Empty containers stay on one line even when indenting, both at the top and, in the last case
  // here, as an element of another list.
  EXPECT_EQ(jsonx::Encode(std::map<std::string, int64_t>{}, true), "{}");
  EXPECT_EQ(jsonx::Encode(std::vector<int64_t>{}, true), "[]");
  EXPECT_EQ(jsonx::Encode(std::vector<int64_t>{1, 2}, true), "[\n  1,\n  2\n]");
  EXPECT_EQ(jsonx::Encode(std::vector<std::vector<int64_t>>{{}, {3}}, true), "[\n  [],\n  [\n    3\n  ]\n]");
}

TEST(Writer, Numbers) {
  struct Case {
    double d;
    const char* want;
  };
  // The notation switches at both ends of the scale: 1e20 is spelled out while 1e21 gets an
  // exponent, and 1e-6 is spelled out while 1e-7 gets one. A positive exponent carries a plus
  // sign, and a one-digit exponent is not padded with a zero.
  const Case cases[] = {{0, "0"},      {-0.0, "-0"},         {1, "1"},          {0.1, "0.1"},
                        {100, "100"},  {1e20, "100000000000000000000"},          {1e21, "1e+21"},
                        {1e-6, "0.000001"}, {1e-7, "1e-7"},  {1.5e-10, "1.5e-10"}, {-2.5, "-2.5"},
                        {123456789.125, "123456789.125"}};
  for (const Case& c : cases) EXPECT_EQ(jsonx::Encode(c.d), c.want);
  // The minimums are written as a subtraction because 9223372036854775808 without its sign does
  // not fit a signed 64-bit literal; the minus would be applied only afterwards.
  jt::Numbers n{-9223372036854775807 - 1, -2147483647 - 1, 18446744073709551615u, 4294967295u, 0};
  EXPECT_EQ(jsonx::Encode(n),
            R"({"i64":-9223372036854775808,"i32":-2147483648,"u64":18446744073709551615,"u32":4294967295,"f":0})");
}

// ---- lenient reader ----------------------------------------------------------------

TEST(Decode, RoundTrip) {
  jt::Outer o;
  o.name = "имя <&>\n";
  o.stats = {1, 2};
  o.in = {-5, "в"};
  o.list = {{1, ""}, {2, "b"}};
  o.maybe = std::vector<int64_t>{9};
  o.flag = true;
  o.at = base::Time::FromUnix(1797365744, 5, 3600);
  o.m = {{"z", "1"}};
  for (bool indent : {false, true}) {
    jt::Outer back;
    // Strict decoding makes the trip stricter too: a key that Encode wrote but the record does not
    // declare, including the flat keys of the embedded stats, would fail here rather than be
    // skipped.
    ASSERT_FALSE(jsonx::DecodeStrict(jsonx::Encode(o, indent), back));
    // Outer has no equality operator, so both values are compared through their compact text. That
    // also lets the indented pass be held against the same form.
    EXPECT_EQ(jsonx::Encode(back), jsonx::Encode(o));
  }
}

// An enum field travels as its declared text, in both directions; a text it
// does not declare (in any case but the exact one) fails the decode.
TEST(Enum, WrittenAndReadAsItsText) {
  using jt::Mood;
  EXPECT_STREQ(jsonx::TextOf(Mood::Busy), "busy");
  // A value without a declared text gives an empty text, not a null pointer.
  EXPECT_STREQ(jsonx::TextOf(static_cast<Mood>(9)), "");
  EXPECT_EQ(jsonx::Encode(jt::Moods{}), R"({"now":"calm","list":[]})");
  // maybe holds Calm, the zero value, and is still written: an optional asks only whether it has a
  // value, whereas opt asks the enum itself.
  EXPECT_EQ(jsonx::Encode(jt::Moods{Mood::Gone, Mood::Busy, {Mood::Calm, Mood::Gone}, Mood::Calm}),
            R"({"now":"gone","opt":"busy","list":["calm","gone"],"maybe":"calm"})");

  struct Case {
    const char* json;
    jt::Moods want;     // when err is empty
    const char* err;    // the decode error's text, or ""
  };
  // A bad list element is reported under the name of the list, because the vector codec passes its
  // own field name down to each element. A value of another JSON type is reported as a mismatch
  // with string, the form an enum takes in the text.
  const Case cases[] = {
      {R"({"now":"busy","opt":"gone","list":["gone","calm"],"maybe":"busy"})",
       {Mood::Busy, Mood::Gone, {Mood::Gone, Mood::Calm}, Mood::Busy}, ""},
      {R"({"now":null,"maybe":null})", {}, ""},
      {R"({"now":"Busy"})", {}, R"(json: значение не подходит: unknown value "Busy" for field "now")"},
      {R"({"now":""})", {}, R"(json: значение не подходит: unknown value "" for field "now")"},
      {R"({"list":["calm","wild"]})", {}, R"(json: значение не подходит: unknown value "wild" for field "list")"},
      {R"({"maybe":"x"})", {}, R"(json: значение не подходит: unknown value "x" for field "maybe")"},
      {R"({"now":1})", {}, R"(json: значение не подходит: cannot unmarshal number into field "now" of type string)"},
  };
  for (const Case& c : cases) {
    jt::Moods got;
    base::Error e = jsonx::DecodeStrict(c.json, got);
    if (*c.err) {
      EXPECT_TRUE(base::Is(e, jsonx::ErrDecode)) << c.json;
      EXPECT_EQ(e.Message(), c.err) << c.json;
    } else {
      EXPECT_FALSE(e) << c.json << " -> " << e.Message();
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
  // At the top level the field name passed down is empty, and the message then ends after the
  // value, with no field part.
  Mood top = Mood::Calm;
  EXPECT_EQ(jsonx::Decode(R"("sad")", top).Message(), R"(json: значение не подходит: unknown value "sad")");
  ASSERT_FALSE(jsonx::Decode(R"("gone")", top));
  EXPECT_EQ(top, Mood::Gone);
  EXPECT_TRUE(jsonx::FromText("busy", &top));
  EXPECT_EQ(top, Mood::Busy);
  // A failed lookup must leave its target alone, so top still holds Busy from the call before.
  EXPECT_FALSE(jsonx::FromText("BUSY", &top));
  EXPECT_EQ(top, Mood::Busy);
  EXPECT_EQ(jsonx::TextAs<Mood>("gone"), Mood::Gone);
  EXPECT_EQ(jsonx::TextAs<Mood>("Gone"), std::nullopt);
  // The empty text that TextOf gives for an undeclared value does not convert back into one.
  EXPECT_EQ(jsonx::TextAs<Mood>(""), std::nullopt);
}

TEST(Decode, KeysMatchExactlyElseWithoutCase) {
  jt::Cased c;
  // The exact pass runs over all the fields before the pass that ignores case. With a single pass
  // ignoring case, both members would land in lower, the first declared, and upper would stay 0.
  ASSERT_FALSE(jsonx::Decode(R"({"Value":1,"value":2})", c));
  EXPECT_EQ(c.lower, 2);
  EXPECT_EQ(c.upper, 1);
  c = {};
  ASSERT_FALSE(jsonx::Decode(R"({"VALUE":3})", c));  // no exact match: the first declared field
  EXPECT_EQ(c.lower, 3);
  EXPECT_EQ(c.upper, 0);
  // Case is folded beyond ASCII, so the upper-case Cyrillic key reaches the theme member.
  ASSERT_FALSE(jsonx::Decode(R"({"ТЕМА":"тёмная"})", c));
  EXPECT_EQ(c.theme, "тёмная");
  ASSERT_FALSE(jsonx::Decode(R"({"ТЕМa":"x"})", c));  // Latin a is no Cyrillic а
  EXPECT_EQ(c.theme, "тёмная");

  // Embedded fields match without case too; duplicate keys: the last wins.
  jt::Outer o;
  // Order in the text decides, not the quality of the match: NAME sets "a" through the pass
  // ignoring case, then name overwrites it with "b". Files and BYTES are found by descending into
  // the embedded stats.
  ASSERT_FALSE(jsonx::Decode(R"({"NAME":"a","Files":4,"name":"b","BYTES":5,"bytes":6})", o));
  EXPECT_EQ(o.name, "b");
  EXPECT_EQ(o.stats.files, 4);
  EXPECT_EQ(o.stats.bytes, 6);
}

TEST(Decode, UnknownMembersIgnoredAtEveryLevel) {
  jt::Outer o;
  // The unknown member x comes first and is deeply nested. Skipping must consume exactly its
  // value, or the members after it would be misread.
  ASSERT_FALSE(jsonx::Decode(
      R"({"x":[1,{"y":[null,true,"s",{"z":{}}]}],"name":"n","in":{"n":1,"extra":{"a":[[]]}},)"
      R"("list":[{"n":2,"zz":-1.5e3},{"q":"\u0041"}],"m":{"k":"v"},"tail":false})",
      o));
  EXPECT_EQ(o.name, "n");
  EXPECT_EQ(o.in.n, 1);
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[0].n, 2);
  // The second element holds nothing but an unknown member, yet it counts as an element and keeps
  // its default.
  EXPECT_EQ(o.list[1].n, 0);
  EXPECT_EQ(o.m.at("k"), "v");
}

TEST(Decode, NullLeavesTheValue) {
  jt::Optionals o;
  o.s = "keep";
  o.b = true;
  o.i = 5;
  o.d = 1.5;
  o.rec.n = 3;
  o.oi = 1;
  o.ov = std::vector<int64_t>{1};
  o.t = base::Time::FromUnix(10);
  // Scalars, the time and the nested record return before touching their target when they meet
  // null. The list and map codecs clear theirs instead, which does not show here because v and m
  // start out empty.
  ASSERT_FALSE(jsonx::Decode(
      R"({"s":null,"b":null,"i":null,"d":null,"rec":null,"t":null,"oi":null,"ov":null,"v":null,"m":null})", o));
  EXPECT_EQ(o.s, "keep");
  EXPECT_TRUE(o.b);
  EXPECT_EQ(o.i, 5);
  EXPECT_EQ(o.d, 1.5);
  EXPECT_EQ(o.rec.n, 3);
  EXPECT_EQ(o.t, base::Time::FromUnix(10));
  EXPECT_FALSE(o.oi.has_value());  // an optional becomes empty
  EXPECT_FALSE(o.ov.has_value());
  jt::Optionals top;
  top.s = "x";
  // The same rule holds for the whole document: a top-level null succeeds and changes nothing.
  ASSERT_FALSE(jsonx::Decode("null", top));
  EXPECT_EQ(top.s, "x");
}

TEST(Decode, TypeMismatchFails) {
  const char* cases[] = {
      R"({"n":"1"})", R"({"s":1})", R"({"s":true})", R"({"s":{}})", R"({"n":[1]})", R"({"n":true})",
      R"([])",        R"("text")",  R"(1)",
  };
  for (const char* c : cases) {
    jt::Inner in;
    // Each text here is valid JSON, which matters: after a mismatch Decode checks the whole text,
    // and a syntax error found there would replace the mismatch.
    base::Error e = jsonx::Decode(c, in);
    EXPECT_TRUE(base::Is(e, jsonx::ErrDecode)) << c << " -> " << e.Message();
  }
  jt::Outer o;
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"list":{}})", o), jsonx::ErrDecode));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"list":[1]})", o), jsonx::ErrDecode));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"m":{"a":1}})", o), jsonx::ErrDecode));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"flag":"true"})", o), jsonx::ErrDecode));
  // The value is a string, so the kind is right, but it has no time of day; a text that is not a
  // full RFC 3339 time counts as a mismatch as well.
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"at":"2026-01-02"})", o), jsonx::ErrDecode));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"at":0})", o), jsonx::ErrDecode));
  EXPECT_EQ(jsonx::Decode(R"({"n":"1"})", o.in).Message(),
            R"(json: значение не подходит: cannot unmarshal string into field "n" of type int64)");
}

TEST(Decode, IntegerRanges) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Integer fields go by spelling and not only by value: 1e3 and 10.0 are whole numbers but are
  // refused, while -0 is taken. Each codec passes the limits of its own type to the parser, so
  // 2147483647 fits i32 and 2147483648 does not. A double accepts exponents but refuses 1e400,
  // which is beyond its range.
  const Case cases[] = {
      {R"({"i64":9223372036854775807})", true},   {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},  {R"({"i64":-9223372036854775809})", false},
      {R"({"i32":2147483647})", true},            {R"({"i32":-2147483648})", true},
      {R"({"i32":2147483648})", false},           {R"({"i32":-2147483649})", false},
      {R"({"u64":18446744073709551615})", true},  {R"({"u64":18446744073709551616})", false},
      {R"({"u32":4294967296})", false},           {R"({"u32":-1})", false},
      {R"({"i64":1.5})", false},                  {R"({"i64":1e3})", false},
      {R"({"i64":1E3})", false},                  {R"({"i64":10.0})", false},
      {R"({"i64":-0})", true},                    {R"({"f":1e3})", true},
      {R"({"f":-1.5E-3})", true},                 {R"({"f":1e400})", false},
  };
  for (const Case& c : cases) {
    jt::Numbers n;
    base::Error e = jsonx::Decode(c.json, n);
    EXPECT_EQ(!e, c.ok) << c.json << " -> " << e.Message();
    if (!c.ok) {
      EXPECT_TRUE(base::Is(e, jsonx::ErrDecode)) << c.json;
    }
  }
  jt::Numbers n;
  ASSERT_FALSE(jsonx::Decode(R"({"f":-1.5E-3,"u32":4294967295})", n));
  EXPECT_EQ(n.f, -1.5e-3);
  EXPECT_EQ(n.u32, 4294967295u);
}

TEST(Decode, SyntaxErrors) {
  const char* cases[] = {
      "",        "   ",          "{",           R"({"n":1,})", R"({"n" 1})", R"({"n":1 "s":"x"})",
      R"([1 2])", R"({n:1})",    R"({'n':1})",  R"({"n":01})", R"({"n":+1})", R"({"n":.5})",
      R"({"n":-})", R"({"n":1.})", R"({"n":1e})", R"({"n":NaN})", R"({"s":"abc)", "{\"s\":\"a\nb\"}",
      R"({"s":"\x"})", R"({"s":"\u12G4"})", R"({"n":tru})", R"({"n":nul})", "xyz", R"({,})",
  };
  for (const char* c : cases) {
    jt::Inner in;
    // Some of these first look like a wrong type. For [1 2] the record codec sees an array and
    // reports a mismatch; Decode then validates the whole text, finds the missing comma and
    // returns the syntax error instead.
    base::Error e = jsonx::Decode(c, in);
    EXPECT_TRUE(base::Is(e, jsonx::ErrSyntax)) << c << " -> " << e.Message();
  }
}

TEST(Decode, StringEscapes) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\u0416")", "éЖ"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                    // lone high surrogate
      {R"("\ud83dA")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},          // high surrogate before a plain escape
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd😀"},      // two highs, then a low
      {R"("\ude00")", "\xef\xbf\xbd"},                    // lone low surrogate
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"raw\xff\"", "raw\xef\xbf\xbd"},                 // invalid UTF-8 becomes U+FFFD
      {"\"ок \xf0\x9f\x98\x80\"", "ок 😀"},
  };
  for (const Case& c : cases) {
    std::string s;
    ASSERT_FALSE(jsonx::Decode(c.json, s)) << c.json;
    EXPECT_EQ(s, c.want) << c.json;
  }
}

// ---- strict reader, trailing data, depth -----------------------------------------------

TEST(DecodeStrict, RefusesUndeclaredMembersAtAnyDepth) {
  // The unknown member sits in the outer record, in a nested one and in a list element, so the
  // strict option has to be handed down through every codec on the way. The second case has a null
  // value: refusal goes by the key, before the value is read.
  const char* refused[] = {
      R"({"name":"a","zz":1})",
      R"({"in":{"n":1,"zz":null}})",
      R"({"list":[{"n":1},{"n":2,"zz":[]}]})",
  };
  for (const char* c : refused) {
    jt::Outer o;
    base::Error e = jsonx::DecodeStrict(c, o);
    EXPECT_TRUE(base::Is(e, jsonx::ErrDecode)) << c;
    EXPECT_NE(e.Message().find(R"(unknown field "zz")"), std::string::npos) << e.Message();
    EXPECT_FALSE(jsonx::Decode(c, o)) << c;  // the lenient reader ignores them
  }
  jt::Outer o;
  // Strict mode still matches names without regard to case, and the keys of a map are data rather
  // than declared members, so "any" is accepted.
  EXPECT_FALSE(jsonx::DecodeStrict(R"({"NAME":"a","Files":1,"m":{"any":"key"}})", o));
}

TEST(Decode, TrailingData) {
  jt::Inner in;
  for (const char* c : {R"({"n":1} x)", R"({"n":1}{})", R"({"n":1},)", R"({"n":1}])", R"({"n":1} 2)"}) {
    // The value itself decodes first and only Finish sees what follows it, so the error is
    // ErrTrailingData and not a syntax error, even where the rest is a valid value such as 2.
    EXPECT_TRUE(base::Is(jsonx::DecodeStrict(c, in), jsonx::ErrTrailingData)) << c;
    EXPECT_TRUE(base::Is(jsonx::Decode(c, in), jsonx::ErrTrailingData)) << c;
  }
  EXPECT_FALSE(jsonx::DecodeStrict(" \t\r\n{\"n\":1} \n\t\r ", in));
  EXPECT_EQ(in.n, 1);
}

TEST(Decode, NestingDeeperThanTheBoundIsRefused) {
  const int depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth, '}');

  // Cutting the text in half later leaves only openings: 100000 brackets of arrays, and 300000 of
  // the 600001 characters of objects, which is 60000 levels. Such a text is both unfinished and
  // too deep, and the depth must be reported, so levels are counted while reading.
  for (const std::string* deep : std::initializer_list<const std::string*>{&arrays, &objects}) {
    jt::Outer o;
    // x is not declared by Outer, so this goes through Skip; any and raw below go through their
    // own readers. The bound has to hold on each path.
    EXPECT_TRUE(base::Is(jsonx::Decode(R"({"x":)" + *deep + "}", o), jsonx::ErrTooDeep));
    jt::Anything any;
    EXPECT_TRUE(base::Is(jsonx::Decode(R"({"any":)" + *deep + "}", any), jsonx::ErrTooDeep));
    EXPECT_TRUE(base::Is(jsonx::Decode(R"({"raw":)" + *deep + "}", any), jsonx::ErrTooDeep));
    nlohmann::json j;
    EXPECT_TRUE(base::Is(jsonx::Decode(*deep, j), jsonx::ErrTooDeep));
    // Unclosed deep nesting too.
    EXPECT_TRUE(base::Is(jsonx::Decode(deep->substr(0, deep->size() / 2), j), jsonx::ErrTooDeep));
  }

  // The bound itself: exactly maxDepth levels pass, one more is refused.
  jsonx::ReadOptions opt;
  // The outer object counts as a level: {"x":[[1]]} is one object and two arrays, exactly 3, and
  // one more array makes 4.
  opt.maxDepth = 3;
  jt::Outer o;
  EXPECT_FALSE(jsonx::Decode(R"({"x":[[1]]})", o, opt));
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"x":[[[1]]]})", o, opt), jsonx::ErrTooDeep));
  nlohmann::json j;
  EXPECT_FALSE(jsonx::Decode(std::string(jsonx::kDefaultMaxDepth, '[') + std::string(jsonx::kDefaultMaxDepth, ']'), j));
}

// ---- any values and raw values ---------------------------------------------------------

TEST(Decode, AnyAndRawValues) {
  jt::Anything a;
  ASSERT_FALSE(jsonx::Decode(
      R"({"any":{"b":[1,2.5,"s<",null,true],"a":18446744073709551615,"c":-3},)"
      R"( "raw" : { "z" : 12345678901234567890123 , "a":[1.0, "x <\u0026> \"q\" )"
      "\xe2\x80\xa8\"]}}",
      a));
  // The two members keep different things. any is parsed, so its keys come out sorted; raw keeps
  // its text, so z stays before a, and 1.0 and the 23-digit number keep their digits. White space
  // outside strings is dropped from raw, and characters such as < inside its strings are still
  // escaped.
  EXPECT_EQ(jsonx::Encode(a),
            R"({"any":{"a":18446744073709551615,"b":[1,2.5,"s\u003c",null,true],"c":-3},)"
            R"("raw":{"z":12345678901234567890123,"a":[1.0,"x \u003c\u0026\u003e \"q\" \u2028"]}})");
  EXPECT_EQ(jsonx::Encode(a, true),
            "{\n"
            "  \"any\": {\n"
            "    \"a\": 18446744073709551615,\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      \"s\\u003c\",\n"
            "      null,\n"
            "      true\n"
            "    ],\n"
            "    \"c\": -3\n"
            "  },\n"
            "  \"raw\": {\n"
            "    \"z\": 12345678901234567890123,\n"
            "    \"a\": [\n"
            "      1.0,\n"
            "      \"x \\u003c\\u0026\\u003e \\\"q\\\" \\u2028\"\n"
            "    ]\n"
            "  }\n"
            "}");
  jt::Anything nested;
  // The string "{,:}" holds the characters that steer indentation; inside quotes they must not
  // start a new line or level.
  ASSERT_FALSE(jsonx::Decode(R"({"raw":{"a":{},"b":[],"c":[{"d":"{,:}"}]}})", nested));
  EXPECT_EQ(jsonx::Encode(nested, true),
            "{\n  \"raw\": {\n    \"a\": {},\n    \"b\": [],\n    \"c\": [\n      {\n"
            "        \"d\": \"{,:}\"\n      }\n    ]\n  }\n}");
  jt::Anything empty;
  EXPECT_EQ(jsonx::Encode(empty), "{}");
  ASSERT_FALSE(jsonx::Decode(R"({"raw":"a b"})", empty));
  // Raw holds JSON text and not a decoded string, so the quotes belong to it and the spaces inside
  // them survive.
  EXPECT_EQ(empty.raw.text, R"("a b")");
  EXPECT_TRUE(base::Is(jsonx::Decode(R"({"any":1e400})", empty), jsonx::ErrDecode));
}

// Negative zero keeps its sign both ways: written "-0" (the shortest form
// that reads back the same), and read back as a negative zero whether the
// target is a number or any value.
TEST(Decode, NegativeZeroKeepsItsSign) {
  EXPECT_EQ(jsonx::Encode(std::vector<double>{-0.0}), "[-0]");
  for (const char* text : {"[-0]", "[-0.0]", "[-0e0]", "[-0E+5]"}) {
    SCOPED_TRACE(text);
    std::vector<double> d;
    ASSERT_FALSE(jsonx::Decode(text, d));
    ASSERT_EQ(d.size(), 1u);
    // Negative zero compares equal to 0, so the sign bit has to be checked separately.
    EXPECT_TRUE(d[0] == 0 && std::signbit(d[0]));
    nlohmann::json any;
    ASSERT_FALSE(jsonx::Decode(text, any));
    ASSERT_TRUE(any.is_array() && any.size() == 1);
    // An integer cannot hold a negative zero, so even the spelling -0, without a fraction or
    // exponent, must become a floating-point value here.
    EXPECT_TRUE(any[0].is_number_float());
    EXPECT_TRUE(std::signbit(any[0].get<double>()));
    EXPECT_EQ(jsonx::Encode(any), "[-0]");
  }
  // Zero without a sign stays an integer; an integer field takes "-0" as 0.
  nlohmann::json any;
  ASSERT_FALSE(jsonx::Decode("[0]", any));
  EXPECT_TRUE(any[0].is_number_integer());
  std::vector<int64_t> ints;
  ASSERT_FALSE(jsonx::Decode("[-0]", ints));
  EXPECT_EQ(ints, std::vector<int64_t>{0});
}

}  // namespace

namespace jt {

// The memory budget: what a decode sets aside is charged as it grows, so
// tiny elements cannot inflate past it, in records, lists, maps and any-values.
TEST(Decode, MemoryBudget) {
  auto many = [](const char* item, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; i++) s += (i ? "," : "") + std::string(item);
    return s + "]";
  };
  jsonx::ReadOptions o;
  // 1048576 bytes. The list of 100000 empty objects is only 300001 characters long, so it is the
  // decoded records and not the text that go over.
  o.maxMemory = 1 << 20;
  std::vector<Outer> records;
  // Room for the list doubles as it grows, up to 131072 elements for 100000 items, and each step
  // is charged before it is reserved. The charges add up to 131072 times sizeof(Outer), which
  // passes the budget as soon as an element takes more than 8 bytes.
  base::Error e = jsonx::Decode(many("{}", 100000), records, o);
  EXPECT_TRUE(base::Is(e, jsonx::ErrTooLarge)) << e.Message();
  EXPECT_FALSE(jsonx::Decode(many("{}", 100), records, o));
  // The failed decode before may have left elements behind; the list codec clears its target
  // first, so the count is exactly 100.
  EXPECT_EQ(records.size(), 100u);
  std::vector<nlohmann::json> any;
  EXPECT_TRUE(base::Is(jsonx::Decode(many("[]", 100000), any, o), jsonx::ErrTooLarge));
  std::map<std::string, Outer> byName;
  std::string obj = "{";
  // Each entry is charged for its pair plus 32 bytes for the node. With 20000 entries the budget
  // allows about 52 bytes each, less than a key string and an Outer take together with those 32.
  for (int i = 0; i < 20000; i++) obj += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  EXPECT_TRUE(base::Is(jsonx::Decode(obj + "}", byName, o), jsonx::ErrTooLarge));
  // Without a budget the same text decodes.
  EXPECT_FALSE(jsonx::Decode(many("{}", 100000), records));
  EXPECT_EQ(records.size(), 100000u);
}

}  // namespace jt
