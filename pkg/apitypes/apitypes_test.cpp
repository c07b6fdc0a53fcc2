#include <gtest/gtest.h>

#include "pkg/apitypes/apitypes.h"

TEST(Records, Placeholder) {
  apitypes::LoginStart s{"telegram", "PC", "", ""};
  EXPECT_EQ(jsonx::Encode(s), R"({"provider":"telegram","device":"PC"})");
}
