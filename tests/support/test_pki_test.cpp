// Checks that the generated PKI verifies the way the TLS tests rely on.
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace vexlo::testing {
namespace {

// Runs a handshake between two SSL objects joined by a BIO pair; true when both complete.
bool Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host) {
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_io = nullptr;
  BIO* client_io = nullptr;
  BIO_new_bio_pair(&server_io, 0, &client_io, 0);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_bio(client, client_io, client_io);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  SSL_set1_host(client, host);
  bool server_done = false, client_done = false, failed = false;
  for (int round = 0; round < 20 && !failed && !(server_done && client_done); ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // With TLS 1.3 the server checks the client certificate after the client has finished;
  // one read on the client surfaces the server's verdict.
  if (!failed) {
    char byte;
    int rc = SSL_read(client, &byte, 1);
    int err = SSL_get_error(client, rc);
    if (err != SSL_ERROR_WANT_READ) failed = true;
  }
  ERR_clear_error();
  SSL_free(server);
  SSL_free(client);
  return server_done && client_done && !failed;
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
