#include "pkg/gzipx/gzipx.h"

#include <gtest/gtest.h>

#include <string>

namespace gzipx {
namespace {

std::string inflate(std::string_view gz, size_t cap, base::Error* err) {
  Gunzip g(cap);
  std::string out;
  g.Write(gz);
  *err = g.Finish(&out);
  return out;
}

TEST(Gzipx, CompressThenInflate) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "строка " + std::to_string(i) + "\n";
  for (const std::string& in : {std::string(), std::string("x"), text}) {
    std::string gz;
    ASSERT_FALSE(Compress(in, &gz));
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    base::Error err;
    EXPECT_EQ(inflate(gz, in.size() + 1, &err), in);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(Gzipx, RefusesCutAndOversizedStreams) {
  std::string gz;
  ASSERT_FALSE(Compress(std::string(100000, 'a'), &gz));
  base::Error err;
  inflate(std::string_view(gz).substr(0, gz.size() - 4), 1 << 20, &err);
  EXPECT_EQ(err.Message(), "поток gzip оборван");
  inflate(gz, 99999, &err);
  EXPECT_TRUE(err);
  EXPECT_FALSE(inflate(gz, 100000, &err).empty());
  EXPECT_FALSE(err);
}

// The room held stays within the cap plus one chunk, and a chunk within the
// cap plus one byte, for a small cap as for a large one.
TEST(Gzipx, HoldsNoMoreThanTheCapAllows) {
  struct Case {
    size_t size, cap;
  } cases[] = {{100, 100}, {5000, 100}, {3 << 20, 3 << 20}, {8 << 20, 6 << 20}};
  for (const auto& c : cases) {
    std::string gz;
    ASSERT_FALSE(Compress(std::string(c.size, 'a'), &gz));
    Gunzip g(c.cap);
    g.Write(gz);
    std::string out;
    base::Error err = g.Finish(&out);
    EXPECT_EQ(!err, c.size <= c.cap) << c.size;
    EXPECT_LE(g.peakHeld(), c.cap + std::min(Gunzip::kChunk, c.cap + 1)) << c.size << " " << c.cap;
  }
}

// No cap (SIZE_MAX): every stream inflates whole, past the size at which a
// capped output sets aside its cap, and the room held stays within twice the
// output plus one chunk (and the room every text has in place).
TEST(Gzipx, UnlimitedCapInflatesEverything) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{9} << 20}) {
    std::string in(size, 'u');
    for (size_t i = 0; i < size; i += 4099) in[i] = static_cast<char>('a' + i % 26);
    std::string gz;
    ASSERT_FALSE(Compress(in, &gz));
    Gunzip g(SIZE_MAX);
    EXPECT_TRUE(g.Write(gz)) << size << ": " << g.err().Message();
    std::string out;
    base::Error err = g.Finish(&out);
    EXPECT_FALSE(err) << size << ": " << err.Message();
    EXPECT_TRUE(out == in) << size;
    EXPECT_LE(g.peakHeld(), 2 * size + Gunzip::kChunk + std::string().capacity()) << size;
  }
}

}  // namespace
}  // namespace gzipx
