// A certificate authority and a server certificate made by the test itself,
// for loopback TLS servers (the fake picture host, a fake hub over https).
//
//   testsupport::TempDir dir;
//   testsupport::TestCert cert = testsupport::MakeTestCert(dir.path(), {"static-cdn.jtvnw.net", "localhost"});
//   httplib::SSLServer svr(cert.certFile.c_str(), cert.keyFile.c_str());
//   ... the client trusts cert.caFile only.
//
// Needs OpenSSL's libcrypto (PkgConfig::LIBCRYPTO).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

struct TestCert {
  std::string caFile;    // PEM of the authority the client trusts
  std::string certFile;  // PEM of the server certificate
  std::string keyFile;   // PEM of the server key
  bool ok = false;
};

namespace testcert_detail {

inline EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

inline bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

inline X509* newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return c;
}

inline bool writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace testcert_detail

// Writes ca.pem, server.pem and server-key.pem into dir; the server
// certificate names every host in `names` (DNS names, or IP addresses).
inline TestCert MakeTestCert(const std::string& dir, const std::vector<std::string>& names) {
  using namespace testcert_detail;
  TestCert out;
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* key = newKey();
  if (!caKey || !key) return out;
  X509* ca = newCert(caKey, "Tavrin test authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  bool ok = addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(ca, ca, NID_subject_key_identifier, "hash") && X509_sign(ca, caKey, EVP_sha256()) > 0;

  X509* cert = newCert(key, names.empty() ? "localhost" : names.front(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  ok = ok && addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(cert, ca, NID_ext_key_usage, "serverAuth") && (san.empty() || addExt(cert, ca, NID_subject_alt_name, san)) &&
       addExt(cert, ca, NID_authority_key_identifier, "keyid:always") && X509_sign(cert, caKey, EVP_sha256()) > 0;

  out.caFile = dir + "/ca.pem";
  out.certFile = dir + "/server.pem";
  out.keyFile = dir + "/server-key.pem";
  ok = ok && writePEM(out.caFile, ca, nullptr) && writePEM(out.certFile, cert, nullptr) &&
       writePEM(out.keyFile, nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  out.ok = ok;
  return out;
}

}  // namespace testsupport
