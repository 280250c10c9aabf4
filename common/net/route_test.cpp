/*
 * Checks Route's two mappings, the property-list dictionary and the JSON object, by round trips
 * and by exact text. DecodeRoute returns an Error that is false on success, so EXPECT_FALSE marks
 * the calls that must work. The decoding tests also look at what a partial or failed decode leaves
 * in the route.
 */
#include "common/net/route.h"
#include "common/net/route_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexlo::net {
namespace {

TEST(Route, DictionaryRoundTripAndTextForm) {
  Route route{"10.0.0.0", "255.0.0.0"};
  Route back;
  EXPECT_FALSE(DecodeRoute(EncodeRoute(route), back));
  EXPECT_EQ(back, route);
  EXPECT_EQ(route.String(), "[Route Address=10.0.0.0 Netmask=255.0.0.0]");
}

TEST(Route, DecodeIgnoresUnknownKeysAndStopsAtMismatch) {
  Route route;
  EXPECT_FALSE(DecodeRoute(plist::Dict{{"Address", std::string("10.1.0.0")}, {"Extra", plist::Value::Int(1)}}, route));
  EXPECT_EQ(route, (Route{"10.1.0.0", ""}));

  Route partial;
  Error e = DecodeRoute(plist::Dict{{"Address", std::string("10.2.0.0")}, {"Netmask", plist::Value::Int(8)}}, partial);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("Netmask"), std::string::npos);
  EXPECT_EQ(partial.Address, "10.2.0.0");  // filled before the mismatch

  Route none;
  EXPECT_TRUE(DecodeRoute(plist::Value::Int(3), none));
}

TEST(Route, JsonKeys) {
  nlohmann::json j = Route{"192.0.2.0", "255.255.255.0"};
  // The text can be compared exactly because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(j.dump(), R"({"address":"192.0.2.0","netmask":"255.255.255.0"})");
  EXPECT_EQ(j.get<Route>(), (Route{"192.0.2.0", "255.255.255.0"}));
}

}  // namespace
}  // namespace vexlo::net
