#include "pkg/pack/pack.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/cas/cas.h"
#include "pkg/pack/pipe.h"

namespace pack {

const base::Error ErrCorrupt = base::NewError("pack: сжатый файл не распаковывается");
const base::Error ErrMismatch = base::NewError("pack: распакованный файл не совпал с ожидаемым");
const base::Error ErrChanged = base::NewError("pack: файл изменился после того, как был посчитан его сжатый вид");

namespace {

// The codec settings are constants: refusing them is a programming error.
[[noreturn]] void fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "%s\n", base::Sprintf(what, detail).c_str());
  std::abort();
}

// A thread-safe pool that hands out a pooled object or makes a new one and
// keeps at most kMaxIdle idle objects. An idle encoder holds about 12 MiB
// (its 8 MiB window and match tables) and a decoder up to its last window,
// so only a few are kept.
template <class T, size_t kMaxIdle>
class Pool {
 public:
  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> x = std::move(idle_.back());
        idle_.pop_back();
        return x;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> x) {
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(x));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

struct Encoder {
  ZSTD_CCtx* cctx;
  std::unique_ptr<char[]> out;
  size_t outSize;

  Encoder() : cctx(ZSTD_createCCtx()), outSize(ZSTD_CStreamOutSize()) {
    if (cctx == nullptr) fatal("pack: параметры сжатия: %v", "нет памяти");
    const std::pair<ZSTD_cParameter, int> params[] = {
        {ZSTD_c_compressionLevel, kLevel}, {ZSTD_c_windowLog, kWindowLog}, {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_nbWorkers, 0},             {ZSTD_c_contentSizeFlag, 1},
    };
    for (const auto& [p, v] : params) {
      size_t rc = ZSTD_CCtx_setParameter(cctx, p, v);
      if (ZSTD_isError(rc)) fatal("pack: параметры сжатия: %v", ZSTD_getErrorName(rc));
    }
    out = std::make_unique_for_overwrite<char[]>(outSize);
  }
  ~Encoder() { ZSTD_freeCCtx(cctx); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

struct Decoder {
  ZSTD_DCtx* dctx;
  std::unique_ptr<char[]> in;
  size_t inSize;

  Decoder() : dctx(ZSTD_createDCtx()), inSize(ZSTD_DStreamInSize()) {
    if (dctx == nullptr) fatal("pack: параметры распаковки: %v", "нет памяти");
    size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxDecodeWindowLog);
    if (ZSTD_isError(rc)) fatal("pack: параметры распаковки: %v", ZSTD_getErrorName(rc));
    in = std::make_unique_for_overwrite<char[]>(inSize);
  }
  ~Decoder() { ZSTD_freeDCtx(dctx); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

struct Buffer {
  std::unique_ptr<char[]> p = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
};

Pool<Encoder, 4>& encoders() {
  static Pool<Encoder, 4> p;
  return p;
}
Pool<Decoder, 4>& decoders() {
  static Pool<Decoder, 4> p;
  return p;
}
Pool<Buffer, 16>& buffers() {
  static Pool<Buffer, 16> p;
  return p;
}

// A copy buffer that goes back to its pool on every path.
class PooledBuffer {
 public:
  PooledBuffer() : b_(buffers().Get()) {}
  ~PooledBuffer() { buffers().Put(std::move(b_)); }
  char* data() { return b_->p.get(); }

 private:
  std::unique_ptr<Buffer> b_;
};

base::Error encoderError(size_t code) { return base::Errorf("pack: сжатие: %s", ZSTD_getErrorName(code)); }

// Runs the encoder over `len` input bytes (or ends the frame) and writes
// whatever it produced.
base::Error encode(Encoder& enc, base::Writer& w, const char* data, size_t len, ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{data, len, 0};
  for (;;) {
    ZSTD_outBuffer out{enc.out.get(), enc.outSize, 0};
    size_t rem = ZSTD_compressStream2(enc.cctx, &out, &in, mode);
    if (ZSTD_isError(rem)) return encoderError(rem);
    if (out.pos > 0) {
      if (base::Error err = w.Write(enc.out.get(), out.pos)) return err;
    }
    if (mode == ZSTD_e_end ? rem == 0 : in.pos == in.size) return {};
  }
}

// Writes the packed stream of `r` to `w`; *rawN counts the raw bytes read.
// The context is asked before every read. A failed encoder is dropped.
base::Error compress(const base::Context& ctx, base::Writer& w, base::Reader& r, int64_t* rawN) {
  *rawN = 0;
  std::unique_ptr<Encoder> enc = encoders().Get();
  ZSTD_CCtx_reset(enc->cctx, ZSTD_reset_session_only);
  PooledBuffer buf;
  cas::ctxReader cr(ctx, r);
  for (;;) {
    size_t k = 0;
    base::Error rerr = cr.Read(buf.data(), kCopyBufferSize, &k);
    if (k > 0) {
      *rawN += static_cast<int64_t>(k);
      if (base::Error err = encode(*enc, w, buf.data(), k, ZSTD_e_continue)) return err;
    }
    if (rerr) {
      if (!base::Is(rerr, base::ErrEOF)) return rerr;
      break;
    }
  }
  if (base::Error err = encode(*enc, w, nullptr, 0, ZSTD_e_end)) return err;
  encoders().Put(std::move(enc));
  return {};
}

// Passes reads through and feeds every byte to a hash.
class teeReader : public base::Reader {
 public:
  teeReader(base::Reader& r, base::Writer& w) : r_(r), w_(w) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    base::Error err = r_.Read(buf, len, n);
    if (*n > 0)
      if (base::Error werr = w_.Write(buf, *n)) return werr;
    return err;
  }

 private:
  base::Reader& r_;
  base::Writer& w_;
};

// Hashes and counts the packed bytes, keeping none of them.
class counter : public base::Writer {
 public:
  base::Error Write(const char* data, size_t len) override {
    sha.Update(std::string_view(data, len));
    n += static_cast<int64_t>(len);
    return {};
  }
  cas::Sha256 sha;
  int64_t n = 0;
};

class packReader : public base::ReadCloser {
 public:
  packReader(const base::Context& parent, base::Reader& raw) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = std::make_unique<base::Context>(ctx);
    cancel_ = cancel;
    base::Reader* src = &raw;
    done_ = std::thread([this, src] {
      int64_t n = 0;
      PipeWriter pw(pipe_);
      base::Error err = compress(*ctx_, pw, *src, &n);
      pipe_.CloseWrite(err);
    });
  }
  ~packReader() override { base::Drop(Close(), "cleanup"); }

  base::Error Read(char* buf, size_t len, size_t* n) override { return pipe_.Read(buf, len, n); }

  base::Error Close() override {
    if (done_.joinable()) {
      cancel_();
      pipe_.CloseRead(base::ErrCanceled);
      done_.join();
    }
    return {};
  }

 private:
  Pipe pipe_;
  std::unique_ptr<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::thread done_;
};

// The SHA-256 of decoded chunks. For a large file the hashing runs on a
// helper thread while the caller's thread decodes the next chunk (decoding
// itself stays in the caller's thread); a chunk handed to Add must stay
// untouched until the next Add or Finish returns.
class digester {
 public:
  explicit digester(bool background) {
    if (background) worker_ = std::thread([this] { run(); });
  }
  ~digester() { stop(); }
  digester(const digester&) = delete;
  digester& operator=(const digester&) = delete;

  void Add(const char* p, size_t n) {
    if (!worker_.joinable()) {
      sha_.Update(std::string_view(p, n));
      return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return job_ == nullptr; });
    job_ = p;
    jobLen_ = n;
    cv_.notify_all();
  }

  std::string Finish() {
    stop();
    return sha_.HexSum();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return job_ != nullptr || quit_; });
      if (job_ == nullptr) return;  // quitting with nothing left to hash
      const char* p = job_;
      size_t n = jobLen_;
      lk.unlock();
      sha_.Update(std::string_view(p, n));
      lk.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

  cas::Sha256 sha_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* job_ = nullptr;
  size_t jobLen_ = 0;
  bool quit_ = false;
};

// Files above this size are hashed on a helper thread while they decode.
constexpr int64_t kBackgroundHashSize = int64_t{4} << 20;

}  // namespace

std::string EncoderTag() {
  return base::Sprintf("zstd %s level=%d window=%d checksum=1 threads=1 frame=1", ZSTD_versionString(), kLevel,
                       int64_t{1} << kWindowLog);
}

bool Worth(int64_t rawSize, int64_t packedSize) {
  if (rawSize < 1 || packedSize < 1 || packedSize >= rawSize) return false;
  // packed < raw <= INT64_MAX; compare the products without overflowing.
  return static_cast<__int128>(packedSize) * 100 <= static_cast<__int128>(rawSize) * 97;
}

base::Error Measure(const base::Context& ctx, base::Reader& raw, std::string* rawHash, int64_t* rawSize,
                    std::optional<manifest::Packed>* packed) {
  rawHash->clear();
  *rawSize = 0;
  packed->reset();
  cas::Sha256 rawSha;
  teeReader tee(raw, rawSha);
  counter out;
  int64_t n = 0;
  if (base::Error err = compress(ctx, out, tee, &n)) return err;
  *rawHash = rawSha.HexSum();
  *rawSize = n;
  if (Worth(n, out.n)) *packed = manifest::Packed{"zstd", out.n, out.sha.HexSum()};
  return {};
}

std::unique_ptr<base::ReadCloser> Reader(const base::Context& ctx, base::Reader& raw) {
  return std::make_unique<packReader>(ctx, raw);
}

// ---- SourceAt -------------------------------------------------------------------

SourceAt::SourceAt(const base::Context& ctx, OpenFunc open, int64_t size)
    : ctx(ctx), open(std::move(open)), size(size) {}

SourceAt::~SourceAt() { base::Drop(Close(), "cleanup"); }

std::unique_ptr<SourceAt> NewSourceAt(const base::Context& ctx, OpenFunc open, int64_t size) {
  return std::make_unique<SourceAt>(ctx, std::move(open), size);
}

void SourceAt::closeStream() {
  if (z) {
    base::Drop(z->Close(), "cleanup");
    z.reset();
  }
  if (src) {
    base::Drop(src->Close(), "cleanup");
    src.reset();
  }
}

base::Error SourceAt::Close() {
  std::lock_guard<std::mutex> lk(mu);
  closeStream();
  return {};
}

base::Error SourceAt::ReadAt(char* buf, size_t len, int64_t off, size_t* n) {
  std::lock_guard<std::mutex> lk(mu);
  *n = 0;
  if (off < 0) return base::Errorf("pack: чтение с отрицательного места %d", off);
  if (off >= size) return base::ErrEOF;
  if (!z || off != pos) {
    closeStream();
    std::unique_ptr<base::ReadCloser> f;
    if (base::Error err = open(&f)) return err;
    src = std::move(f);
    z = Reader(ctx, *src);
    pos = 0;
    if (off > 0) {
      PooledBuffer skip;
      while (pos < off) {
        size_t want = static_cast<size_t>(std::min<int64_t>(off - pos, kCopyBufferSize));
        size_t k = 0;
        base::Error err = base::ReadFull(*z, skip.data(), want, &k);
        pos += static_cast<int64_t>(k);
        if (err) {
          if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return ErrChanged;
          return err;
        }
      }
    }
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size - off));
  size_t k = 0;
  base::Error err = base::ReadFull(*z, buf, want, &k);
  pos += static_cast<int64_t>(k);
  *n = k;
  if (err) {
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return ErrChanged;
    return err;
  }
  if (want < len) return base::ErrEOF;
  return {};
}

// ---- Unpack ---------------------------------------------------------------------

base::Error Unpack(const base::Context& ctx, base::Writer& w, base::Reader& packed, std::string_view wantHash,
                   int64_t wantSize) {
  if (wantSize <= 0) return base::Errorf("%w: пустой файл не хранится сжатым", ErrMismatch);
  std::unique_ptr<Decoder> dec = decoders().Get();
  ZSTD_DCtx_reset(dec->dctx, ZSTD_reset_session_only);
  // Two copy buffers: one is being hashed while the other fills.
  PooledBuffer bufs[2];
  int cur = 0;
  digester sha(wantSize > kBackgroundHashSize);

  // Never decode more than one byte past the expected size (which may be as
  // large as the type allows).
  const int64_t limit = wantSize == INT64_MAX ? INT64_MAX : wantSize + 1;
  int64_t written = 0;
  ZSTD_inBuffer in{dec->in.get(), 0, 0};
  bool srcEnd = false;    // the packed reader reported its end
  bool inFrame = false;   // a frame has begun and not yet ended
  bool anyFrame = false;  // at least one frame was seen
  // Fails a copy: the context's error wins over every other.
  auto fail = [&](base::Error err) -> base::Error {
    if (base::Error cerr = ctx.Err()) return cerr;
    return err;
  };

  while (written < limit) {
    if (base::Error cerr = ctx.Err()) return cerr;
    PooledBuffer& buf = bufs[cur];
    cur ^= 1;
    ZSTD_outBuffer out{buf.data(), static_cast<size_t>(std::min<int64_t>(kCopyBufferSize, limit - written)), 0};
    // Fill this chunk of decoded bytes.
    while (out.pos < out.size) {
      if (in.pos == in.size && !srcEnd) {
        size_t k = 0;
        base::Error rerr = packed.Read(dec->in.get(), dec->inSize, &k);
        in = ZSTD_inBuffer{dec->in.get(), k, 0};
        if (rerr) {
          if (!base::Is(rerr, base::ErrEOF)) {
            // What was decoded before the failure is written, as a copy would.
            if (out.pos > 0) {
              if (base::Error werr = w.Write(buf.data(), out.pos)) return fail(werr);
            }
            return fail(rerr);
          }
          srcEnd = true;
        }
        if (k == 0 && !srcEnd) continue;
      }
      const bool noInput = in.pos == in.size;
      // With the input used up, the decoder may still hold decoded bytes of
      // an unfinished frame; once a frame has ended nothing more can come.
      if (noInput && srcEnd && !inFrame) break;
      const size_t before = out.pos;
      size_t ret = ZSTD_decompressStream(dec->dctx, &out, &in);
      if (ZSTD_isError(ret)) {
        if (out.pos > 0) {
          if (base::Error werr = w.Write(buf.data(), out.pos)) return fail(werr);
        }
        return fail(base::Errorf("%w: %v", ErrCorrupt, ZSTD_getErrorName(ret)));
      }
      if (!noInput) anyFrame = true;
      inFrame = ret != 0;
      if (noInput && srcEnd && out.pos == before) break;  // a truncated frame
    }
    if (out.pos > 0) {
      sha.Add(buf.data(), out.pos);
      if (base::Error werr = w.Write(buf.data(), out.pos)) return fail(werr);
      written += static_cast<int64_t>(out.pos);
    }
    if (out.pos < out.size) {
      // The packed reader has ended.
      if (inFrame || !anyFrame) return fail(base::Errorf("%w: %v", ErrCorrupt, "unexpected EOF"));
      break;
    }
  }
  decoders().Put(std::move(dec));

  if (written != wantSize)
    return base::Errorf("%w: распаковано %d байт вместо %d", ErrMismatch, written, wantSize);
  std::string got = sha.Finish();
  if (got != wantHash) return base::Errorf("%w: хеш %s вместо %s", ErrMismatch, got, wantHash);
  return {};
}

}  // namespace pack
