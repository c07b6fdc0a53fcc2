// A gzip stream written piece by piece, for test bodies far larger than the
// memory a test wants to hold before compression:
//
//   testsupport::GzipWriter gz(9);
//   for (...) gz.Write(piece);
//   std::string body = gz.Finish();
//
// The program using it links zlib.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace testsupport {

class GzipWriter {
 public:
  explicit GzipWriter(int level = Z_DEFAULT_COMPRESSION, int memLevel = 8) {
    deflateInit2(&zs_, level, Z_DEFLATED, 16 + MAX_WBITS, memLevel, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() { deflateEnd(&zs_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view in) { feed(in, Z_NO_FLUSH); }
  // Ends the stream and hands over everything written.
  std::string Finish() {
    feed({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void feed(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      zs_.avail_out = static_cast<uInt>(buf_.size());
      deflate(&zs_, flush);
      out_.append(buf_.data(), buf_.size() - zs_.avail_out);
    } while (zs_.avail_out == 0);
  }

  z_stream zs_{};
  std::string out_, buf_ = std::string(1 << 16, '\0');
};

}  // namespace testsupport
