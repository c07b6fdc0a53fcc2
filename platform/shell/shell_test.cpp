// The shell interface's shared helpers.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

// Builds the request head that Admit judges. The method and path are the same for each row, so
// rows differ only in their headers here.
Request Head(std::vector<Header> headers) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  r.headers = std::move(headers);
  return r;
}

// No row hands over a body: the size is judged from the Content-Length header alone, before
// anything would be read.
TEST(ShellAdmit, DecidedFromTheHeadAlone) {
  struct Case {
    const char* what;
    bool bridge;
    const char* document;
    std::vector<Header> headers;
    // A cap of 0 still admits a request without Content-Length. A length equal to the cap passes
    // and one more does not: with a cap of 10, "10" gives 0 and "11" gives 413.
    size_t maxBody;
    // 0 admits the request, otherwise this is the HTTP status of the refusal. A length that is
    // negative or too large for 64 bits gives 400, not 413, and a length within the cap does not
    // make up for a missing bridge: 5 of 100 is still 403.
    int want;
  } cases[] = {
      {"the page itself", true, "tavrin://app/index.html", {}, 0, 0},
      {"the page's origin alone", true, "tavrin://app", {}, 0, 0},
      {"with a query", true, "tavrin://app?x=1", {}, 0, 0},
      {"own Origin header", true, "tavrin://app/", {{"Origin", "tavrin://app"}}, 0, 0},
      {"body within the cap", true, "tavrin://app/", {{"Content-Length", "10"}}, 10, 0},
      {"a window without the bridge", false, "tavrin://app/index.html", {}, 0, 403},
      {"no window", false, "", {}, 0, 403},
      {"a bridge view led elsewhere", true, "https://evil.example/", {}, 0, 403},
      {"a look-alike host", true, "tavrin://apps/index.html", {}, 0, 403},
      {"a look-alike scheme", true, "tavrinx://app/", {}, 0, 403},
      {"a foreign Origin", true, "tavrin://app/", {{"Origin", "https://evil.example"}}, 0, 403},
      {"an opaque Origin", true, "tavrin://app/", {{"origin", "null"}}, 0, 403},
      {"an empty Origin", true, "tavrin://app/", {{"Origin", ""}}, 0, 403},
      {"a body over the cap", true, "tavrin://app/", {{"Content-Length", "11"}}, 10, 413},
      {"a body where none is taken", true, "tavrin://app/", {{"Content-Length", "66060288"}}, 0, 413},
      {"a bad length", true, "tavrin://app/", {{"Content-Length", "-1"}}, 10, 400},
      {"a huge length", true, "tavrin://app/", {{"Content-Length", "99999999999999999999999"}}, 10, 400},
      {"the player asking with a body", false, "https://hub.example/embed/x", {{"Content-Length", "5"}}, 100, 403},
  };
  for (const Case& c : cases) EXPECT_EQ(Admit(c.bridge, c.document, Head(c.headers), c.maxBody), c.want) << c.what;
}

}  // namespace
}  // namespace platform::shell
