// Server TLS context from PEM files.
#include "server/tls_context.h"

#include <openssl/err.h>

namespace vexlo::server {
namespace {

// Builds a server-side SSL_CTX step by step, returning at the first required step that fails. The
// error text joins a label naming that step with the oldest entry in OpenSSL's per-thread error
// queue; the remaining entries are dropped so they can't be reported for a later failure. On such
// a return the smart pointer frees the half-built context.
Error OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error::New(what + ": " + (reason ? reason : "unknown error"));
}

}  // namespace

Result<SslCtxPtr> NewServerTlsContext(const std::string& cert_file, const std::string& key_file,
                                      const std::string& ca_file) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return OpenSslError("tls context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return OpenSslError("set the minimum TLS version");
  }
  // A client may not make the server repeat the costly part of a TLS 1.2 handshake.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return OpenSslError("load server certificate " + cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSslError("load server key " + key_file);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return OpenSslError("server key does not match its certificate");
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    return OpenSslError("load client CA " + ca_file);
  }
  // Clients receive these names only as a hint for choosing a certificate, so failing to read them
  // is not an error. The context takes ownership of the list.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Clears what the optional step may have queued, since SSL_get_error would read a stale entry as
  // a failure of some later connection.
  ERR_clear_error();
  return ctx;
}

}  // namespace vexlo::server
