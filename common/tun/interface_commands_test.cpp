// The argument lists of the interface commands.
#include "common/tun/interface_commands.h"

#include <gtest/gtest.h>

namespace vexlo::tun {
namespace {

using net::IPv4Address;
using os::Arguments;

TEST(InterfaceCommands, BuildTheExactArgumentLists) {
  IPv4Address gateway = *IPv4Address::Parse("10.8.0.1");
  IPv4Address local = *IPv4Address::Parse("10.8.0.2");
  IPv4Address mask = *IPv4Address::Parse("255.255.255.0");
  EXPECT_EQ(NetshSetAddressArguments("Ethernet 3", gateway, local, mask),
            (Arguments{"interface", "ip", "set", "address", "Ethernet 3", "static", "10.8.0.2", "255.255.255.0",
                       "10.8.0.1"}));
  EXPECT_EQ(NetshDeleteDefaultRouteArguments("Ethernet 3"),
            (Arguments{"interface", "ipv4", "delete", "route", "0.0.0.0/0", "interface=Ethernet 3"}));
  EXPECT_EQ(IpSetAddressArguments("tun0", local, mask),
            (std::vector<Arguments>{{"addr", "add", "10.8.0.2/24", "dev", "tun0"}, {"link", "set", "dev", "tun0", "up"}}));
  EXPECT_EQ(IpSetMTUArguments("tun0", 1400), (Arguments{"link", "set", "dev", "tun0", "mtu", "1400"}));
}

}  // namespace
}  // namespace vexlo::tun
