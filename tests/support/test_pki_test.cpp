// Checks that the generated PKI verifies the way the TLS tests rely on.
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "tests/support/tls_pair.h"

namespace vexlo::testing {
namespace {

// Whether a handshake between the two contexts completes, the client certificate accepted.
bool Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host) {
  return HandshakeInMemory(server_ctx, client_ctx, host).ok;
}

TEST(TestPki, MutualTlsSucceedsWithSharedPki) {
  const TestPki& pki = SharedTestPki();
  auto server = NewServerContext(pki);
  auto client = NewClientContext(pki);
  EXPECT_TRUE(Handshake(server.get(), client.get(), "localhost"));
}

TEST(TestPki, RejectsMissingClientCertWrongHostAndUnknownIssuer) {
  const TestPki& pki = SharedTestPki();
  auto server = NewServerContext(pki);
  EXPECT_FALSE(Handshake(server.get(), NewClientContext(pki, false).get(), "localhost"));
  EXPECT_FALSE(Handshake(server.get(), NewClientContext(pki).get(), "example.invalid"));
  auto untrusted = NewServerContextWith(UntrustedServerCertificate());
  EXPECT_FALSE(Handshake(untrusted.get(), NewClientContext(pki).get(), "localhost"));
}

TEST(TestPki, Pkcs12OpensOnlyWithItsPassword) {
  auto der = ClientPkcs12(SharedTestPki(), "s3cret");
  for (const char* password : {"s3cret", "wrong"}) {
    const unsigned char* p = der.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    bool ok = PKCS12_parse(p12, password, &key, &cert, &ca) == 1;
    EXPECT_EQ(ok, std::string(password) == "s3cret");
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace vexlo::testing
