// HTTPS GET on Linux: the client's own TLS connection, trusting the system's certificate store.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "client/core/regions/https_get.h"
#include "client/core/regions/https_get_tls.h"
#include "common/cryptoutil/openssl.h"

namespace vexlo::regions {
namespace {

// OpenSSL's default locations (SSL_CERT_FILE and SSL_CERT_DIR when set), as Debian's
// ca-certificates fills them. Made per request: the store is only held while it is needed.
Result<std::shared_ptr<SSL_CTX>> SystemTrustContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return cryptoutil::OpenSslError("tls: cannot create context: ");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return cryptoutil::OpenSslError("tls: cannot load the system's certificates: ");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

std::unique_ptr<HttpsGetter> NewHttpsGetter() { return NewTlsHttpsGetter(SystemTrustContext); }

}  // namespace vexlo::regions
