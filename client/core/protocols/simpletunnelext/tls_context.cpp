// The tunnel's TLS client context and the CA pool it trusts.
#include "client/core/protocols/simpletunnelext/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/core/common/common.h"

namespace vexlo::client {

void X509StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

Result<X509StorePtr> NewCertificatePool(std::string_view ca_pem) {
  if (ca_pem.empty()) return core::ErrCAMissing;
  X509StorePtr store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  if (!store || !bio) {
    BIO_free(bio);
    return Error::New("tls: out of memory");
  }
  // Reads every CERTIFICATE block; other blocks (keys, parameters) are skipped.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) return core::ErrCertificateParse;
  // Every certificate of the CA data is a trust anchor, an issuing intermediate as much as a
  // self-signed root: a chain is accepted once it reaches any of them.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<SslCtxPtr> NewTunnelTlsContext(X509StorePtr roots, std::span<const cryptoutil::CipherSuite* const> suites,
                                      const cryptoutil::TlsIdentity* identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return cryptoutil::OpenSslError("tls: cannot create context: ");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return cryptoutil::OpenSslError("tls: cannot set the lowest version: ");
  }
  SSL_CTX_set_cert_store(ctx.get(), roots.release());  // the context owns it now
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (Error e = cryptoutil::ApplyCipherSuites(ctx.get(), suites)) return e;
  if (identity) {
    if (Error e = identity->ApplyTo(ctx.get())) return e;
  }
  return ctx;
}

}  // namespace vexlo::client
