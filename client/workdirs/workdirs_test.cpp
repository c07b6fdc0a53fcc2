#include "client/workdirs/workdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tests/support/hangguard.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

class WorkdirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "workdirs_test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/data/Tavrin";  // not created yet
    store_ = workdirs::Open(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file() const { return dir_ + "/package-folders.json"; }
  void put(const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(dir_));
    ASSERT_FALSE(base::WriteFileAtomic(file(), text));
  }
  std::string contents() {
    std::string s;
    EXPECT_FALSE(base::ReadFile(file(), &s));
    return s;
  }
  static std::string entries(int n, int64_t first = 1) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::to_string(first + i) + "\":\"F" + std::to_string(i) + "\"";
    return s + "}";
  }

  std::string root_, dir_;
  std::shared_ptr<workdirs::Store> store_;
};

TEST_F(WorkdirsTest, RemembersFoldersInSortedIndentedFile) {
  EXPECT_EQ(store_->Path(), file());
  EXPECT_EQ(store_->Get(9), "");
  ASSERT_FALSE(store_->Set(9, "C:\\Игры\\L2"));
  ASSERT_FALSE(store_->Set(10, "D:\\<b>&"));
  ASSERT_FALSE(store_->Set(-1, "neg"));
  ASSERT_FALSE(store_->Set(9, "C:\\L2"));
  EXPECT_EQ(store_->Get(9), "C:\\L2");
  EXPECT_EQ(store_->Get(10), "D:\\<b>&");
  EXPECT_EQ(store_->Get(11), "");
  EXPECT_EQ(contents(),
            "{\n"
            "  \"-1\": \"neg\",\n"
            "  \"10\": \"D:\\\\\\u003cb\\u003e\\u0026\",\n"
            "  \"9\": \"C:\\\\L2\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::QueryFile(file() + ".tmp"), base::FileState::Missing);
  // Another store on the same file sees the change at once.
  EXPECT_EQ(workdirs::Open(dir_)->Get(-1), "neg");
}

TEST_F(WorkdirsTest, UnchangedSetWritesNothing) {
  ASSERT_FALSE(store_->Set(5, ""));  // absent counts as empty
  EXPECT_EQ(base::QueryFile(file()), base::FileState::Missing);

  const std::string compact = R"({"1":"x","007":"y"})";
  put(compact);
  EXPECT_EQ(store_->Get(7), "y");  // member names are read as numbers
  ASSERT_FALSE(store_->Set(1, "x"));
  ASSERT_FALSE(store_->Set(7, "y"));
  ASSERT_FALSE(store_->Set(2, ""));
  EXPECT_EQ(contents(), compact);  // untouched: not even reformatted
  ASSERT_FALSE(store_->Set(1, "X"));
  EXPECT_EQ(contents(), "{\n  \"1\": \"X\",\n  \"7\": \"y\"\n}");
}

TEST_F(WorkdirsTest, StartsAfreshAtFiveHundredEntries) {
  put(entries(499));
  ASSERT_FALSE(store_->Set(1000, "new"));
  EXPECT_EQ(store_->Get(1), "F0");
  EXPECT_EQ(store_->Get(1000), "new");

  // Now 500: the next change leaves only the new package.
  ASSERT_FALSE(store_->Set(2000, "newest"));
  EXPECT_EQ(contents(), "{\n  \"2000\": \"newest\"\n}");

  // Also when the change is to a package already remembered.
  put(entries(500));
  ASSERT_FALSE(store_->Set(3, "changed"));
  EXPECT_EQ(contents(), "{\n  \"3\": \"changed\"\n}");
  // An unchanged one writes nothing, even at the limit.
  put(entries(600));
  ASSERT_FALSE(store_->Set(3, "F2"));
  EXPECT_EQ(contents(), entries(600));
}

TEST_F(WorkdirsTest, DamagedFileReadsAsEmptyAndIsOverwritten) {
  const char* damaged[] = {
      R"(["C:\\a","C:\\b"])",
      R"({"abc":"C:\\a","1":"x"})",
      R"({"1":"x","1.5":"y"})",
      R"({"1":"x","99999999999999999999":"y"})",
      R"({"1":"x"," 2":"y"})",
      R"({"1":5})",
      R"({"1":{"x":"y"}})",
      R"({"1":"x")",
      "не json",
      "",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    put(text);
    EXPECT_EQ(store_->Get(1), "");
    EXPECT_EQ(contents(), text);
    ASSERT_FALSE(store_->Set(1, "x"));
    EXPECT_EQ(contents(), "{\n  \"1\": \"x\"\n}");
  }
  put(R"({"1":null,"+2":"plus","-3":"minus"})");
  EXPECT_EQ(store_->Get(1), "");
  EXPECT_EQ(store_->Get(2), "plus");
  EXPECT_EQ(store_->Get(-3), "minus");
}

// A failed write leaves the store as it was and says so.
TEST_F(WorkdirsTest, FailedWritesChangeNothing) {
  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/plain", "x"));
  auto blocked = workdirs::Open(root_ + "/plain/Tavrin");  // the folder cannot be created
  EXPECT_TRUE(blocked->Set(1, "x"));
  EXPECT_EQ(blocked->Get(1), "");

  put(R"({"1":"old"})");
  // The temporary file cannot be written in an immutable folder, not even by root.
  if (!testsupport::SetImmutable(dir_, true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  const bool failed = static_cast<bool>(store_->Set(1, "new"));
  ASSERT_TRUE(testsupport::SetImmutable(dir_, false));
  EXPECT_TRUE(failed);
  EXPECT_EQ(contents(), R"({"1":"old"})");
  EXPECT_EQ(store_->Get(1), "old");
}

}  // namespace

namespace {

// A link to an endless device or a pipe reads as no folders without
// stalling, and the next change replaces it with a real file.
TEST_F(WorkdirsTest, OnlyARegularFileIsRead) {
  ASSERT_FALSE(base::MkdirAll(dir_));
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link to the zero device");
    fs::remove(file());
    ASSERT_EQ(pipe ? ::mkfifo(file().c_str(), 0600) : ::symlink("/dev/zero", file().c_str()), 0);
    auto get = std::async(std::launch::async, [this] { return store_->Get(1); });
    if (get.wait_for(testsupport::kHangGuard) != std::future_status::ready) {
      int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);  // lets a stuck reader go
      if (fd >= 0) ::close(fd);
      FAIL() << "Get did not return";
    }
    EXPECT_EQ(get.get(), "");
    ASSERT_FALSE(store_->Set(1, "x"));
    EXPECT_EQ(contents(), "{\n  \"1\": \"x\"\n}");
  }
}

}  // namespace
