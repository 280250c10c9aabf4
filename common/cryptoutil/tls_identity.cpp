// TlsIdentity: ownership of the client chain and key, and how they are handed to OpenSSL.
#include "common/cryptoutil/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "common/cryptoutil/openssl.h"

namespace vexlo::cryptoutil {
namespace {

// Turns PEM text or ready OpenSSL objects into an immutable identity and installs it on an
// SSL_CTX. FromPem parses the chain and the key, then passes both to Make, where the key is
// matched to the leaf and the object is created. Ownership moves along that path, and a failure on
// the way frees what has been collected. OpenSSL reports through a per-thread error queue, which
// is either cleared or turned into text by OpenSslError.
void FreeAll(std::vector<X509*>& chain) {
  for (X509* cert : chain) X509_free(cert);
  chain.clear();
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemoryBio(std::string_view text) {
  // A memory BIO takes its length as an int; the null result makes FromPem report a failure.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // The BIO reads text in place without copying it, so text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::Make(std::vector<X509*> chain, EVP_PKEY* key) {
  Error failure;
  if (chain.empty() || chain.front() == nullptr) {
    failure = Error::New("no certificate in the client identity");
  } else if (key == nullptr) {
    failure = Error::New("no private key in the client identity");
  } else if (X509_check_private_key(chain.front(), key) != 1) {
    ERR_clear_error();
    failure = Error::New("private key does not match public key");
  }
  if (failure) {
    // Make owns its arguments from entry, so all three failures free them here; both OpenSSL free
    // functions accept null.
    FreeAll(chain);
    EVP_PKEY_free(key);
    return failure;
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const TlsIdentity>(new TlsIdentity(std::move(chain), key));
}

Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::FromPem(std::string_view certificate_pem,
                                                                std::string_view key_pem) {
  std::vector<X509*> chain;
  BioPtr certs = MemoryBio(certificate_pem);
  if (!certs) return OpenSslError("reading certificates: ");
  // PEM_read_bio_X509 skips blocks of other types, so keys mixed into the text do no harm.
  while (X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) chain.push_back(cert);
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (chain.empty()) return Error::New("failed to find any PEM data in certificate input");

  BioPtr keys = MemoryBio(key_pem);
  // A null password callback with an empty password keeps OpenSSL from prompting on a terminal.
  EVP_PKEY* key = keys ? PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
  if (key == nullptr) {
    FreeAll(chain);
    return OpenSslError("failed to find any PEM data in key input: ");
  }
  return Make(std::move(chain), key);
}

// Contexts set up by ApplyTo hold their own references and stay usable after this.
TlsIdentity::~TlsIdentity() {
  for (X509* cert : chain_) X509_free(cert);
  EVP_PKEY_free(key_);
}

Error TlsIdentity::ApplyTo(SSL_CTX* ctx) const {
  if (SSL_CTX_use_certificate(ctx, chain_.front()) != 1) return OpenSslError("using client certificate: ");
  // Extra chain certificates belong to the context's current certificate, so this must follow
  // SSL_CTX_use_certificate. Without it, applying an identity a second time would append its chain
  // to the earlier one.
  SSL_CTX_clear_chain_certs(ctx);
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // add1 takes its own reference, so the identity keeps ownership of its certificates.
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i]) != 1) return OpenSslError("adding chain certificate: ");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key_) != 1) return OpenSslError("using client key: ");
  if (SSL_CTX_check_private_key(ctx) != 1) return OpenSslError("checking client key: ");
  return Error();
}

std::string TlsIdentity::SubjectCommonName() const {
  X509_NAME* subject = X509_get_subject_name(chain_.front());
  // Starting at -1 searches from the first entry, so with several common names the first one wins.
  int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // Converts from whichever ASN.1 string type the certificate uses, into a buffer that OpenSSL
  // allocates and that is freed below.
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    ERR_clear_error();
    return "";
  }
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace vexlo::cryptoutil
