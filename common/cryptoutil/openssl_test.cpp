// OpenSSL's error queue as error text.
#include "common/cryptoutil/openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vexlo::cryptoutil {
namespace {

// Covers both an empty queue and a rejected cipher list; OpenSSL keeps the queue per thread, so
// whatever earlier code left there is cleared before the first expectation can depend on it.
TEST(OpenSslError, NamesTheFirstQueuedReasonAndEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(OpenSslError("nothing queued: ").Message(), "nothing queued: unknown error");

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  ASSERT_NE(SSL_CTX_set_cipher_list(ctx.get(), "NO-SUCH-CIPHER"), 1);
  EXPECT_EQ(OpenSslError("cipher list: ").Message(), "cipher list: no cipher match");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace vexlo::cryptoutil
