// Test helpers: throwaway keys, certificates and PKCS#12 archives made with the OpenSSL API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace vexlo::cryptoutil::testing {

struct X509Deleter {
  void operator()(X509* cert) const;
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh P-256 key.
KeyPtr NewKey();
// A certificate for key's public half with subject CN=common_name, signed by issuer_key
// (self-signed when null) under the issuer name issuer_cn (common_name when empty).
CertPtr NewCertificate(EVP_PKEY* key, const std::string& common_name, EVP_PKEY* issuer_key = nullptr,
                       const std::string& issuer_cn = "");

std::string ToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);
std::string ToDer(X509* cert);

enum class Pkcs12Encryption { kModern, kLegacy3Des, kLegacyRc2 };

// A PKCS#12 archive (DER) with key and the certificates in order, first one first. The first
// certificate is stored without the key-matching step OpenSSL's own exporter insists on, so a
// test can build an archive whose first certificate does not belong to the key.
std::string NewPkcs12(EVP_PKEY* key, const std::vector<X509*>& certs, const std::string& password,
                      Pkcs12Encryption encryption = Pkcs12Encryption::kModern);

std::string Base64(const std::string& bytes);

}  // namespace vexlo::cryptoutil::testing
