#include "test_certificate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvik::testing {

namespace {

template <auto free_fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    free_fn(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "no OpenSSL error";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + ": " + reason);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(extension != nullptr, std::string("extension ") + value);
  check(X509_add_ext(cert, extension.get(), -1) == 1, std::string("adding extension ") + value);
}

// A positive random serial, so certificates made one after another never share one.
void set_random_serial(X509* cert) {
  unsigned char bytes[8];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "random serial");
  bytes[0] &= 0x7F;
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

void write_pem(const std::filesystem::path& file, const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new_file(file.string().c_str(), "wb"));
  check(bio != nullptr, "opening " + file.string());
  check(write(bio.get()) == 1, "writing " + file.string());
}

}  // namespace

TestCertificate make_self_signed_certificate(const std::filesystem::path& dir, const std::string& common_name,
                                             const std::string& alt_names) {
  static std::atomic<unsigned> counter{0};
  const auto n = std::to_string(counter++);

  // P-256: made in a millisecond, unlike an RSA key, and every TLS stack accepts it.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");

  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  set_random_serial(cert.get());
  // An hour back, in case the clocks of test and server differ.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1,
        "common name");
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), NID_subject_alt_name, alt_names.c_str());
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate files{dir / ("test-cert-" + n + ".pem"), dir / ("test-key-" + n + ".pem")};
  write_pem(files.cert_file, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  write_pem(files.key_file, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace tarvik::testing
