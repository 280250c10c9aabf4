// Tests of the checks that every pushed DNS value passes before a resolver tool sees it.
#include "common/dns/dns.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vexlo::dns {
namespace {

TEST(IsServerAddress, TakesOnlyPlainAddresses) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"198.18.1.53", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"2001:db8::53", true},
      {"::1", true},
      {"::", true},
      {"fe80::1:2:3:4:5:6", true},
      {"1:2:3:4:5:6:7:8", true},
      {"::ffff:198.18.1.53", true},
      {"64:ff9b::198.18.1.53", true},
      {"1:2:3:4:5:6:198.18.1.53", true},
      {"", false},
      {"198.18.1", false},
      {"198.18.1.53.1", false},
      {"198.18.1.256", false},
      {"198.018.1.53", false},  // a leading zero reads as octal to some resolvers
      {"198.18.1.53 ", false},
      {" 198.18.1.53", false},
      {"198.18.1.-1", false},
      {"198.18.1.53\nnameserver 203.0.113.1", false},
      {"-h", false},
      {"--interface=eth0", false},
      {"dns.example", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {":::", false},
      {"1:2:3:4:5:6:7::8", false},      // "::" must stand for at least one group
      {"1:2:3:4:5:6::198.18.1.53", false},
      {"2001:db8::53%eth0", false},     // zones name the host's interfaces
      {"12345::1", false},
      {"2001:db8::g", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:", false},
      {"::ffff:198.18.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerAddress(c.text), c.ok) << c.text;
}

// An internationalised name passes only in its ASCII form: the "xn--" row is accepted, while the
// UTF-8 spelling fails because its bytes above 0x7f match no letter range.
TEST(IsDomainName, TakesOnlyHostnameSyntax) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and 61 more reach 253. Appending "b"
  // below gives a last label of 62, still a legal length, so that row is refused for the total
  // alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    // An owning string, unlike the view in the address test: rows such as label63 + ".example" are
    // temporaries that a view would outlive.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"corp.example", true},
      {"corp", true},
      {"Corp-1.Example.", true},
      {"xn--bcher-kva.example", true},
      {label63 + ".example", true},
      {name253, true},
      {"", false},
      {".", false},
      {label63 + "a.example", false},
      {name253 + "b", false},
      {"corp..example", false},
      {".corp.example", false},
      {"-corp.example", false},  // would read as an option
      {"corp-.example", false},
      {"corp example", false},
      {"corp.example\nnameserver 203.0.113.1", false},
      {"corp_example", false},
      {"~corp.example", false},
      {"corp.example;reboot", false},
      {"bücher.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDomainName(c.text), c.ok) << c.text;
}

TEST(Checked, KeepsGoodValuesInOrderAndNamesEveryRefusal) {
  vexlo::testing::LogCapture log;
  Settings s = Checked({"198.18.1.53", "not an address", "2001:db8::53", "198.18.1.53", "198.18.1.54\nsearch evil"},
                       {"corp.example", "-x", "corp.example", "lab.example"});
  EXPECT_EQ(s.Servers, (std::vector<std::string>{"198.18.1.53", "2001:db8::53"}));
  EXPECT_EQ(s.SearchDomains, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(log.Count("warning", "refusing pushed DNS server \"not an address\": not an IPv4 or IPv6 address"), 1);
  // Control characters are shown escaped.
  EXPECT_EQ(log.Count("warning", "refusing pushed DNS server \"198.18.1.54\\x0asearch evil\": not an IPv4 or IPv6 address"),
            1);
  EXPECT_EQ(log.Count("warning", "refusing pushed search domain \"-x\": not a domain name"), 1);
  // Two servers and one domain were refused; the repeated server and domain are dropped without a
  // warning.
  EXPECT_EQ(log.CountLevel("warning"), 3);

  // Nothing pushed and everything refused end in the same empty Settings, so a caller needs only
  // one check.
  EXPECT_TRUE(Checked({}, {}).Empty());
  EXPECT_TRUE(Checked({"x"}, {"-"}).Empty());
}

}  // namespace
}  // namespace vexlo::dns
