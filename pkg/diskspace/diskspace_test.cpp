/*
 * Checks Of on a real folder, a missing one and a path the system call cannot take.
 */
#include "pkg/diskspace/diskspace.h"

#include <gtest/gtest.h>

#include <string>

namespace diskspace {
namespace {

TEST(Of, ExistingFolder) {
  Usage u;
  ASSERT_FALSE(Of(testing::TempDir(), &u));
  EXPECT_GT(u.Total, 0u);
  EXPECT_LE(u.Free, u.Total);
}

TEST(Of, MissingFolderNamesIt) {
  std::string path = testing::TempDir() + "diskspace-no-such-folder/x";
  // Values other than the defaults show that a failed call leaves the caller's struct alone.
  Usage u{1, 2};
  base::Error err = Of(path, &u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_EQ(err.Message(), "diskspace: " + path + ": no such file or directory");
  EXPECT_EQ(u.Free, 1u);
  EXPECT_EQ(u.Total, 2u);
}

TEST(Of, PathWithNul) {
  Usage u;
  // The explicit length 3 keeps the NUL; without it the text would be just "a".
  std::string path("a\0b", 3);
  base::Error err = Of(path, &u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("diskspace: ", 0), 0u);
}

}  // namespace
}  // namespace diskspace
