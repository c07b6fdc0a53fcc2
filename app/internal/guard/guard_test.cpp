/*
 * Checks the guard that admits a request by its window header, which must equal the main window's
 * number. The cases call Allowed directly with hand-built requests, then go through Middleware to
 * see the answer a refused caller gets. SetMainWindow has to come first, since a fresh guard
 * refuses everything.
 */
#include "app/internal/guard/guard.h"

#include <gtest/gtest.h>

namespace {

using platform::shell::Request;
using platform::shell::Response;

Request req(std::vector<platform::shell::Header> headers) {
  Request r;
  r.method = "GET";
  r.path = "/index.html";
  r.headers = std::move(headers);
  return r;
}

TEST(Guard, RefusesEverythingUntilTheMainWindowIsKnown) {
  auto g = guard::New();
  // Zero is tried as well, so that an unset window number cannot match a header of "0".
  EXPECT_FALSE(g->Allowed(req({{"X-Tavrin-Window", "0"}})));
  EXPECT_FALSE(g->Allowed(req({{"X-Tavrin-Window", "7"}})));
  g->SetMainWindow(7);
  EXPECT_TRUE(g->Allowed(req({{"X-Tavrin-Window", "7"}})));
}

TEST(Guard, Table) {
  auto g = guard::New();
  g->SetMainWindow(7);
  struct Case {
    std::vector<platform::shell::Header> headers;
    bool allowed;
  } cases[] = {
      {{{"X-Tavrin-Window", "7"}}, true},
      {{{"x-tavrin-window", "7"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"X-Tavrin-Window", "7"}, {"Sec-Fetch-Site", "none"}}, true},
      {{{"X-Tavrin-Window", "7"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"X-Tavrin-Window", "7"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"X-Tavrin-Window", "8"}}, false},   // the player window
      {{{"X-Tavrin-Window", "07"}}, false},  // byte for byte
      {{{"X-Tavrin-Window", " 7"}}, false},
      {{{"X-Tavrin-Window", ""}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Request r = req(c.headers);
    // The first header's value labels a failing row; the row without headers needs its own text,
    // as headers[0] would not exist.
    EXPECT_EQ(g->Allowed(r), c.allowed) << (c.headers.empty() ? "no header" : c.headers[0].value);
  }
}

TEST(Guard, MiddlewareAnswersForbidden) {
  auto g = guard::New();
  int passed = 0;
  auto h = g->Middleware([&](const Request&) {
    passed++;
    return Response::Text(200, "page");
  });
  // The handler is built before the window is known and works afterwards, so the guard's state is
  // read per request, not captured.
  Response r = h(req({{"X-Tavrin-Window", "7"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden");
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  g->SetMainWindow(7);
  EXPECT_EQ(h(req({{"X-Tavrin-Window", "7"}})).body, "page");
  // One pass for two calls: the refused request never reached the inner handler.
  EXPECT_EQ(passed, 1);
}

}  // namespace
