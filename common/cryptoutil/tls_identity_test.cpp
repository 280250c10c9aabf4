/*
 * Checks TlsIdentity through its two factories, Make and FromPem, with keys and certificates
 * generated afresh in each test. Make is handed duplicates of the OpenSSL objects, so the
 * originals stay at hand for comparison with what the identity returns or puts on a context. A
 * good identity is followed as far as an SSL_CTX, while the refusals cover an empty chain, a
 * missing key and a key that does not fit the first certificate.
 */
#include "common/cryptoutil/tls_identity.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/cryptoutil/test_identity.h"

namespace vexlo::cryptoutil {
namespace {

using testing::KeyPtr;
using testing::NewCertificate;
using testing::NewKey;

TEST(TlsIdentity, MakesChainAndPresentsItOnAContext) {
  KeyPtr ca_key = NewKey();
  KeyPtr key = NewKey();
  auto leaf = NewCertificate(key.get(), "alice", ca_key.get(), "Vexlo Test CA");
  auto ca = NewCertificate(ca_key.get(), "Vexlo Test CA");

  auto identity = TlsIdentity::Make({X509_dup(leaf.get()), X509_dup(ca.get())}, EVP_PKEY_dup(key.get()));
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ((*identity)->SubjectCommonName(), "alice");
  ASSERT_EQ((*identity)->Chain().size(), 2u);
  EXPECT_EQ(X509_cmp((*identity)->Leaf(), leaf.get()), 0);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE((*identity)->ApplyTo(ctx));
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), leaf.get()), 0);
  // The getter only lends its stack, so extra is not freed here. It leaves out the leaf, hence one
  // entry where Chain() has two.
  STACK_OF(X509)* extra = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &extra), 1);
  ASSERT_EQ(sk_X509_num(extra), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), ca.get()), 0);
  SSL_CTX_free(ctx);  // the identity keeps its own references
  EXPECT_EQ((*identity)->SubjectCommonName(), "alice");
}

TEST(TlsIdentity, RejectsIncompleteOrMismatchedParts) {
  KeyPtr key = NewKey();
  KeyPtr other = NewKey();
  auto cert = NewCertificate(key.get(), "alice");

  auto mismatch = TlsIdentity::Make({X509_dup(cert.get())}, EVP_PKEY_dup(other.get()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "private key does not match public key");
  EXPECT_FALSE(TlsIdentity::Make({}, EVP_PKEY_dup(key.get())));
  EXPECT_FALSE(TlsIdentity::Make({X509_dup(cert.get())}, nullptr));
}

TEST(TlsIdentity, LoadsFromPemWithCertificatesAndKeyInOneText) {
  KeyPtr key = NewKey();
  auto leaf = NewCertificate(key.get(), "bob");
  KeyPtr ca_key = NewKey();
  auto ca = NewCertificate(ca_key.get(), "ca");
  // The key stands between the two certificates and the same text serves as both arguments, so
  // each reading has to get past blocks of the other kind.
  std::string pem = testing::ToPem(leaf.get()) + testing::KeyToPem(key.get()) + testing::ToPem(ca.get());

  auto identity = TlsIdentity::FromPem(pem, pem);
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ((*identity)->Chain().size(), 2u);
  EXPECT_EQ((*identity)->SubjectCommonName(), "bob");

  EXPECT_FALSE(TlsIdentity::FromPem("", pem));
  EXPECT_FALSE(TlsIdentity::FromPem(pem, testing::ToPem(leaf.get())));
  // The key must belong to the first certificate, not just to any of them.
  std::string reordered = testing::ToPem(ca.get()) + testing::ToPem(leaf.get());
  EXPECT_FALSE(TlsIdentity::FromPem(reordered, pem));
}

TEST(TlsIdentity, CommonNameIsEmptyWhenTheSubjectHasNone) {
  KeyPtr key = NewKey();
  auto cert = NewCertificate(key.get(), "x");
  X509_NAME* empty = X509_NAME_new();
  // X509_set_subject_name stores a copy, so the test still owns empty and has to free it.
  X509_set_subject_name(cert.get(), empty);
  X509_NAME_free(empty);
  auto identity = TlsIdentity::Make({X509_dup(cert.get())}, EVP_PKEY_dup(key.get()));
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)->SubjectCommonName(), "");
}

}  // namespace
}  // namespace vexlo::cryptoutil
