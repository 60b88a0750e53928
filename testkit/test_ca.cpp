/*
 * Builds a self-signed CA and a server certificate signed by it, then returns them with the server
 * key as PEM text. Both certificates take the same path: new key, common fields, issuer name,
 * extensions, signature. The signature comes last because it covers everything set before it. The
 * CA's private key is not returned and is freed on return, so no further certificate can be signed
 * by that CA.
 */
#include "testkit/test_ca.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace parlox_testkit {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Builds an extension from OpenSSL's text form of its value. The context supplies the certificates
// that some values are computed from: "hash" for the key identifier needs the public key already
// set on cert.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a small clock difference; with the end 86400 s ahead, the
  // window spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  // The name still belongs to the certificate, so it is edited in place and not freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because data points into the BIO's own memory.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa make_test_ca(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) {
  KeyPtr ca_key = new_key();
  // A distinct name per CA, so a client trusting another test CA finds no issuer at all.
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter separates CAs within
  // one.
  const std::string ca_name =
      "parlox test CA " + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  CertPtr ca = new_cert(ca_key.get(), ca_name.c_str(), 1);
  // Issuer equal to subject, together with signing by its own key, makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (CA)");

  KeyPtr server_key = new_key();
  CertPtr server = new_cert(server_key.get(), "parlox test server", 2);
  // Must equal the CA's subject, since a verifier finds the issuer by this name.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& d : dns_names) {
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  }
  for (const auto& ip : ip_addresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) {
    add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
  }
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (server)");

  TestCa out{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
  // Leave no stale entry on this thread's error queue for a later TLS call to report.
  ERR_clear_error();
  return out;
}

}  // namespace parlox_testkit
