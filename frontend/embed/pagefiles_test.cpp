/*
 * Checks the page files linked into the test: the index page's content policy, exact-path lookup,
 * and the presence, types and order of files. A change to the built page can fail it.
 */
#include "frontend/embed/pagefiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Searched for as one string, so it must match the page byte for byte. The three literals join
// without a separator, hence the space closing the first two.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

TEST(PageFiles, IndexCarriesThePolicy) {
  const pagefiles::File* f = pagefiles::Find("/index.html");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->contentType, "text/html; charset=utf-8");
  std::string meta = "content=\"" + std::string(kPolicy) + "\"";
  EXPECT_NE(f->data.find(meta), std::string_view::npos);
}

TEST(PageFiles, FindsExactPathsOnly) {
  EXPECT_EQ(pagefiles::Find("/"), nullptr);
  EXPECT_EQ(pagefiles::Find("index.html"), nullptr);
  // A prefix of a stored path must not match.
  EXPECT_EQ(pagefiles::Find("/index.htm"), nullptr);
  EXPECT_EQ(pagefiles::Find("/nothing"), nullptr);
}

TEST(PageFiles, CarriesScriptsStylesAndFonts) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  for (const Case& c : {Case{"/boot.js", "text/javascript; charset=utf-8"},
                        Case{"/fonts/manrope-cyr.woff2", "font/woff2"},
                        Case{"/fonts/manrope-lat.woff2", "font/woff2"},
                        Case{"/fonts/sora-lat.woff2", "font/woff2"}}) {
    const pagefiles::File* f = pagefiles::Find(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->contentType, c.type) << c.path;
    EXPECT_FALSE(f->data.empty()) << c.path;
  }
  const pagefiles::File* font = pagefiles::Find("/fonts/sora-lat.woff2");
  ASSERT_NE(font, nullptr);
  // WOFF2 data starts with this signature.
  EXPECT_EQ(font->data.substr(0, 4), "wOF2");

  int scripts = 0, styles = 0;
  // Starts empty, which sorts before any non-empty path, so the first comparison holds.
  std::string_view last;
  for (const pagefiles::File& f : pagefiles::All()) {
    EXPECT_LT(last, f.path);  // sorted, no duplicates
    last = f.path;
    if (f.path.starts_with("/assets/") && f.path.ends_with(".js")) scripts++;
    EXPECT_FALSE(f.path.starts_with("/assets/preview-")) << f.path;  // the preview stays out
    if (f.path.starts_with("/assets/") && f.path.ends_with(".css")) styles++;
    // Compares addresses: the lookup must return the table's own entry.
    EXPECT_EQ(pagefiles::Find(f.path), &f);
  }
  EXPECT_GE(scripts, 1);  // the page's script and the screens it loads when shown
  EXPECT_EQ(styles, 1);
}

}  // namespace
