/*
 * Checks the on-demand library tables against the real libcurl and libcrypto. The first test
 * proves that neither is mapped until its table is asked for, then calls through the tables to
 * show that the bound pointers work. The second drives Library directly through both ways a Bind
 * can fail.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pkg/syslib/crypto.h"
#include "pkg/syslib/curl.h"
#include "pkg/syslib/syslib.h"

namespace {

bool mapped(const char* soname) {
  // RTLD_NOLOAD makes dlopen answer only for a library already in the process, so asking does not
  // load it; a handle it gives holds a reference, dropped on the next line.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// This program links neither library: each comes in with its table's first
// use, with every function of the table found.
TEST(SyslibTest, ATableLoadsItsLibraryOnFirstUseWithEveryFunction) {
  // Must come before anything in the process opens either library, since Library never closes one.
  ASSERT_FALSE(mapped("libcurl.so.4"));
  ASSERT_FALSE(mapped("libcrypto.so.3"));

  std::string why;
  const syslib::CurlFunctions* curl = syslib::Curl(&why);
  ASSERT_NE(curl, nullptr) << why;
  EXPECT_TRUE(mapped("libcurl.so.4"));
#define CHECK_SLOT(member, function) EXPECT_NE(curl->member, nullptr) << #function;
  SYSLIB_CURL_FUNCTIONS(CHECK_SLOT)
#undef CHECK_SLOT
  CURL* h = curl->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl->easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  curl->easy_cleanup(h);

  const syslib::CryptoFunctions* evp = syslib::Crypto(&why);
  ASSERT_NE(evp, nullptr) << why;
#define CHECK_SLOT(member, function) EXPECT_NE(evp->member, nullptr) << #function;
  SYSLIB_CRYPTO_FUNCTIONS(CHECK_SLOT)
#undef CHECK_SLOT
  EVP_MD_CTX* md = evp->MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  ASSERT_EQ(evp->DigestInit_ex(md, evp->sha256(), nullptr), 1);
  ASSERT_EQ(evp->DigestFinal_ex(md, sum, &len), 1);
  evp->MD_CTX_free(md);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(sum[0], 0xe3);  // SHA-256 of nothing: e3b0c442...
  EXPECT_EQ(sum[31], 0x55);

  EXPECT_EQ(syslib::Curl(), curl);  // once per process
}

TEST(SyslibTest, AMissingLibraryOrFunctionIsToldByName) {
  struct Case {
    const char* soname;
    const char* function;
    const char* told;
  };
  const Case cases[] = {
      {"libtavrin-absent.so.9", "f", "libtavrin-absent.so.9"},
      {"libcrypto.so.3", "EVP_no_such_function", "EVP_no_such_function"},
  };
  for (const Case& c : cases) {
    syslib::Library lib(c.soname);
    // Starts non-null, so the null seen later proves that Bind wrote the slot even when the
    // library did not open.
    void (*fn)() = reinterpret_cast<void (*)()>(&::abort);
    lib.Bind(fn, c.function);
    EXPECT_FALSE(lib.Ok()) << c.soname;
    EXPECT_EQ(fn, nullptr) << c.soname;
    EXPECT_NE(lib.Error().find(c.told), std::string::npos) << lib.Error();
  }
}

}  // namespace
