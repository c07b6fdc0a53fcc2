#include "pkg/cas/cas.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/strings.h"
#include "pkg/syslib/crypto.h"

namespace cas {

const base::Error ErrInvalidHash =
    base::NewError("cas: хеш должен быть 64 шестнадцатеричных символа в нижнем регистре");

base::Error RelPath(std::string_view hash, std::string* out) {
  if (!ValidHash(hash)) return ErrInvalidHash;
  std::string p;
  p.reserve(6 + hash.size());
  p.append(hash.substr(0, 2));
  p.push_back('/');
  p.append(hash.substr(2, 2));
  p.push_back('/');
  p.append(hash);
  *out = std::move(p);
  return {};
}

namespace {

// libcrypto, loaded by the first hash; without it nothing can be hashed.
// Looked up once: every block of every hash goes through it.
const syslib::CryptoFunctions& evp() {
  static const syslib::CryptoFunctions* const f = [] {
    std::string why;
    const syslib::CryptoFunctions* t = syslib::Crypto(&why);
    if (!t) {
      std::fprintf(stderr, "cas: SHA-256 недоступен: %s\n", why.c_str());
      std::abort();
    }
    return t;
  }();
  return *f;
}

}  // namespace

Sha256::Sha256() : md_(evp().MD_CTX_new()) {
  if (md_ == nullptr || evp().DigestInit_ex(md_, evp().sha256(), nullptr) != 1) {
    std::fputs("cas: SHA-256 недоступен\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { evp().MD_CTX_free(md_); }

base::Error Sha256::Write(const char* data, size_t len) {
  Update(std::string_view(data, len));
  return {};
}

void Sha256::Update(std::string_view data) {
  // Updating a SHA-256 state only fails on a misuse of the library.
  if (!data.empty() && evp().DigestUpdate(md_, data.data(), data.size()) != 1) {
    std::fputs("cas: SHA-256 не обновился\n", stderr);
    std::abort();
  }
}

std::string Sha256::HexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (evp().DigestFinal_ex(md_, sum, &len) != 1) {
    std::fputs("cas: SHA-256 не завершился\n", stderr);
    std::abort();
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(sum), len));
}

std::string HashBytes(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexSum();
}

base::Error HashReader(const base::Context& ctx, base::Reader& r, std::string* hash, int64_t* n) {
  hash->clear();
  Sha256 h;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  ctxReader cr(ctx, r);
  base::Error err = base::CopyBuffer(h, cr, buf.get(), kHashBufferSize, n);
  if (err) return err;
  *hash = h.HexSum();
  return {};
}

namespace {

// Files from this size on are read on a second thread while the first one
// hashes: the copy out of the page cache then overlaps the digest, which runs
// at its own speed. Smaller files are not worth a thread.
constexpr int64_t kOverlapFrom = int64_t{16} << 20;

// Reading ahead of the hashing into a ring of buffers: the reader fills the
// free ones in turn, the hasher takes them in the same order and gives them
// back. A read that returns less than a whole buffer is fine: the buffer
// carries what it got.
class readAhead {
 public:
  explicit readAhead(base::Reader& src) : src_(src) {
    for (auto& b : bufs_) b = std::make_unique_for_overwrite<char[]>(kSlot);
    thread_ = std::thread([this] { run(); });
  }
  ~readAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The next filled buffer and its length; false at the end of the file or
  // after a read error (in *err).
  bool next(const char** data, size_t* len, base::Error* err) {
    std::unique_lock lock(mu_);
    if (taken_) {  // the previous buffer is free again
      taken_ = false;
      head_ = (head_ + 1) % kSlots;
      filled_--;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return filled_ > 0 || done_; });
    if (filled_ == 0) {
      *err = err_;
      return false;
    }
    *data = bufs_[head_].get();
    *len = lens_[head_];
    taken_ = true;
    return true;
  }

 private:
  static constexpr size_t kSlots = 3;
  static constexpr size_t kSlot = kHashBufferSize;

  void run() {
    size_t tail = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ < kSlots || stop_; });
        if (stop_) return;
      }
      size_t k = 0;
      base::Error e = src_.Read(bufs_[tail].get(), kSlot, &k);
      std::lock_guard lock(mu_);
      if (k > 0) {
        lens_[tail] = k;
        tail = (tail + 1) % kSlots;
        filled_++;
      }
      if (e) {
        if (!base::Is(e, base::ErrEOF)) err_ = e;
        done_ = true;
      }
      cv_.notify_all();
      if (done_) return;
    }
  }

  base::Reader& src_;
  std::unique_ptr<char[]> bufs_[kSlots];
  size_t lens_[kSlots] = {};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0, filled_ = 0;
  bool taken_ = false, done_ = false, stop_ = false;
  base::Error err_;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace

base::Error HashFile(const base::Context& ctx, const std::string& path, std::string* hash,
                     int64_t* n) {
  hash->clear();
  *n = 0;
  base::File f;
  if (base::Error err = base::File::Open(path, &f)) return err;
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kOverlapFrom)
    return HashReader(ctx, f, hash, n);  // the file closes when f goes

  Sha256 h;
  readAhead ahead(f);
  const char* data = nullptr;
  size_t len = 0;
  base::Error err;
  int64_t total = 0;
  while (ahead.next(&data, &len, &err)) {
    if (base::Error e = ctx.Err()) return e;
    h.Update(std::string_view(data, len));
    total += static_cast<int64_t>(len);
  }
  if (err) return err;
  *n = total;
  *hash = h.HexSum();
  return {};
}

}  // namespace cas
