// The updater's request settings: certificate checks never relaxed, TLS 1.2 or later, no way
// from https down to http, and plain http refused by the release build before any network use.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include "client/tray/winsparkle/http_windows.h"

namespace vexlo::updater {
namespace {

TEST(RequestSettings, KeepEveryCertificateCheckAndModernTls) {
  auto address = ParseAddress("https://updates.vexlo.example/appcast.xml", false);
  ASSERT_TRUE(address);
  RequestSettings settings = SettingsFor(*address);
  EXPECT_EQ(settings.OpenFlags & WINHTTP_FLAG_SECURE, static_cast<unsigned long>(WINHTTP_FLAG_SECURE));
  EXPECT_EQ(settings.SecurityFlags, 0u);  // no SECURITY_FLAG_IGNORE_* of any kind
  EXPECT_NE(settings.SecureProtocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, 0u);
  EXPECT_EQ(settings.SecureProtocols & (WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                                        WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1),
            0u);
  EXPECT_EQ(settings.RedirectPolicy, static_cast<unsigned long>(WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP));
}

TEST(HttpGet, RefusesPlainHttpUnlessAllowed) {
  bool called = false;
  auto fetched = HttpGet("http://198.18.0.1:8080/appcast.xml", false, 1024,
                         [&](std::span<const std::uint8_t>, std::uint64_t) { return called = true; });
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), "not a secure (https) address: http://198.18.0.1:8080/appcast.xml");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vexlo::updater
