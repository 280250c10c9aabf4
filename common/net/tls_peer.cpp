// What the peer of a TLS connection presented, read from its SSL object.
#include "common/net/tls_peer.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vexlo::net {

// Reads the peer's certificate from the SSL object and gives it as DER bytes, a common name or a
// digest; without a certificate the result is empty. The get0 call lends the certificate, which
// stays owned by the SSL object, so nothing here frees it.
std::vector<std::uint8_t> PeerCertificateOf(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  const int length = cert ? i2d_X509(cert, nullptr) : -1;
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 advances the pointer it writes through, so it gets this separate one.
  unsigned char* out = der.data();
  if (i2d_X509(cert, &out) != length) return {};
  return der;
}

std::string PeerCommonNameOf(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  X509_NAME* subject = cert ? X509_get_subject_name(cert) : nullptr;
  if (!subject) return "";
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // Searching on from at finds a second CN; an ambiguous name counts as none.
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  if (length < 0) return "";
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  // OpenSSL allocated utf8; name holds its own copy by now.
  OPENSSL_free(utf8);
  if (name.find('\0') != std::string::npos) return "";
  return name;
}

std::string PeerFingerprintOf(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0x3f becomes 3, then f.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace vexlo::net
