// Windows-only: the IP Helper answers the best-route question on this host.
#include <gtest/gtest.h>

#include "common/net/routingtable/routing_table.h"

namespace vexlo::routingtable {
namespace {

TEST(IpHelperBestRoute, AnswersWithAnInterfaceAndAGateway) {
  auto route = GetBestRoute(*net::IPv4Address::Parse("8.8.8.8"));
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_GT(route->InterfaceIndex, 0);
  EXPECT_FALSE(route->InterfaceName.empty());
  ASSERT_TRUE(route->Gateway.has_value());
  auto name = PrimaryInterface();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, route->InterfaceName);
}

}  // namespace
}  // namespace vexlo::routingtable
