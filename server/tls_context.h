// The server's TLS context: its certificate and key, and mandatory client certificates.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::server {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// TLS 1.2 or newer (an error when that cannot be set), no renegotiation; the peer must present
// a certificate that chains to a CA in ca_file.
Result<SslCtxPtr> NewServerTlsContext(const std::string& cert_file, const std::string& key_file,
                                      const std::string& ca_file);

}  // namespace vexlo::server
