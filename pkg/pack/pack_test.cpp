/*
 * Tests the packed form of raw bytes by crossing independent routes to the same result. Generated
 * text goes through Reader to get reference bytes. Measure, SourceAt and Unpack are then checked
 * against those bytes, against libzstd's own frame functions and against the zstd command line
 * tool. Small fake readers, writers and openers inject odd chunk sizes, I/O errors and changed
 * files. Inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "pkg/pack/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"

namespace pack {
namespace {

const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Text-like content that compresses well, deterministic for a seed.
std::string compressible(size_t n, unsigned seed = 1) {
  // The raw output of mt19937 for a given seed is fixed by the C++ standard, so the text is the
  // same on each platform. Standard distributions would not promise that, hence the plain modulo
  // below.
  std::mt19937 rng(seed);
  static const char* words[] = {"Lineage ", "server ", "гильдия ", "quest ", "0x1F ", "\n", "item=", "42 "};
  std::string s;
  // The longest word is the Cyrillic one, 15 bytes in UTF-8, so the loop ends at n + 14 bytes at
  // most and the string never reallocates.
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 8];
  // Cuts the last word to reach exactly n bytes, possibly in the middle of a UTF-8 character; the
  // tests treat the text as plain bytes.
  s.resize(n);
  return s;
}

// Random bytes leave the encoder nothing to save, which gives an input whose packed form is not
// worth keeping. The cast keeps the low byte of each 64-bit draw.
std::string randomBytes(size_t n, unsigned seed = 2) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(rng());
  return s;
}

// Gives the reference packed bytes by draining Reader to its end. `r` is declared before `z`, so
// it outlives the background compressor that reads from it, even if an expectation fails on the
// way.
std::string packBytes(std::string_view raw) {
  base::StringReader r(raw);
  std::unique_ptr<base::ReadCloser> z = Reader(bg(), r);
  base::StringWriter out;
  int64_t n = 0;
  char buf[4096];
  base::Error err = base::CopyBuffer(out, *z, buf, sizeof buf, &n);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(z->Close());
  return out.out;
}

// Returns the data in chunks of varying size.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string_view s, unsigned seed) : s_(s), rng_(seed) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    if (pos_ >= s_.size()) {
      *n = 0;
      return base::ErrEOF;
    }
    // A read gives between 1 and 70000 bytes, capped by the caller's buffer and by what is left.
    // It therefore returns short counts long before the end, and callers must not take a short
    // read for the end of data.
    size_t k = std::min({len, s_.size() - pos_, static_cast<size_t>(1 + rng_() % 70000)});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    *n = k;
    return {};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::mt19937 rng_;
};

// Checks both sides of the 3 % limit: 970 of 1000 passes because 97000 <= 97000, while 971 gives
// 97100 and fails. The rows near INT64_MAX would overflow if the products were formed directly in
// 64 bits.
TEST(Worth, Table) {
  const int64_t big = INT64_MAX;
  struct {
    int64_t raw, packed;
    bool worth;
  } cases[] = {
      {100, 97, true},  {100, 98, false}, {1000, 970, true}, {1000, 971, false}, {1, 1, false},
      {0, 0, false},    {10, 0, false},   {10, 10, false},   {10, 11, false},    {big, big - 1, false},
      {big, big / 100 * 97, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Worth(c.raw, c.packed), c.worth) << c.raw << " " << c.packed;
}

// Three inputs without a packed form, each for its own reason: the empty one has no raw byte, a
// frame around one byte is larger than that byte, and random data does not shrink by 3 %. Hash and
// size must still be reported.
TEST(Measure, EmptyOneByteAndIncompressible) {
  for (const std::string& raw : {std::string(), std::string("x"), randomBytes(100000)}) {
    base::StringReader r(raw);
    std::string hash;
    int64_t size = -1;
    std::optional<manifest::Packed> z;
    ASSERT_FALSE(Measure(bg(), r, &hash, &size, &z));
    EXPECT_EQ(hash, cas::HashBytes(raw));
    EXPECT_EQ(size, static_cast<int64_t>(raw.size()));
    EXPECT_FALSE(z) << raw.size();
  }
  // Even an empty input is a complete frame.
  std::string frame = packBytes("");
  // libzstd walks the frame from its header to its end; a result equal to the whole length means
  // one complete frame with nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
}

TEST(Measure, MatchesThePackedStreamAndIsDeterministic) {
  // Longer than three copy buffers and not a multiple of one, so the input takes several full
  // rounds and a partial last one.
  const std::string raw = compressible(3 * kCopyBufferSize + 12345);
  base::StringReader r(raw);
  std::string hash;
  int64_t size = 0;
  std::optional<manifest::Packed> z;
  ASSERT_FALSE(Measure(bg(), r, &hash, &size, &z));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Codec, "zstd");
  EXPECT_EQ(hash, cas::HashBytes(raw));
  EXPECT_EQ(size, static_cast<int64_t>(raw.size()));

  // Measure keeps no packed bytes, so its size and hash are compared with a second compression
  // through Reader. An upload depends on this match: it announces what Measure recorded and later
  // sends a re-created stream.
  const std::string packed = packBytes(raw);
  EXPECT_EQ(z->Size, static_cast<int64_t>(packed.size()));
  EXPECT_EQ(z->SHA256, cas::HashBytes(packed));
  // One frame, with the content checksum, and a window of 8 MiB at most.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(packed.data(), packed.size()), packed.size());
  ZSTD_frameHeader fh;
  // Zero means the header was parsed in full; a positive result would ask for more input, and an
  // error code is a large positive number.
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, packed.data(), packed.size()), 0u);
  EXPECT_TRUE(fh.checksumFlag);
  EXPECT_LE(fh.windowSize, uint64_t{8} << 20);

  // The way the raw bytes arrive does not change the packed bytes.
  for (unsigned seed : {1u, 2u, 3u}) {
    ChunkReader cr(raw, seed);
    std::optional<manifest::Packed> z2;
    ASSERT_FALSE(Measure(bg(), cr, &hash, &size, &z2));
    // Compares the whole optional, so a missing packed form fails here as well as a different one.
    EXPECT_EQ(z2, z) << seed;
  }
}

TEST(Measure, CancelledContext) {
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  const std::string raw = compressible(1000);
  base::StringReader r(raw);
  // The hash and size start with values that are not empty or zero, so the checks below prove that
  // a failure clears them.
  std::string hash = "x";
  int64_t size = 5;
  std::optional<manifest::Packed> z;
  EXPECT_EQ(Measure(ctx, r, &hash, &size, &z), base::ErrCanceled);
  EXPECT_EQ(hash, "");
  EXPECT_EQ(size, 0);
}

TEST(ReaderTest, CloseStopsABlockedCompressor) {
  // 16 MiB of input, of which only a little is read: closing must not wait
  // for the rest to be compressed.
  const std::string raw = compressible(16 << 20);
  base::StringReader r(raw);
  std::unique_ptr<base::ReadCloser> z = Reader(bg(), r);
  char buf[1000];
  size_t n = 0;
  // After these 1000 bytes nobody takes further output, so the compressor ends up waiting on the
  // unbuffered pipe. Close has to wake it up, or the test would hang here.
  ASSERT_FALSE(base::ReadFull(*z, buf, sizeof buf, &n));
  EXPECT_FALSE(z->Close());
  // A second Close is harmless, and a later Read gives an error instead of blocking.
  EXPECT_FALSE(z->Close());
  EXPECT_TRUE(z->Read(buf, sizeof buf, &n));
}

// Opens a raw "file" held in a string that the test may change.
struct RawFile {
  explicit RawFile(std::string d) : data(std::move(d)) {}
  std::string data;
  int opens = 0;
  base::Error openErr;
  OpenFunc opener() {
    // The opener captures `this`, so the RawFile must stay in place and outlive any SourceAt that
    // uses it. Changes to `data` or `openErr` take effect at the next opening.
    return [this](std::unique_ptr<base::ReadCloser>* out) -> base::Error {
      if (openErr) return openErr;
      // Counts successful openings, which tells a continued compression run from a restarted one.
      opens++;
      struct R : base::ReadCloser {
        explicit R(std::string s) : s(std::move(s)), r(this->s) {}
        base::Error Read(char* b, size_t l, size_t* n) override { return r.Read(b, l, n); }
        base::Error Close() override { return {}; }
        // `s` must be declared before `r`: members are initialised in this order, and `r` reads
        // from the string held here, not from the constructor's parameter of the same name. As a
        // copy it also shields an open stream from later changes to `data`.
        std::string s;
        base::StringReader r;
      };
      *out = std::make_unique<R>(data);
      return {};
    };
  }
};

// Follows one SourceAt through sequential reads, a jump back, a jump forward and reads at the end,
// counting openings to see when compression restarts.
TEST(SourceAtTest, SequentialJumpsAndEnd) {
  RawFile f{compressible(2 * kCopyBufferSize + 999)};
  const std::string packed = packBytes(f.data);
  const int64_t size = static_cast<int64_t>(packed.size());
  auto s = NewSourceAt(bg(), f.opener(), size);

  std::string got(packed.size(), '\0');
  size_t n = 0;
  // Sequential reads in odd steps continue one compression run.
  int64_t off = 0;
  // Offsets run 0, 7777, 15554 and so on, each starting where the last read stopped, so one
  // opening must suffice.
  while (off < size) {
    size_t step = std::min<size_t>(7777, static_cast<size_t>(size - off));
    base::Error err = s->ReadAt(got.data() + off, step, off, &n);
    ASSERT_EQ(n, step);
    // A read that ends exactly at `size` may report the end of data together with its full count
    // or leave that to the next call; both are accepted.
    ASSERT_TRUE(!err || (err == base::ErrEOF && off + static_cast<int64_t>(step) == size)) << err.Message();
    off += static_cast<int64_t>(n);
  }
  EXPECT_EQ(got, packed);
  EXPECT_EQ(f.opens, 1);

  // A jump back to 0 and a jump to the middle re-create the same bytes.
  std::string again(100, '\0');
  ASSERT_FALSE(s->ReadAt(again.data(), again.size(), 0, &n));
  EXPECT_EQ(again, packed.substr(0, 100));
  const int64_t mid = size / 2;
  ASSERT_FALSE(s->ReadAt(again.data(), again.size(), mid, &n));
  EXPECT_EQ(again, packed.substr(static_cast<size_t>(mid), 100));
  // One opening for the sequential pass and one for each jump. The forward jump to the middle
  // restarts too, although the stream stood before that place.
  EXPECT_EQ(f.opens, 3);

  // At the end: nothing and the end of data; a read across it stops at size.
  EXPECT_EQ(s->ReadAt(again.data(), 10, size, &n), base::ErrEOF);
  EXPECT_EQ(n, 0u);
  // Asks for 100 bytes with 40 left: the count is 40 and the error tells that the rest does not
  // exist.
  EXPECT_EQ(s->ReadAt(again.data(), 100, size - 40, &n), base::ErrEOF);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(again.substr(0, 40), packed.substr(packed.size() - 40));

  base::Error err = s->ReadAt(again.data(), 1, -3, &n);
  EXPECT_EQ(err.Message(), "pack: чтение с отрицательного места -3");
  EXPECT_FALSE(s->Close());
}

// The size comes from 500000 raw bytes, but the file is empty when opened, so the re-created
// stream is a tiny frame that ends far before `size`. This must show both when reading from 0 and
// when skipping to an offset that the stream never reaches.
TEST(SourceAtTest, ChangedFileAndOpenError) {
  RawFile f{compressible(500000)};
  const int64_t size = static_cast<int64_t>(packBytes(f.data).size());
  f.data.clear();  // emptied after it was measured
  auto s = NewSourceAt(bg(), f.opener(), size);
  std::string buf(static_cast<size_t>(size), '\0');
  size_t n = 0;
  EXPECT_EQ(s->ReadAt(buf.data(), buf.size(), 0, &n), ErrChanged);
  EXPECT_EQ(s->ReadAt(buf.data(), 10, size / 2, &n), ErrChanged);

  base::Error gone = base::PathErr("open", "/x", ENOENT);
  // The read below goes back to 0, which needs a new opening, so the opener's own error must come
  // through unchanged.
  f.openErr = gone;
  EXPECT_EQ(s->ReadAt(buf.data(), 10, 0, &n), gone);
}

class FailingWriter : public base::Writer {
 public:
  explicit FailingWriter(base::Error e) : e_(std::move(e)) {}
  base::Error Write(const char*, size_t) override { return e_; }

 private:
  base::Error e_;
};

// Delivers `head` and then `e` where a plain reader would report the end of data. `reads` counts
// the calls, so a test can prove that the input was never touched.
class FailingReader : public base::Reader {
 public:
  FailingReader(std::string_view head, base::Error e) : head_(head), e_(std::move(e)) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    reads++;
    if (head_.Read(buf, len, n)) return e_;
    return {};
  }
  int reads = 0;

 private:
  base::StringReader head_;
  base::Error e_;
};

// Makes frames with a window that Reader would not use, to test the decoder's limit: windowLog 25
// is 32 MiB and 26 is 64 MiB.
std::string packWithWindowLog(std::string_view raw, int wlog) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, wlog);
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{raw.data(), raw.size(), 0};
  // Streaming (size unknown to the encoder), so the window stays as set.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue)));
  // Zero means the frame is finished and flushed. One call is enough because the output buffer has
  // room for the worst case.
  EXPECT_EQ(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

TEST(UnpackTest, RoundTripAndErrors) {
  const std::string raw = compressible(2 * kCopyBufferSize + 5000);
  const std::string packed = packBytes(raw);
  const std::string hash = cas::HashBytes(raw);
  const int64_t size = static_cast<int64_t>(raw.size());
  std::string corrupt = packed;
  // Flips bits in the middle of the frame, inside the compressed data, whereas the next variant
  // leaves the blocks intact.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Every block decodes; only the frame's content checksum (its last 4 bytes) is wrong.
  std::string badChecksum = packed;
  badChecksum.back() ^= 0x01;
  const std::string longer = raw + "12345";
  const std::string packedLonger = packBytes(longer);

  // Sizes around the copy buffer's, so the last decoded bytes fill it exactly.
  for (size_t n : {size_t{1}, kCopyBufferSize - 1, kCopyBufferSize, kCopyBufferSize + 1, 2 * kCopyBufferSize,
                   raw.size()}) {
    const std::string part = raw.substr(0, n);
    const std::string z = packBytes(part);
    // Seed 0 selects the reader over the whole string, the other seed the one with uneven chunks,
    // so each size is decoded both ways.
    for (unsigned seed : {0u, 5u}) {
      base::StringReader whole(z);
      ChunkReader chunks(z, seed);
      base::Reader& r = seed == 0 ? static_cast<base::Reader&>(whole) : chunks;
      base::StringWriter w;
      base::Error err = Unpack(bg(), w, r, cas::HashBytes(part), static_cast<int64_t>(n));
      ASSERT_FALSE(err) << n << ": " << err.Message();
      EXPECT_TRUE(w.out == part) << n;
    }
  }

  // Damaged streams must give ErrCorrupt, while intact streams of another file must give
  // ErrMismatch. The longer file has 5 extra bytes, yet its message says size + 1: decoding stops
  // at the first byte too many. With INT64_MAX expected, size + 1 would overflow, and the message
  // must still show the true length.
  struct Case {
    const char* name;
    std::string stream;
    std::string hash;
    int64_t size;
    base::Error kind;
    std::string msg;  // exact message when not empty
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() - 10), hash, size, ErrCorrupt, ""},
      {"cut after header", packed.substr(0, 20), hash, size, ErrCorrupt, ""},
      {"empty stream", "", hash, size, ErrCorrupt, ""},
      {"corrupt byte", corrupt, hash, size, ErrCorrupt, ""},
      {"bad content checksum", badChecksum, hash, size, ErrCorrupt, ""},
      {"garbage appended", packed + "garbage!", hash, size, ErrCorrupt, ""},
      {"window above 32 MiB", packWithWindowLog(raw, 26), hash, size, ErrCorrupt, ""},
      {"decodes longer", packedLonger, hash, size, ErrMismatch,
       base::Sprintf("pack: распакованный файл не совпал с ожидаемым: распаковано %d байт вместо %d", size + 1,
                     size)},
      {"decodes shorter", packed, hash, size + 10, ErrMismatch,
       base::Sprintf("pack: распакованный файл не совпал с ожидаемым: распаковано %d байт вместо %d", size,
                     size + 10)},
      {"other hash", packed, std::string(64, 'a'), size, ErrMismatch,
       "pack: распакованный файл не совпал с ожидаемым: хеш " + hash + " вместо " + std::string(64, 'a')},
      {"expected size at the type's limit", packed, hash, INT64_MAX, ErrMismatch,
       base::Sprintf("pack: распакованный файл не совпал с ожидаемым: распаковано %d байт вместо %d", size,
                     INT64_MAX)},
      {"expected size 0", packed, hash, 0, ErrMismatch,
       "pack: распакованный файл не совпал с ожидаемым: пустой файл не хранится сжатым"},
  };
  for (const Case& c : cases) {
    base::StringReader r(c.stream);
    base::StringWriter w;
    base::Error err = Unpack(bg(), w, r, c.hash, c.size);
    ASSERT_TRUE(err) << c.name;
    // Checks the kind with Is rather than by equality, since the message adds details such as
    // lengths or hashes.
    EXPECT_TRUE(base::Is(err, c.kind)) << c.name << ": " << err.Message();
    if (!c.msg.empty()) {
      EXPECT_EQ(err.Message(), c.msg) << c.name;
    }
    // Output is written before the checks finish, so some of it may be there after a failure, but
    // at most one byte beyond the expected size. This keeps a wrong stream from filling the disk.
    EXPECT_LE(w.out.size(), raw.size() + 1) << c.name;
  }
  // A window of exactly 32 MiB is accepted.
  {
    std::string frame = packWithWindowLog(raw, 25);
    base::StringReader r(frame);
    base::DiscardWriter w;
    EXPECT_FALSE(Unpack(bg(), w, r, hash, size));
  }
}

// Above 4 MiB the hash is worked out on a helper thread while decoding goes
// on: the same results there, the match and both kinds of mismatch.
TEST(UnpackTest, LargeFileHashedOnTheHelperThread) {
  // 4 MiB + 3 MiB + 17 bytes = 7340049, past the 4 MiB limit by several copy buffers and a short
  // rest.
  const std::string raw = compressible((size_t{4} << 20) + 3 * kCopyBufferSize + 17, 9);
  const std::string packed = packBytes(raw);
  const std::string hash = cas::HashBytes(raw);
  const int64_t size = static_cast<int64_t>(raw.size());
  for (unsigned seed : {0u, 3u}) {
    base::StringReader whole(packed);
    ChunkReader chunks(packed, seed);
    base::Reader& r = seed == 0 ? static_cast<base::Reader&>(whole) : chunks;
    base::StringWriter w;
    base::Error err = Unpack(bg(), w, r, hash, size);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(w.out == raw);
  }
  base::StringReader other(packed);
  base::DiscardWriter sink;
  base::Error err = Unpack(bg(), sink, other, std::string(64, 'b'), size);
  EXPECT_TRUE(base::Is(err, ErrMismatch)) << err.Message();
  EXPECT_EQ(err.Message(),
            "pack: распакованный файл не совпал с ожидаемым: хеш " + hash + " вместо " + std::string(64, 'b'));
  base::StringReader shorter(packed);
  // The hash is right for the decoded bytes and only the length is off by one, so the length check
  // alone has to catch it.
  err = Unpack(bg(), sink, shorter, hash, size + 1);
  EXPECT_TRUE(base::Is(err, ErrMismatch)) << err.Message();
}

TEST(UnpackTest, CallerErrorsAndCancellation) {
  const std::string raw = compressible(3 * kCopyBufferSize);
  const std::string packed = packBytes(raw);
  const std::string hash = cas::HashBytes(raw);
  const int64_t size = static_cast<int64_t>(raw.size());

  base::Error full = base::PathErr("write", "/lib/x", ENOSPC);
  {
    base::StringReader r(packed);
    FailingWriter w(full);
    // The writer's error must come back as it is, not wrapped as a decoding failure.
    EXPECT_EQ(Unpack(bg(), w, r, hash, size), full);
  }
  base::Error io = base::PathErr("read", "/cache/x", EIO);
  {
    // Half a frame would count as corrupt if the input simply ended there; the reader's own error
    // has to win over that.
    FailingReader r(std::string_view(packed).substr(0, packed.size() / 2), io);
    base::StringWriter w;
    EXPECT_EQ(Unpack(bg(), w, r, hash, size), io);
  }
  {
    FailingReader r(packed, io);
    base::StringWriter w;
    EXPECT_EQ(Unpack(bg(), w, r, hash, 0).Message(),
              "pack: распакованный файл не совпал с ожидаемым: пустой файл не хранится сжатым");
    // An expected size of 0 is refused before the first read, as an empty file has no packed form.
    // The failing reader would otherwise have returned its error.
    EXPECT_EQ(r.reads, 0);
  }
  {
    auto [ctx, cancel] = base::WithCancel(bg());
    cancel();
    base::StringReader r(packed);
    FailingWriter w(full);
    // Both the context and the writer would fail here; the cancellation is the one reported.
    EXPECT_EQ(Unpack(ctx, w, r, hash, size), base::ErrCanceled);
  }
}

// ---- Interoperability with the zstd command line tool ----------------------------

class ZstdCli : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before `dir_` is set. TearDown still runs after a skip, which is
    // why it tests for an empty path.
    if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "the zstd command line tool is not installed";
    // The process id keeps test runs going on at the same time out of each other's directories.
    dir_ = testing::TempDir() + "pack_cli_" + std::to_string(getpid());
    ASSERT_FALSE(base::MkdirAll(dir_));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ZstdCli, OurFrameDecodesWithZstd) {
  // A raw file measured, packed to a file, hashed and unpacked by the tool.
  const std::string raw = compressible(2 * kCopyBufferSize + 77);
  const std::string rawPath = dir_ + "/a", packedPath = dir_ + "/a.zst", outPath = dir_ + "/a.out";
  ASSERT_FALSE(base::WriteFileAtomic(rawPath, raw));

  std::string hash;
  int64_t size = 0;
  std::optional<manifest::Packed> z;
  {
    base::File f;
    ASSERT_FALSE(base::File::Open(rawPath, &f));
    ASSERT_FALSE(Measure(bg(), f, &hash, &size, &z));
  }
  ASSERT_TRUE(z);
  {
    base::File in, out;
    ASSERT_FALSE(base::File::Open(rawPath, &in));
    ASSERT_FALSE(base::File::OpenFile(packedPath, O_WRONLY | O_CREAT | O_TRUNC, 0600, &out));
    // `zr` is declared after `in` and so destroyed first, which stops the compressor while its
    // input file still exists.
    std::unique_ptr<base::ReadCloser> zr = Reader(bg(), in);
    char buf[65536];
    int64_t n = 0;
    ASSERT_FALSE(base::CopyBuffer(out, *zr, buf, sizeof buf, &n));
    EXPECT_EQ(n, z->Size);
  }
  std::string packedHash;
  int64_t packedSize = 0;
  // Hashes the file from disk, so what Measure promised is compared with what was really written.
  ASSERT_FALSE(cas::HashFile(bg(), packedPath, &packedHash, &packedSize));
  EXPECT_EQ(packedHash, z->SHA256);
  EXPECT_EQ(packedSize, z->Size);

  ASSERT_EQ(std::system(("zstd -q -d -f '" + packedPath + "' -o '" + outPath + "'").c_str()), 0);
  std::string out;
  ASSERT_FALSE(base::ReadFile(outPath, &out));
  EXPECT_TRUE(out == raw);
}

// The opposite direction: a frame made by the tool goes through Unpack. Its bytes are not compared
// with Reader's, because the tool may write a different header, such as one with the content size.
TEST_F(ZstdCli, ZstdFrameDecodesHere) {
  const std::string raw = compressible(2 * kCopyBufferSize + 77, 9);
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/b", raw));
  // The same settings from the command line: level 7, 8 MiB window, checksum, one thread.
  ASSERT_EQ(std::system(("zstd -q -7 --single-thread --check --zstd=wlog=23 -f '" + dir_ + "/b' -o '" + dir_ +
                         "/b.zst'")
                            .c_str()),
            0);
  std::string packed;
  ASSERT_FALSE(base::ReadFile(dir_ + "/b.zst", &packed));
  base::StringReader r(packed);
  base::StringWriter w;
  ASSERT_FALSE(Unpack(bg(), w, r, cas::HashBytes(raw), static_cast<int64_t>(raw.size())));
  EXPECT_EQ(w.out, raw);
}

TEST(EncoderTagTest, NamesVersionAndSettings) {
  const std::string tag = EncoderTag();
  // 8388608 is 1 << 23, the window in bytes. The version is asked from the linked library, so the
  // test holds after a libzstd update while the tag changes with it.
  EXPECT_EQ(tag, std::string("zstd ") + ZSTD_versionString() + " level=7 window=8388608 checksum=1 threads=1 frame=1");
}

}  // namespace
}  // namespace pack
