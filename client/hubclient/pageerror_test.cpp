/*
 * Checks the page texts made from hub failures. Each table row runs one error through both
 * LibError and NodeError with the same code, because the two keep the message for different codes
 * and strip different lead-ins. A second test takes cutDetail alone to its limit. An error
 * converts to true when it holds a failure.
 */
#include "client/hubclient/pageerror.h"

#include <gtest/gtest.h>

#include "client/hubclient/hubclient.h"
#include "pkg/base/format.h"

namespace hubclient {
namespace {

// Wraps the APIError once, so the table also proves that the conversion finds it beneath another
// error.
base::Error hubErr(const std::string& code, const std::string& msg) {
  return base::Errorf("вызов: %w", base::MakeError<APIError>(400, code, msg));
}

TEST(PageError, Table) {
  // A limit counted in bytes would cut this string, which has to pass whole.
  const std::string d300 = std::string(299, 'a') + "я";  // 300 characters, 301 bytes
  struct Case {
    std::string name;
    base::Error err;
    // Handed over separately from the error, so a failure that holds no APIError can still have a
    // page code, such as "network".
    std::string code;
    std::string lib, node;  // expected texts
  };
  std::vector<Case> cases = {
      {"invalid with lead-in", hubErr("invalid", "неверные данные: название пустое"), "invalid",
       "invalid: название пустое", "invalid: название пустое"},
      {"limit without lead-in", hubErr("limit_reached", "не больше 5 пакетов"), "limit_reached",
       "limit_reached: не больше 5 пакетов", "limit_reached"},
      {"limit with its lead-in", hubErr("limit_reached", "достигнут предел: 5 пакетов"), "limit_reached",
       "limit_reached: 5 пакетов", "limit_reached"},
      {"two lead-ins", hubErr("invalid", "неверные данные: достигнут предел: 3"), "invalid", "invalid: 3",
       "invalid: достигнут предел: 3"},
      {"bad image", hubErr("bad_image", "картинка не подходит: слишком мала"), "bad_image",
       "bad_image: слишком мала", "bad_image"},
      {"too large", hubErr("version_too_large", "сборка больше допустимого размера: 2 ГБ"), "version_too_large",
       "version_too_large: 2 ГБ", "version_too_large"},
      {"sole copies", hubErr("sole_copies", "на узле единственные копии"), "sole_copies", "sole_copies",
       "sole_copies: на узле единственные копии"},
      {"only a lead-in leaves the code", hubErr("invalid", "неверные данные: "), "invalid", "invalid", "invalid"},
      {"empty message", hubErr("invalid", ""), "invalid", "invalid", "invalid"},
      {"other code", hubErr("in_review", "проект на проверке"), "in_review", "in_review", "in_review"},
      {"not a hub answer", base::NewError("сеть"), "network", "network", "network"},
      {"exactly 300 characters", hubErr("invalid", d300), "invalid", "invalid: " + d300, "invalid: " + d300},
      {"longer is cut at a character", hubErr("invalid", std::string(299, 'a') + "яя"), "invalid",
       "invalid: " + d300, "invalid: " + d300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error lib = LibError(c.err, c.code);
    base::Error node = NodeError(c.err, c.code);
    EXPECT_EQ(lib.Message(), c.lib);
    EXPECT_EQ(node.Message(), c.node);
    EXPECT_EQ(base::As<APIError>(lib), nullptr) << "the page error must not wrap the hub error";
  }
  // An empty error means success and must not become a failure with an empty text.
  EXPECT_FALSE(LibError({}, ""));
  EXPECT_FALSE(NodeError({}, ""));
}

TEST(PageError, CutNeverSplitsACharacter) {
  // 299 letters and one character outside the BMP (counted twice): it does not fit.
  std::string s = std::string(299, 'b') + "\xF0\x9F\x98\x80";
  // The 299 letters leave one unit and the last character needs two: 299 + 2 > 300, so all four of
  // its bytes are dropped.
  EXPECT_EQ(cutDetail(s), std::string(299, 'b'));
  // The letter ё is two bytes but one unit, so a limit of 1 keeps both bytes.
  EXPECT_EQ(cutDetail("ёж", 1), "ё");
  EXPECT_EQ(cutDetail("", 5), "");
}

}  // namespace
}  // namespace hubclient
