/*
 * Runs Check and BrowserLink over tables of accepted and refused addresses, in which many refused
 * rows differ from an accepted one in a single part.
 */
#include "client/playerurl/playerurl.h"

#include <gtest/gtest.h>

namespace playerurl {
namespace {

// Ports are compared by value after the default is filled in, so 443 may be missing on either
// side, while 8443 must appear on both. The host is compared whole, which is why
// "hub.example.evil" fails although it begins with the hub's name. A single dot, as in "a.b", is
// allowed.
TEST(PlayerURLCheck, AddressTable) {
  const std::string hub = "https://hub.example";
  struct {
    std::string address, base;
    bool ok;
  } cases[] = {
      {"https://hub.example/embed/twitch/abc", hub, true},
      {"  https://HUB.example/embed/x?lang=ru  ", hub, true},
      {"https://hub.example:443/embed/x", hub, true},
      {"https://hub.example/embed/x", "https://hub.example:443", true},
      {"https://hub.example:443/embed/x", "https://Hub.Example:443", true},
      {"https://hub.example:8443/embed/x", hub, false},
      {"https://hub.example:8443/embed/x", "https://hub.example:8443", true},
      {"https://hub.example/embed/x", "https://hub.example:8443", false},
      {"http://hub.example/embed/x", hub, false},
      {"https://hub.example/embed/x", "http://hub.example", false},
      {"javascript:alert(1)", hub, false},
      {"https://other.example/embed/x", hub, false},
      {"https://hub.example.evil/embed/x", hub, false},
      {"https://user@hub.example/embed/x", hub, false},
      {"https://hub.example/embed", hub, false},
      {"https://hub.example/embed/", hub, true},  // seven characters are enough
      {"https://hub.example/embedx/y", hub, false},
      {"https://hub.example/embeds", hub, false},
      {"https://hub.example/api/v1/me", hub, false},
      {"https://hub.example/embed/../api/v1/me", hub, false},
      {"https://hub.example/embed/a/..", hub, false},
      {"https://hub.example/embed/%2e%2e/api", hub, false},
      {"https://hub.example/embed/%2E%2E/api", hub, false},
      {"https://hub.example/embed/.%2e/api", hub, false},
      {"https://hub.example/embed/%252e%252e/api", hub, false},
      {"https://hub.example/embed/a\\b", hub, false},
      {"https://hub.example/embed/a%5cb", hub, false},
      {"https://hub.example/embed/a%5Cb", hub, false},
      {"https://hub.example/embed/a.b/c", hub, true},
      {"", hub, false},
  };
  for (const auto& c : cases) {
    urlx::URL u;
    base::Error e = Check(c.address, c.base, &u);
    // An error object converts to true when it holds an error, so !e means the address was
    // accepted.
    EXPECT_EQ(!e, c.ok) << c.address << " on " << c.base;
    if (e) {
      // Refusals all give the same error, whichever rule failed.
      EXPECT_TRUE(base::Is(e, ErrPlayerURL));
    }
  }
  EXPECT_EQ(ErrPlayerURL.Message(), "этот адрес нельзя открыть в окне плеера");
}

// Accepted links come back rewritten from their parsed form: outer blanks go and "HTTPS" becomes
// "https", while the host keeps its capitals and "%20" stays escaped.
TEST(PlayerURLBrowserLink, Table) {
  struct {
    std::string link, want;  // want "" when refused
  } cases[] = {
      {"https://www.twitch.tv/someone", "https://www.twitch.tv/someone"},
      {"  https://kick.com/a%20b?x=1 ", "https://kick.com/a%20b?x=1"},
      {"HTTPS://YouTube.com/watch?v=1", "https://YouTube.com/watch?v=1"},
      {"http://www.twitch.tv/someone", ""},
      {"https://user:pw@twitch.tv/", ""},
      {"https:///path", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = BrowserLink(c.link, &out);
    EXPECT_EQ(ok, !c.want.empty()) << c.link;
    // The output is compared only on success, since a refused link leaves it untouched.
    if (ok) {
      EXPECT_EQ(out, c.want) << c.link;
    }
  }
}

}  // namespace
}  // namespace playerurl
