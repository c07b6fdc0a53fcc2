/*
 * Sends made-up requests straight to the page's handler, with no window or server, and compares
 * the answers with the embedded table, so the tests hold for whatever page was built in.
 */
#include "app/pagefiles.h"

#include <gtest/gtest.h>

#include "frontend/embed/pagefiles.h"

namespace {

platform::shell::Response get(const std::string& path, const std::string& method = "GET") {
  platform::shell::Request r;
  r.method = method;
  r.path = path;
  return app::pageFiles()(r);
}

TEST(PageFiles, RootIsTheBuiltIndex) {
  auto r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  const pagefiles::File* index = pagefiles::Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(r.body, index->data);
  // The policy is looked for in the page's text, not among the headers.
  EXPECT_NE(r.body.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(get("/index.html").body, r.body);
}

TEST(PageFiles, EveryBuiltFileWithItsType) {
  size_t scripts = 0;
  // Walks the embedded table itself, so a newly built file is covered without a change here.
  for (const pagefiles::File& f : pagefiles::All()) {
    auto r = get(std::string(f.path));
    ASSERT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.Get("Content-Type"), f.contentType) << f.path;
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff") << f.path;
    EXPECT_EQ(r.body, f.data) << f.path;
    if (f.contentType == "text/javascript; charset=utf-8") scripts++;
  }
  EXPECT_GE(scripts, 2u);  // boot.js and the bundle
}

TEST(PageFiles, UnknownPathsAndMethods) {
  // The lookup is exact: no case folding, no merging of slashes, and an empty path is not "/".
  for (std::string bad : {"/nothing.js", "/index.html/", "//index.html", "/INDEX.HTML", "/assets", "/assets/", ""})
    EXPECT_EQ(get(bad).status, 404) << bad;
  EXPECT_EQ(get("/", "POST").status, 405);
  EXPECT_EQ(get("/index.html", "PUT").status, 405);
}

}  // namespace
