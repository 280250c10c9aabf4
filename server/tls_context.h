// The server's TLS context: its certificate and key, mandatory client certificates (checked
// for the clientAuth purpose and, with a CRL file, for revocation), the TLS 1.2 cipher list and
// key exchange groups, and no session resumption.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/cryptoutil/openssl.h"
#include "common/errors/error.h"
#include "server/revocation.h"

namespace vexlo::server {

using cryptoutil::SslCtxPtr;

// TLS 1.2 cipher suites by default: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only.
// TLS 1.3 suites are OpenSSL's.
inline constexpr const char* kDefaultTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct TlsSettings {
  std::string cert_file;  // the server's certificate chain, PEM
  std::string key_file;   // its private key, PEM
  std::string ca_file;    // the CAs that client certificates must chain to, PEM
  std::string ciphers;    // TLS 1.2 cipher list (OpenSSL's syntax); empty: kDefaultTls12Ciphers
  std::string groups;     // key exchange groups ("X25519:P-256"); empty: OpenSSL's
  std::string crl_file;   // empty: no revocation check (see revocation.h)
  bool crl_soft = false;  // an unusable CRL file is only logged
};

// TLS 1.2 or newer (an error when that cannot be set), no renegotiation, no session tickets
// or session cache (every connection is a full handshake, so every one is checked against
// the CRLs of that moment). The peer must present a certificate that chains to a CA in
// ca_file, fit for client authentication: when it has an extended key usage at all, that
// includes clientAuth. Errors name the file or the setting that failed.
Result<SslCtxPtr> NewServerTlsContext(const TlsSettings& settings);

// The revocation lists a context made above checks, or null when it has none.
std::shared_ptr<RevocationList> RevocationListOf(SSL_CTX* ctx);

}  // namespace vexlo::server
