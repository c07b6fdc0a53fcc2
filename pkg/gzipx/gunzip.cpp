#include "pkg/gzipx/gzipx.h"

#include <algorithm>

#include "pkg/base/format.h"

namespace gzipx {

base::Error Compress(std::string_view in, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::NewError("не удалось запустить");
  // zlib counts bytes in 32-bit units, so the input and the output go through
  // it in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  std::string o;
  o.reserve(in.size() / 4 + 1024);
  char buf[1 << 16];
  size_t pos = 0;
  int rc = Z_OK;
  do {
    size_t take = std::min(kPiece, in.size() - pos);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
    zs.avail_in = static_cast<uInt>(take);
    pos += take;
    int flush = pos == in.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) break;
      o.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (pos < in.size() && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Errorf("ошибка zlib %d", rc);
  *out = std::move(o);
  return {};
}


Gunzip::Gunzip(size_t maxOut) : maxOut_(maxOut) {
  // 16 + MAX_WBITS: gzip framing only, trailer checked.
  init_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  if (!init_) err_ = base::NewError("распаковщик не запустился");
}

Gunzip::~Gunzip() {
  if (init_) inflateEnd(&zs_);
}

void Gunzip::fail(std::string why) {
  if (!err_) err_ = base::NewError(std::move(why));
  std::string().swap(out_);
  std::string().swap(scratch_);
  held_ = 0;
}

void Gunzip::account() {
  held_ = out_.capacity() + scratch_.capacity();
  peak_ = std::max(peak_, held_);
}

bool Gunzip::Write(std::string_view in) {
  if (err_) return false;
  // zlib counts input in 32-bit units: feed larger writes piece by piece.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (in.size() > kMaxPiece) {
    if (!Write(in.substr(0, kMaxPiece))) return false;
    in.remove_prefix(kMaxPiece);
  }
  // One byte past the cap is enough to see the output pass it (without a
  // cap, SIZE_MAX, that byte does not exist).
  const size_t chunk = maxOut_ < kChunk ? maxOut_ + 1 : kChunk;
  if (scratch_.empty()) {
    scratch_.resize(chunk);
    account();
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  while (zs_.avail_in > 0) {
    zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
    zs_.avail_out = static_cast<uInt>(chunk);
    inMember_ = true;
    uInt before = zs_.avail_in;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = chunk - zs_.avail_out;
    total_ += produced;
    if (total_ > maxOut_) {
      fail(base::Sprintf("больше %d байт после распаковки", static_cast<uint64_t>(maxOut_)));
      return false;
    }
    if (out_.size() + produced > out_.capacity()) {
      // Doubling while small; past kGrowLimit the room for the whole cap at
      // once, which copies at most kGrowLimit bytes one last time. Never
      // more room than the cap: the output cannot pass it.
      // Without a cap there is nothing to set aside: it keeps doubling.
      size_t want = std::max(out_.capacity() * 2, out_.size() + produced);
      if (maxOut_ != SIZE_MAX) want = want <= kGrowLimit ? std::min(want, maxOut_) : maxOut_;
      // A fresh text gets exactly the room asked for (a growing one may
      // take twice its old room).
      std::string grown;
      grown.reserve(want);
      grown.append(out_);
      out_.swap(grown);
      account();
    }
    out_.append(scratch_.data(), produced);
    if (rc == Z_STREAM_END) {
      // The next bytes, if any, must begin another member.
      inMember_ = false;
      any_ = true;
      inflateReset(&zs_);
      continue;
    }
    bool stuck = produced == 0 && zs_.avail_in == before;
    if (rc != Z_OK || stuck) {
      fail(zs_.msg ? std::string(zs_.msg) : base::Sprintf("ошибка zlib %d", rc));
      return false;
    }
  }
  // All input taken: a member is still open unless it just ended.
  return true;
}

base::Error Gunzip::Finish(std::string* out) {
  if (err_) return err_;
  if (inMember_ || !any_) {
    fail(any_ || zs_.total_in > 0 ? "поток gzip оборван" : "пустой поток");
    return err_;
  }
  *out = std::move(out_);
  out_ = std::string();
  std::string().swap(scratch_);
  held_ = 0;
  return {};
}

}  // namespace gzipx
