// Test helpers: throwaway keys, certificates and PKCS#12 archives made with the OpenSSL API.
#include "common/cryptoutil/test_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vexlo::cryptoutil::testing {
namespace {

// Builds keys, certificates and archives in memory, so tests can make their own identities at run
// time. NewKey and NewCertificate return owning pointers; the encoders borrow those objects and
// return a std::string holding PEM text or raw DER bytes, which Base64 can turn into text. Steps
// that go through Check throw std::runtime_error on failure instead of returning an error.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test identity: ") + what);
}

// Takes ownership of bio. The text is copied out before BIO_free because data points into the
// BIO's own buffer.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

void X509Deleter::operator()(X509* cert) const { X509_free(cert); }
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

KeyPtr NewKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "keygen");
  return key;
}

CertPtr NewCertificate(EVP_PKEY* key, const std::string& common_name, EVP_PKEY* issuer_key,
                       const std::string& issuer_cn) {
  // Certificates from one issuer need distinct serial numbers, so the counter runs on across
  // calls.
  static long serial = 1;
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days ahead (3600 *
  // 24 * 30 = 2,592,000 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* subject = name(common_name);
  X509_NAME* issuer = name(issuer_cn.empty() ? common_name : issuer_cn);
  // The setters copy the names, so both temporaries can be freed right after.
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  // Signing comes last because the signature covers the fields set above; X509_sign returns the
  // signature's size, or 0 on failure.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and it must be released with OPENSSL_free.
  int size = i2d_X509(cert, &der);
  Check(size > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

std::string NewPkcs12(EVP_PKEY* key, const std::vector<X509*>& certs, const std::string& password,
                      Pkcs12Encryption encryption) {
  int key_nid = 0;  // 0: the library default (AES-256 with PBKDF2 on OpenSSL 3)
  int cert_nid = 0;
  if (encryption == Pkcs12Encryption::kLegacy3Des) {
    key_nid = cert_nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  } else if (encryption == Pkcs12Encryption::kLegacyRc2) {
    static std::once_flag once;
    // Loading a provider explicitly turns off the automatic loading of the default one, so both
    // are loaded, once per process.
    std::call_once(once, [] {
      OSSL_PROVIDER_load(nullptr, "legacy");
      OSSL_PROVIDER_load(nullptr, "default");
    });
    key_nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    cert_nid = NID_pbe_WithSHA1And40BitRC2_CBC;
  }
  STACK_OF(X509)* stack = sk_X509_new_null();
  // The push takes no reference, so sk_X509_free below frees the stack alone and the caller keeps
  // its certificates.
  for (X509* cert : certs) sk_X509_push(stack, cert);
  // No leaf argument: PKCS12_create would refuse a first certificate that does not match the key.
  PKCS12* p12 = PKCS12_create(password.c_str(), "client", key, nullptr, stack, key_nid, cert_nid, 0, 0, 0);
  sk_X509_free(stack);
  Check(p12 != nullptr, "PKCS12_create");
  unsigned char* der = nullptr;
  int size = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  Check(size > 0, "i2d_PKCS12");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 5
  // bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

}  // namespace vexlo::cryptoutil::testing
