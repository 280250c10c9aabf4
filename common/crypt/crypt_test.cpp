// Data protection round trips for the current user and rejects what is no protected blob.
#include "common/crypt/crypt.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vexlo::crypt {
namespace {

// Runs WinCryptor against the real platform service, so the tests that are built depend on _WIN32.
// On Windows, data goes through Encrypt and back through Decrypt, and damaged input must come back
// as a PlatformError. Elsewhere a single test expects both operations to fail. Of turns text into
// the byte vectors the tests work on.
Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

#ifdef _WIN32
TEST(WinCryptor, RoundTripsForTheSameUser) {
  WinCryptor cryptor;
  for (const Bytes& plain : {Of("{\"username\":\"alice\",\"password\":\"s3cret\"}"), Bytes(4096, 0xA5)}) {
    SCOPED_TRACE(plain.size());
    auto protected_data = cryptor.Encrypt(plain, {});
    ASSERT_TRUE(protected_data) << protected_data.error().Message();
    // A cryptor that merely passed the data through would survive the round trip below, so the
    // output must also differ from the input.
    EXPECT_NE(*protected_data, plain);
    auto back = cryptor.Decrypt(*protected_data, {});
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(WinCryptor, SecondArgumentChangesNothing) {
  WinCryptor cryptor;
  Bytes plain = Of("profile");
  Bytes extra = Of("entropy that must be ignored");
  auto with = cryptor.Encrypt(plain, extra);
  ASSERT_TRUE(with);
  auto without = cryptor.Decrypt(*with, {});
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, plain);
  // The reverse direction: extra goes only to Decrypt, which would fail if it reached the platform
  // as entropy.
  auto with_extra = cryptor.Decrypt(*cryptor.Encrypt(plain, {}), extra);
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(*with_extra, plain);
}

TEST(WinCryptor, RejectsBytesThatAreNoProtectedBlob) {
  WinCryptor cryptor;
  auto protected_data = cryptor.Encrypt(Of("profile"), {});
  ASSERT_TRUE(protected_data);
  // The front half of a real blob still starts correctly, so rejecting it takes more than a look
  // at the first bytes.
  Bytes truncated(protected_data->begin(), protected_data->begin() + protected_data->size() / 2);
  for (const Bytes& garbage : {Of("not a blob"), truncated}) {
    auto result = cryptor.Decrypt(garbage, {});
    ASSERT_FALSE(result);
    const auto* platform = result.error().As<PlatformError>();
    ASSERT_NE(platform, nullptr);
    EXPECT_NE(platform->Code, 0u);
    EXPECT_FALSE(platform->Text.empty());
  }
}
#else
TEST(WinCryptor, IsUnavailableOffWindows) {
  WinCryptor cryptor;
  EXPECT_FALSE(cryptor.Encrypt(Of("x"), {}));
  EXPECT_FALSE(cryptor.Decrypt(Of("x"), {}));
}
#endif

}  // namespace
}  // namespace vexlo::crypt
