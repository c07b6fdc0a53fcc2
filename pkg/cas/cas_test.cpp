/*
 * Checks which texts count as hashes, then hashing from a reader and from a file. Fake readers
 * cancel or fail part way to pin what HashReader reports then: the error itself, the bytes read so
 * far and an empty hash. The file tests compare HashFile with HashBytes, with one size on each
 * side of the point where reading moves to a second thread.
 */
#include "pkg/cas/cas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/base/files.h"

namespace cas {
namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ValidHash, Table) {
  const std::string ok(64, 'a');
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {kEmptySha, true},
      {ok, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"A" + std::string(63, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHash(c.s), c.valid) << c.s;
    // A rejected hash must leave the caller's text as it was, so p starts with a value to compare.
    std::string p = "unchanged";
    base::Error err = RelPath(c.s, &p);
    if (c.valid) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err, ErrInvalidHash) << "bare kind expected";
      EXPECT_EQ(p, "unchanged");
    }
  }
}

TEST(RelPath, FanOut) {
  std::string h = "0a1b" + std::string(60, 'c');
  std::string p;
  ASSERT_FALSE(RelPath(h, &p));
  EXPECT_EQ(p, "0a/1b/" + h);
}

// Reads one byte at a time and cancels the context after `after` reads.
class CancellingReader : public base::Reader {
 public:
  // Never reports an end, so only the cancellation stops a copy. Reads count from 1, so `after` 0
  // never cancels.
  CancellingReader(base::CancelFunc cancel, int after) : cancel_(std::move(cancel)), after_(after) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    reads++;
    if (reads == after_) cancel_();
    if (len == 0) {
      *n = 0;
      return {};
    }
    buf[0] = 'x';
    *n = 1;
    return {};
  }
  int reads = 0;

 private:
  base::CancelFunc cancel_;
  int after_;
};

TEST(HashReader, EmptyAndKnownContent) {
  std::string hash;
  int64_t n = -1;
  base::StringReader empty("");
  ASSERT_FALSE(HashReader(base::Context::Background(), empty, &hash, &n));
  EXPECT_EQ(hash, kEmptySha);
  EXPECT_EQ(n, 0);

  base::StringReader abc("abc");
  ASSERT_FALSE(HashReader(base::Context::Background(), abc, &hash, &n));
  EXPECT_EQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(n, 3);
}

TEST(HashReader, Cancellation) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // ctxReader returns before asking r; the odd starting values of hash and n show that both are
    // overwritten.
    CancellingReader r([] {}, 0);
    std::string hash = "x";
    int64_t n = -1;
    base::Error err = HashReader(ctx, r, &hash, &n);
    EXPECT_EQ(err, base::ErrCanceled);
    EXPECT_EQ(r.reads, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(hash, "");
  }
  {
    // Cancelled during the third read: that read's byte counts, no fourth read happens.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // ctxReader asks the context only before a read, so a cancel inside the third goes unnoticed
    // until the next is due.
    CancellingReader r(cancel, 3);
    std::string hash;
    int64_t n = -1;
    base::Error err = HashReader(ctx, r, &hash, &n);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    EXPECT_EQ(r.reads, 3);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(hash, "");
  }
}

// Gives one byte, then the same error on every later call. The buffer must hold at least one byte,
// as the length is not looked at.
class ErrReader : public base::Reader {
 public:
  explicit ErrReader(base::Error e) : e_(std::move(e)) {}
  base::Error Read(char* buf, size_t, size_t* n) override {
    if (!sent_) {
      sent_ = true;
      buf[0] = 'a';
      *n = 1;
      return {};
    }
    *n = 0;
    return e_;
  }

 private:
  base::Error e_;
  bool sent_ = false;
};

TEST(HashReader, ReaderErrorUnchanged) {
  base::Error boom = base::NewError("boom");
  ErrReader r(boom);
  std::string hash;
  int64_t n = 0;
  EXPECT_EQ(HashReader(base::Context::Background(), r, &hash, &n), boom);
  // The byte before the failure still counts, though no digest of it is given out.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(hash, "");
}

// Writes `data` to `path` and hashes the file: the digest and count of its bytes.
void expectFileHash(const std::string& path, const std::string& data) {
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  // HashBytes shares the Sha256 class, so this tests the reading, not the digest.
  ASSERT_FALSE(base::WriteFileAtomic(path, data));
  std::string hash;
  int64_t n = 0;
  ASSERT_FALSE(HashFile(base::Context::Background(), path, &hash, &n));
  EXPECT_EQ(hash, HashBytes(data));
  EXPECT_EQ(n, static_cast<int64_t>(data.size()));
}

TEST(HashFile, ContentAndMissingFile) {
  std::string dir = testing::TempDir() + "cas_hashfile_" + std::to_string(getpid());
  ASSERT_FALSE(base::MkdirAll(dir));
  std::string path = dir + "/f.bin";
  // Larger than one read step, so the digest spans several reads.
  std::string data(kHashBufferSize * 2 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + 7);
  // 2097169 bytes is below 16 MiB, so HashFile hands this file to HashReader and starts no thread.
  ASSERT_NO_FATAL_FAILURE(expectFileHash(path, data));

  std::string hash = HashBytes(data);  // what a failed hash must not leave behind
  int64_t n = static_cast<int64_t>(data.size());

  // The open fails after HashFile has already cleared both outputs.
  base::Error err = HashFile(base::Context::Background(), dir + "/missing", &hash, &n);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_EQ(hash, "");
  EXPECT_EQ(n, 0);
  std::filesystem::remove_all(dir);
}

// Files large enough to be read on a second thread: the same digest and
// count, a cancelled context stops the hashing with its error.
TEST(HashFile, LargeFileReadAhead) {
  std::string dir = testing::TempDir() + "cas_hashfile_big_" + std::to_string(getpid());
  ASSERT_FALSE(base::MkdirAll(dir));
  std::string path = dir + "/big.bin";
  // 17301507 bytes: full reads fill 16 buffers and leave 524291 bytes for another, so the ring of
  // three wraps several times and ends on a short buffer.
  std::string data((size_t{16} << 20) + kHashBufferSize / 2 + 3, '\0');
  // Each byte differs in its top bit from the one 1 MiB earlier (0x00 at 0, 0x80 at 1048576), so
  // swapping two neighbouring buffers would change the digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_NO_FATAL_FAILURE(expectFileHash(path, data));

  std::string hash = HashBytes(data);  // what a failed hash must not leave behind
  int64_t n = static_cast<int64_t>(data.size());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // HashFile asks the context after taking a buffer, so the reader thread is already running and
  // must be joined before the file closes.
  base::Error err = HashFile(ctx, path, &hash, &n);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(hash, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cas
