// TlsIdentity: a client certificate chain with its private key, ready to present in a handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/errors/error.h"

namespace vexlo::cryptoutil {

// An immutable client identity: the certificate chain (first = the client's own certificate)
// and the private key that belongs to that first certificate. Owns its OpenSSL objects and
// frees them on destruction; it cannot be copied, so share it through shared_ptr<const>.
// All members are safe to call from any thread once it is made.
class TlsIdentity {
 public:
  // Takes ownership of every certificate in chain and of key, also on failure. Fails when the
  // chain is empty, the key is missing or the key does not match the first certificate.
  static Result<std::shared_ptr<const TlsIdentity>> Make(std::vector<X509*> chain, EVP_PKEY* key);
  // Loads an identity from PEM text: every CERTIFICATE block in order forms the chain, the
  // first private-key block of key_pem is the key. Both inputs may be the same text.
  static Result<std::shared_ptr<const TlsIdentity>> FromPem(std::string_view certificate_pem,
                                                            std::string_view key_pem);

  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Makes ctx present this identity: the leaf, the rest of the chain and the key. Call before
  // the context is used for a connection (SSL_CTX is not synchronised by OpenSSL for this).
  Error ApplyTo(SSL_CTX* ctx) const;

  // The common name of the leaf's subject; empty when it has none.
  std::string SubjectCommonName() const;

  // Borrowed views; valid while this identity lives.
  X509* Leaf() const { return chain_.front(); }
  const std::vector<X509*>& Chain() const { return chain_; }
  EVP_PKEY* PrivateKey() const { return key_; }

 private:
  TlsIdentity(std::vector<X509*> chain, EVP_PKEY* key) : chain_(std::move(chain)), key_(key) {}

  std::vector<X509*> chain_;  // owned, never empty
  EVP_PKEY* key_;             // owned, never null
};

}  // namespace vexlo::cryptoutil
