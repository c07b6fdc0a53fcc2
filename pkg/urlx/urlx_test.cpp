/*
 * Runs the address functions over small tables of inputs: splitting and rebuilding, reading
 * queries, resolving references and telling loopback hosts. Accepted and refused forms stand side
 * by side, and the table loops put the input in their messages so that a failing row can be found.
 * The tests work on text alone and share no state, so they can run in any order.
 */
#include "pkg/urlx/urlx.h"

#include <gtest/gtest.h>

namespace {

// Parts are compared field by field, then String must give the rebuilt column: the scheme comes
// back in lower case and user info is gone, while the host's case and the path's escapes stay.
TEST(URLX, PartsAndRebuild) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host, hostname, port, path;
    bool userInfo;
    std::string rebuilt;
  } cases[] = {
      {"https://Example.org:8443/a%20b?x=1#top", true, "https", "Example.org:8443", "Example.org", "8443", "/a b",
       false, "https://Example.org:8443/a%20b?x=1#top"},
      {"HTTPS://user:pw@host/p", true, "https", "host", "host", "", "/p", true, "https://host/p"},
      {"https://[::1]:80/", true, "https", "[::1]:80", "::1", "80", "/", false, "https://[::1]:80/"},
      {"https:opaque", true, "https", "", "", "", "", false, "https:opaque"},
      {"https://host:8x/", false, "", "", "", "", "", false, ""},
      {"https://ho%41st/", false, "", "", "", "", "", false, ""},
      {"https://host/%zz", false, "", "", "", "", "", false, ""},
      {"https://host/\n", false, "", "", "", "", "", false, ""},
      {"a:b/c", true, "a", "", "", "", "", false, "a:b/c"},
      {"1a:b", false, "", "", "", "", "", false, ""},
      // A colon in a name outside brackets would split it two ways.
      {"https://H:d.Example:443", false, "", "", "", "", "", false, ""},
      {"https://H:d.Example/", false, "", "", "", "", "", false, ""},
      // An authority must name a host, or the rebuilt text names another.
      {"https://@//evil.example/x", false, "", "", "", "", "", false, ""},
      {"https:///x", true, "https", "", "", "", "///x", false, "https:///x"},
      {"https://:443/", false, "", "", "", "", "", false, ""},
      {"https://[]/", false, "", "", "", "", "", false, ""},
      {"https://", false, "", "", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    urlx::URL u;
    ASSERT_EQ(urlx::Parse(c.text, &u), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u.Port(), c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.userInfo, c.userInfo) << c.text;
    EXPECT_EQ(u.String(), c.rebuilt) << c.text;
  }
}

TEST(URLX, Query) {
  std::vector<std::pair<std::string, std::string>> q;
  // Four pieces between the "&" signs: the empty one is skipped and "c" has no "=", leaving three
  // pairs. In the second, "+" becomes a blank and "%21" becomes "!".
  ASSERT_TRUE(urlx::ParseQuery("a=1&&b=x+y%21&c", &q));
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, "x y!");
  EXPECT_EQ(q[2].first, "c");
  // ParseQuery appends, so the three pairs would otherwise remain.
  q.clear();
  EXPECT_FALSE(urlx::ParseQuery("a=1;b=2", &q));
  EXPECT_FALSE(urlx::ParseQuery("a=%4", &q));
}

TEST(URLX, QueryValue) {
  struct Case {
    std::string raw, name, want;
  } cases[] = {
      {"q=a+b%21&days=7", "q", "a b!"},
      {"q=a+b%21&days=7", "days", "7"},
      {"days=7&days=9", "days", "7"},  // the first
      {"a%20b=1", "a b", "1"},          // names are decoded too
      {"daysx=7&xdays=8", "days", ""},
      {"days", "days", ""},
      {"days=", "days", ""},
      {"", "days", ""},
      {"q=%4&days=7", "days", ""},  // a query ParseQuery refuses
      {"q=1;days=7", "days", ""},
  };
  // An empty result covers a missing name, an empty value and a refused query alike; in
  // "q=%4&days=7" the bad escape in q also hides the valid days.
  for (const auto& c : cases) EXPECT_EQ(urlx::QueryValue(c.raw, c.name), c.want) << c.raw << " " << c.name;
}

TEST(URLX, Resolve) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"https://a.example/p/q.png", "https://b.example/x", "https://b.example/x"},
      {"https://a.example/p/q.png", "HTTP://b.example/x", "HTTP://b.example/x"},
      {"https://a.example/p/q.png", "//b.example/x", "https://b.example/x"},
      {"https://a.example:8443/p/q.png", "/x/y", "https://a.example:8443/x/y"},
      {"https://a.example/p/q.png?v=1", "?v=2", "https://a.example/p/q.png?v=2"},
      {"https://a.example/p/q.png?v=1", "#x", "https://a.example/p/q.png?v=1#x"},
      {"https://a.example/p/q.png", "#x", "https://a.example/p/q.png#x"},
      {"https://a.example/p/q.png", "r.png", "https://a.example/p/r.png"},
      {"https://a.example/p/", "r.png", "https://a.example/p/r.png"},
      {"https://a.example", "r.png", "https://a.example/r.png"},
      {"https://a.example/p/q.png", "../r.png", "https://a.example/p/../r.png"},
  };
  for (const auto& c : cases) {
    urlx::URL base;
    // The base must parse first, since Resolve builds on its scheme, host, rawPath and rawQuery.
    // The result is compared as text: "../" stays in it, and a reference with its own scheme keeps
    // "HTTP" in capitals.
    ASSERT_TRUE(urlx::Parse(c.base, &base)) << c.base;
    EXPECT_EQ(urlx::Resolve(base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

TEST(URLX, Loopback) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},     {"LocalHost", true},   {"127.0.0.1", true},        {"127.200.3.4", true},
      {"[::1]", true},         {"::1", true},         {"[::ffff:127.0.0.1]", true}, {"[::ffff:10.0.0.1]", false},
      {"128.0.0.1", false},    {"10.0.0.1", false},   {"[::2]", false},           {"localhost.example", false},
      {"example.org", false},  {"", false},           {"[127.0.0.1]", true},     {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlx::IsLoopback(c.host), c.loopback) << c.host;
  // Pins the exact text, so rewording the message in urlx.cpp means changing this line too.
  EXPECT_EQ(urlx::ErrPlainRemote.Message(), "без https можно обращаться только к локальному адресу");
}

}  // namespace
