/*
 * Runs one table of failures through LibError and NodeError and compares the exact page text of
 * each. Most rows expect the same text from both; the limit and sole-copies rows show where the
 * two differ in keeping the detail after the code.
 */
#include "app/internal/pageerr/pageerr.h"

#include <gtest/gtest.h>

#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/context.h"
#include "pkg/base/format.h"

namespace pageerr {
namespace {

base::Error hubErr(const std::string& code, const std::string& msg) {
  // The %w wrapping puts the hub's error one level down, so these rows also prove that the code is
  // found through a wrapper.
  return base::Errorf("вызов: %w", base::MakeError<hubclient::APIError>(400, code, msg));
}

TEST(PageErr, CodeComesFromTheAccountRules) {
  struct Case {
    std::string name;
    base::Error err;
    std::string lib, node;
  };
  // For "invalid", the hub's "неверные данные: имя пустое" becomes "invalid: имя пустое": its
  // general lead-in gives way to the code and the detail stays.
  const std::vector<Case> cases = {
      {"timed out", base::Errorf("Get \"https://hub/api\": %w", base::ErrDeadlineExceeded), "network", "network"},
      {"transport time-out",
       base::MakeError<hubclient::NetError>(hubclient::NetKind::Timeout, 28, "Get \"https://hub\": timed out"),
       "network", "network"},
      {"no session", base::Errorf("проекты: %w", account::ErrSignedOut), "signed_out", "signed_out"},
      {"no e-mail sign-in", account::ErrNoEmailLogin, "login_not_found", "login_not_found"},
      {"bad sign-in link", account::ErrBadTarget, "internal", "internal"},
      {"hub answer without code", base::MakeError<hubclient::APIError>(502, "", ""), "network", "network"},
      {"invalid keeps its message", hubErr("invalid", "неверные данные: имя пустое"), "invalid: имя пустое",
       "invalid: имя пустое"},
      {"limit on the library screens only", hubErr("limit_reached", "достигнут предел: 5"), "limit_reached: 5",
       "limit_reached"},
      {"sole copies on the node screens only", hubErr("sole_copies", "единственные копии"), "sole_copies",
       "sole_copies: единственные копии"},
      {"unauthorized", hubErr("unauthorized", "нужен вход"), "unauthorized", "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibError(c.err).Message(), c.lib);
    EXPECT_EQ(NodeError(c.err).Message(), c.node);
  }
  // An empty error must stay empty, or a successful call would be shown as failed.
  EXPECT_FALSE(LibError({}));
  EXPECT_FALSE(NodeError({}));
}

}  // namespace
}  // namespace pageerr
