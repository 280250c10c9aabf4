// The updater's web addresses: https only, except where the test build allows plain http.
#include <gtest/gtest.h>

#include "client/tray/winsparkle/address.h"

namespace vexlo::updater {
namespace {

// Checks ParseAddress and FeedSignatureUrl against tables of addresses, covering accepted forms,
// the plain http switch, refused forms and the place of the ".sig" suffix. The tests share no
// state and use no network, as both functions only work on strings. Where a result is read
// afterwards, an ASSERT comes first, so a failed parse ends the test before its missing value is
// used.
TEST(Address, ReadsSecureAddresses) {
  struct Case {
    const char* url;
    const char* host;
    unsigned port;
    const char* path;
  } const cases[] = {
      {"https://updates.vexlo.example/appcast.xml", "updates.vexlo.example", 443, "/appcast.xml"},
      {"HTTPS://updates.vexlo.example", "updates.vexlo.example", 443, "/"},
      {"https://198.18.0.1:8443/feed?channel=beta", "198.18.0.1", 8443, "/feed?channel=beta"},
  };
  for (const Case& c : cases) {
    auto address = ParseAddress(c.url, false);
    ASSERT_TRUE(address) << c.url << ": " << address.error().Message();
    EXPECT_TRUE(address->Secure);
    EXPECT_EQ(address->Host, c.host);
    EXPECT_EQ(address->Port, c.port);
    EXPECT_EQ(address->Path, c.path);
  }
}

TEST(Address, PlainHttpOnlyWhereAllowed) {
  auto refused = ParseAddress("http://198.18.0.1:8080/appcast.xml", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not a secure (https) address: http://198.18.0.1:8080/appcast.xml");
  auto allowed = ParseAddress("http://198.18.0.1/appcast.xml", true);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->Secure);
  // The address names no port, so this is the default for plain http and not the 443 an Address
  // starts with.
  EXPECT_EQ(allowed->Port, 80);
}

TEST(Address, RefusesWhatIsNotAPlainWebAddress) {
  for (const char* url : {"", "ftp://a/b", "file:///C:/x.exe", "https://", "https://:443/", "https://a:0/",
                          "https://a:65536/", "https://a:/", "https://a:1x/", "https://user@host/",
                          "https://[::1]/", "https://host/a b", "https://host/a#frag", "//host/x"}) {
    // Plain http is allowed here so that each refusal must come from the form of the address and
    // not from the https rule, whose message differs.
    auto address = ParseAddress(url, true);
    ASSERT_FALSE(address) << url;
    EXPECT_NE(address.error().Message().find("not a valid web address"), std::string::npos) << url;
  }
  // Each 'x' is a valid path character, so the length over 2048 is the only ground for refusal.
  EXPECT_FALSE(ParseAddress("https://a/" + std::string(3000, 'x'), false));
}

TEST(Address, FeedSignatureLiesBesideTheFeed) {
  struct Case {
    const char* feed;
    const char* signature;
  } const cases[] = {
      {"https://updates.vexlo.example/appcast.xml", "https://updates.vexlo.example/appcast.xml.sig"},
      {"https://198.18.0.1:8443/feed?channel=beta", "https://198.18.0.1:8443/feed.sig?channel=beta"},
      {"https://updates.vexlo.example", "https://updates.vexlo.example.sig"},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedSignatureUrl(c.feed), c.signature) << c.feed;
}

}  // namespace
}  // namespace vexlo::updater
