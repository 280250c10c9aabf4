// Tests of the cipher suite table, the default list and the OpenSSL cipher list.
#include "common/cryptoutil/cipher_suites.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <set>

namespace vexlo::cryptoutil {
namespace {

// Checks the path from suite names to what a real SSL_CTX would offer. The table, lookup and
// resolve tests need no context; the apply tests create one, owned by CtxPtr, and read the result
// back as code points through OfferedTls12. Comparing ordered vectors checks the preference order
// along with membership. ApplyCipherSuites returns an Error that tests true on failure, so
// ASSERT_FALSE on it means success.
struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// The TLS 1.2 code points ctx would offer, in order.
std::vector<std::uint16_t> OfferedTls12(SSL_CTX* ctx) {
  std::vector<std::uint16_t> ids;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    std::uint16_t id = SSL_CIPHER_get_protocol_id(c);
    // TLS 1.3 code points have 0x13 as their high byte: 0x1301 >> 8 is 0x13 and is dropped, while
    // 0xC030 >> 8 is 0xC0 and is kept.
    if ((id >> 8) != 0x13) ids.push_back(id);  // leave out the TLS 1.3 suites
  }
  return ids;
}

TEST(CipherSuites, TableHasNineteenDistinctSuites) {
  auto table = CipherSuites();
  ASSERT_EQ(table.size(), 19u);
  std::set<std::string_view> names;
  std::set<std::uint16_t> ids;
  for (const auto& suite : table) {
    names.insert(suite.Name);
    ids.insert(suite.Id);
    // Comparing addresses shows that lookup returns the table entry itself. A repeated name would
    // also fail here, because the scan stops at its first match.
    EXPECT_EQ(LookupCipherSuite(suite.Name), &suite);
  }
  EXPECT_EQ(names.size(), 19u);
  EXPECT_EQ(ids.size(), 19u);
}

TEST(CipherSuites, LookupIsExactAndCaseSensitive) {
  struct Case {
    std::string_view name;
    bool found;
    std::uint16_t id;
    std::string_view openssl;
  };
  // The misses are near matches: lower case, the registry's "_SHA256" ending and a trailing space,
  // plus the empty name.
  const Case cases[] = {
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", true, 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", true, 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_RSA_WITH_RC4_128_SHA", true, 0x0005, "RC4-SHA"},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", true, 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
      {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", false, 0, ""},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false, 0, ""},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 ", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherSuite* suite = LookupCipherSuite(c.name);
    ASSERT_EQ(suite != nullptr, c.found);
    if (!suite) continue;
    EXPECT_EQ(suite->Id, c.id);
    EXPECT_EQ(suite->OpenSslName, c.openssl);
  }
}

TEST(CipherSuites, DefaultsInTheirOrder) {
  std::vector<std::uint16_t> ids;
  for (const CipherSuite* suite : DefaultCipherSuites()) ids.push_back(suite->Id);
  // Written out as code points, so a reordered default list or a changed table id fails here.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC02B, 0xC02F}));
}

TEST(CipherSuites, ResolveKeepsOrderAndDuplicatesAndNamesTheFirstUnknown) {
  auto empty = ResolveCipherSuites({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::vector<const CipherSuite*>(DefaultCipherSuites().begin(), DefaultCipherSuites().end()), *empty);

  auto listed = ResolveCipherSuites({"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                     "TLS_RSA_WITH_AES_128_CBC_SHA"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(OpenSslCipherList(*listed), "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA");

  // Two of these names are unknown; the message must carry the earlier one, and the valid name in
  // front does not rescue the list.
  auto bad = ResolveCipherSuites({"TLS_RSA_WITH_AES_128_CBC_SHA", "tls_rsa_with_aes_256_cbc_sha", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid cipher: tls_rsa_with_aes_256_cbc_sha");
}

TEST(CipherSuites, ApplySkipsUnavailableSuitesAndRefusesWhenNoneIsLeft) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  auto mixed = ResolveCipherSuites({"TLS_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"});
  ASSERT_TRUE(mixed);
  ASSERT_FALSE(ApplyCipherSuites(ctx.get(), *mixed));
  // RC4 is not in this OpenSSL; the repeated suite is offered once, at its first place.
  EXPECT_EQ(OfferedTls12(ctx.get()), (std::vector<std::uint16_t>{0xC030, 0xC013}));

  CtxPtr other(SSL_CTX_new(TLS_client_method()));
  auto unavailable = ResolveCipherSuites({"TLS_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"});
  ASSERT_TRUE(unavailable);
  // Both names resolve, since the table knows them; the failure arises only when OpenSSL finds
  // neither.
  Error e = ApplyCipherSuites(other.get(), *unavailable);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "no configured cipher suite is available: [TLS_RSA_WITH_RC4_128_SHA TLS_ECDHE_ECDSA_WITH_RC4_128_SHA]");
}

TEST(CipherSuites, DefaultsAreAllAvailable) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_FALSE(ApplyCipherSuites(ctx.get(), DefaultCipherSuites()));
  // Applying succeeds as soon as one suite is available, so only comparing all six code points
  // proves that none was left out.
  EXPECT_EQ(OfferedTls12(ctx.get()), (std::vector<std::uint16_t>{0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC02B, 0xC02F}));
}

}  // namespace
}  // namespace vexlo::cryptoutil
