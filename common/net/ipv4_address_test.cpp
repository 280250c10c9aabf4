// IPv4 addresses and CIDR text: strict parsing and the mask's two written forms.
#include "common/net/ipv4_address.h"

#include <gtest/gtest.h>

namespace vexlo::net {
namespace {

TEST(IPv4Address, ParsesOnlyDottedDecimal) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {{"10.8.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},  {"256.1.1.1", false},
                        {"10.8.0", false},    {"10.8.0.1.5", false},     {"", false},        {" 10.8.0.1", false},
                        {"10.8.0.-1", false}, {"10..0.1", false},        {"1000.1.1.1", false}, {"a.b.c.d", false},
                        {"10.8.0.1 store=persistent", false}};
  for (const auto& c : cases) {
    auto address = IPv4Address::Parse(c.text);
    EXPECT_EQ(address.ok(), c.ok) << c.text;
    if (address) {
      EXPECT_EQ(address->String(), c.text);
    } else {
      EXPECT_EQ(address.error().Message(), "invalid IPv4 address: " + std::string(c.text));
    }
  }
}

TEST(IPv4Address, CidrTextKeepsTheAddressAndNamesTheMask) {
  struct Case {
    std::string_view address, mask, cidr;
  };
  const Case cases[] = {{"10.8.0.2", "255.255.255.0", "10.8.0.2/24"}, {"10.1.0.0", "255.255.0.0", "10.1.0.0/16"},
                        {"198.51.100.7", "255.255.255.255", "198.51.100.7/32"}, {"0.0.0.0", "0.0.0.0", "0.0.0.0/0"},
                        {"128.0.0.0", "128.0.0.0", "128.0.0.0/1"},        {"10.0.0.0", "255.0.255.0", "10.0.0.0/ff00ff00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CidrText(*IPv4Address::Parse(c.address), *IPv4Address::Parse(c.mask)), c.cidr);
    if (c.cidr.find('f') == std::string_view::npos) {
      auto parsed = ParseCidr(c.cidr);
      ASSERT_TRUE(parsed) << c.cidr;
      EXPECT_EQ(parsed->mask.String(), c.mask);
    }
  }
  EXPECT_FALSE(ParseCidr("10.8.0.2/33"));
  EXPECT_FALSE(ParseCidr("10.8.0.2"));
}

}  // namespace
}  // namespace vexlo::net
