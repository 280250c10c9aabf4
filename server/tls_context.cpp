// Server TLS context from PEM files.
#include "server/tls_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace vexlo::server {
namespace {

// The context's revocation lists live in its extra data as a heap-held shared pointer, freed
// with the context.
void FreeRevocationList(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<RevocationList>*>(data);
}

int RevocationIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRevocationList);
  return index;
}

// After OpenSSL's own checks of each certificate in the chain (leaf last): the leaf's extended
// key usage, and each certificate against the revocation lists.
int VerifyClientCertificate(int ok, X509_STORE_CTX* store) {
  if (!ok) return 0;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) return ok;
  if (X509_STORE_CTX_get_error_depth(store) == 0 && (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::shared_ptr<RevocationList> list = ssl ? RevocationListOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!list) return ok;
  switch (list->Check(cert)) {
    case RevocationList::Verdict::kGood:
      return ok;
    case RevocationList::Verdict::kRevoked:
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
      return 0;
    case RevocationList::Verdict::kUnusable:
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_CRL);
      return 0;
  }
  return 0;
}

}  // namespace

Result<SslCtxPtr> NewServerTlsContext(const TlsSettings& s) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return cryptoutil::OpenSslError("tls context: ");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return cryptoutil::OpenSslError("set the minimum TLS version: ");
  }
  // A client may not make the server repeat the costly part of a TLS 1.2 handshake. Nothing
  // is resumed: a resumed session would skip the certificate checks, and a tunnel lives long.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_num_tickets(ctx.get(), 0) != 1) return cryptoutil::OpenSslError("turn off session tickets: ");
  const std::string ciphers = s.ciphers.empty() ? kDefaultTls12Ciphers : s.ciphers;
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return cryptoutil::OpenSslError("--tls-ciphers \"" + ciphers + "\": ");
  if (!s.groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), s.groups.c_str()) != 1) {
    return cryptoutil::OpenSslError("--tls-groups \"" + s.groups + "\": ");
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), s.cert_file.c_str()) != 1) {
    return cryptoutil::OpenSslError("load server certificate " + s.cert_file + ": ");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return cryptoutil::OpenSslError("load server key " + s.key_file + ": ");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return cryptoutil::OpenSslError("server key does not match its certificate: ");
  if (SSL_CTX_load_verify_locations(ctx.get(), s.ca_file.c_str(), nullptr) != 1) {
    return cryptoutil::OpenSslError("load client CA " + s.ca_file + ": ");
  }
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca_file.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  if (SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) return cryptoutil::OpenSslError("set the client purpose: ");
  if (!s.crl_file.empty()) {
    auto list = RevocationList::Open(s.crl_file, s.ca_file, s.crl_soft);
    if (!list) return list.error();
    auto* held = new std::shared_ptr<RevocationList>(std::move(*list));
    if (RevocationIndex() < 0 || SSL_CTX_set_ex_data(ctx.get(), RevocationIndex(), held) != 1) {
      delete held;
      return cryptoutil::OpenSslError("keep the CRL with the context: ");
    }
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClientCertificate);
  ERR_clear_error();
  return ctx;
}

std::shared_ptr<RevocationList> RevocationListOf(SSL_CTX* ctx) {
  if (RevocationIndex() < 0) return nullptr;
  auto* held = static_cast<std::shared_ptr<RevocationList>*>(SSL_CTX_get_ex_data(ctx, RevocationIndex()));
  return held ? *held : nullptr;
}

}  // namespace vexlo::server
