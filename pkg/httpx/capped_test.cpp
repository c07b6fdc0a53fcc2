#include "pkg/httpx/capped.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Pieces fed in order against a cap: what is kept, whether the body went over
// and after which piece the transfer was asked to stop.
TEST(CappedSink, KeepsUpToTheCapAndStopsPastIt) {
  struct Case {
    size_t cap;
    std::vector<std::string> pieces;
    std::string kept;
    bool over;
    int stoppedAt;  // index of the piece that stopped it, -1 for none
  } cases[] = {
      {4, {}, "", false, -1},
      {4, {"ab", "cd"}, "abcd", false, -1},
      {4, {"abcd", ""}, "abcd", false, -1},
      {4, {"ab", "cde", "f"}, "abcd", true, 1},
      {4, {"abcdefgh"}, "abcd", true, 0},
      {0, {"a"}, "", true, 0},
      {0, {""}, "", false, -1},
  };
  for (const auto& c : cases) {
    httpx::CappedSink sink(c.cap);
    ASSERT_FALSE(sink.headers(200, {}));
    int stoppedAt = -1;
    for (size_t i = 0; i < c.pieces.size() && stoppedAt < 0; ++i) {
      bool stop = false;
      ASSERT_FALSE(sink.body(c.pieces[i].data(), c.pieces[i].size(), &stop));
      if (stop) stoppedAt = static_cast<int>(i);
    }
    EXPECT_EQ(sink.status(), 200);
    EXPECT_EQ(sink.data(), c.kept) << c.cap;
    EXPECT_EQ(sink.over(), c.over) << c.cap;
    EXPECT_EQ(stoppedAt, c.stoppedAt) << c.cap;
  }
}

TEST(CappedBody, AppendTellsWhenThePiecePassedTheCap) {
  httpx::CappedBody b(3);
  EXPECT_TRUE(b.Append("ab", 2));
  EXPECT_FALSE(b.Append("cd", 2));
  EXPECT_EQ(b.data(), "abc");
  EXPECT_TRUE(b.over());
}

}  // namespace
