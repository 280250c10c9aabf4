// The TLS client settings of a tunnel: the profile's CA as the only trust anchor, TLS 1.2 or
// newer, the configured cipher suites and the client certificate.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "common/cryptoutil/cipher_suites.h"
#include "common/cryptoutil/openssl.h"
#include "common/cryptoutil/tls_identity.h"
#include "common/errors/error.h"

namespace vexlo::client {

using cryptoutil::SslCtxPtr;

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Every certificate of the PEM text in one store, each a trust anchor (a root or an
// intermediate). ErrCAMissing when the text is empty, ErrCertificateParse when it holds no
// readable certificate (an empty CERTIFICATE block included).
Result<X509StorePtr> NewCertificatePool(std::string_view ca_pem);

// A client context trusting roots only, with TLS 1.2 as the lowest version (TLS 1.3 may be
// negotiated; the suites apply to TLS 1.2), offering suites and presenting identity when given.
Result<SslCtxPtr> NewTunnelTlsContext(X509StorePtr roots, std::span<const cryptoutil::CipherSuite* const> suites,
                                      const cryptoutil::TlsIdentity* identity);

}  // namespace vexlo::client
