#include "pkg/cas/cas.h"

#include <cstdlib>
#include <cstdio>
#include <memory>

namespace cas {

const base::Error ErrInvalidHash =
    base::NewError("cas: хеш должен быть 64 шестнадцатеричных символа в нижнем регистре");

namespace {
struct HexTable {
  bool lower[256] = {};
  constexpr HexTable() {
    for (int c = '0'; c <= '9'; c++) lower[c] = true;
    for (int c = 'a'; c <= 'f'; c++) lower[c] = true;
  }
};
constexpr HexTable kHex;
}  // namespace

bool ValidHash(std::string_view s) {
  if (s.size() != 64) return false;
  bool ok = true;
  for (char c : s) ok &= kHex.lower[static_cast<unsigned char>(c)];
  return ok;
}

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

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
    std::fputs("cas: SHA-256 недоступен\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(md_); }

base::Error Sha256::Write(const char* data, size_t len) {
  Update(std::string_view(data, len));
  return {};
}

void Sha256::Update(std::string_view data) {
  // Updating a SHA-256 state only fails on a misuse of the library.
  if (!data.empty() && EVP_DigestUpdate(md_, data.data(), data.size()) != 1) {
    std::fputs("cas: SHA-256 не обновился\n", stderr);
    std::abort();
  }
}

std::string Sha256::HexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_, sum, &len) != 1) {
    std::fputs("cas: SHA-256 не завершился\n", stderr);
    std::abort();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; i++) {
    out[2 * i] = kHex[sum[i] >> 4];
    out[2 * i + 1] = kHex[sum[i] & 15];
  }
  return out;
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

base::Error HashFile(const base::Context& ctx, const std::string& path, std::string* hash,
                     int64_t* n) {
  hash->clear();
  *n = 0;
  base::File f;
  if (base::Error err = base::File::Open(path, &f)) return err;
  return HashReader(ctx, f, hash, n);  // the file closes when f goes
}

}  // namespace cas
