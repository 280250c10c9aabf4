/*
 * Checks the address pool through its public calls on very small networks, where a test can hand
 * out every address and see the pool run dry. Most expectations follow from one rule: Allocate
 * gives the lowest address that is neither the server's, in use nor reserved. The steps inside a
 * test build on each other, since they share one pool whose state carries over, so reordering them
 * changes the expected addresses.
 */
#include "server/address_pool.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

// Both helpers dereference the parse result unchecked, so they must be given text that parses.
net::Cidr Net(const char* text) { return *net::ParseCidr(text); }
net::IPv4Address Ip(const char* text) { return *net::IPv4Address::Parse(text); }

TEST(AddressPool, HandsOutLowestFreeHostSkippingServer) {
  auto pool = AddressPool::New(Net("198.18.1.0/29"), Ip("198.18.1.1"));
  ASSERT_TRUE(pool);
  std::vector<std::string> given;
  while (auto a = pool->Allocate()) given.push_back(a->String());
  EXPECT_EQ(given, (std::vector<std::string>{"198.18.1.2", "198.18.1.3", "198.18.1.4", "198.18.1.5",
                                             "198.18.1.6"}));
  // With the pool empty, the one address given back must be the next one out, and after it the
  // pool is empty again.
  pool->Release(Ip("198.18.1.4"));
  pool->Release(Ip("10.0.0.1"));  // never handed out: ignored
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.4");
  EXPECT_FALSE(pool->Allocate());
}

TEST(AddressPool, TakesOnlyAFreeHostAddressOfThePool) {
  auto pool = AddressPool::New(Net("198.18.1.0/29"), Ip("198.18.1.1"));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->Take(Ip("198.18.1.5")));
  EXPECT_FALSE(pool->Take(Ip("198.18.1.5")));  // in use
  EXPECT_FALSE(pool->Take(Ip("198.18.1.1")));  // the server's
  EXPECT_FALSE(pool->Take(Ip("198.18.1.0")));  // the network
  EXPECT_FALSE(pool->Take(Ip("198.18.1.7")));  // the broadcast
  EXPECT_FALSE(pool->Take(Ip("198.18.2.5")));  // outside
  std::vector<std::string> given;
  while (auto a = pool->Allocate()) given.push_back(a->String());
  // .5 is missing because Take claimed it directly: Take and Allocate share one record of what is
  // in use.
  EXPECT_EQ(given, (std::vector<std::string>{"198.18.1.2", "198.18.1.3", "198.18.1.4", "198.18.1.6"}));
  pool->Release(Ip("198.18.1.5"));
  EXPECT_TRUE(pool->Take(Ip("198.18.1.5")));
}

TEST(AddressPool, ServerInTheMiddleIsNeverGiven) {
  // A /30 has the hosts .1 and .2. The server holds .2, so a single address is left for clients.
  auto pool = AddressPool::New(Net("198.18.1.0/30"), Ip("198.18.1.2"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.1");
  EXPECT_FALSE(pool->Allocate());
}

TEST(AddressPool, RejectsBadNetworks) {
  struct Case {
    const char* name;
    const char* network;
    const char* server;
  };
  const Case cases[] = {
      {"too small", "198.18.1.0/31", "198.18.1.1"},
      {"too large", "10.0.0.0/7", "10.0.0.1"},
      {"server is the network address", "198.18.1.0/24", "198.18.1.0"},
      {"server is the broadcast address", "198.18.1.0/24", "198.18.1.255"},
      {"server outside", "198.18.1.0/24", "198.18.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every network here parses, so the refusal has to come from New itself.
    EXPECT_FALSE(AddressPool::New(Net(c.network), Ip(c.server)));
  }
}

TEST(AddressPool, ReservedAddressesGoOnlyToTheirUser) {
  auto pool = AddressPool::New(Net("198.18.1.0/29"), Ip("198.18.1.1"));
  ASSERT_TRUE(pool);
  // Reserve returns an Error, which tests true when it is set, so EXPECT_FALSE here means the
  // reservation succeeded.
  EXPECT_FALSE(pool->Reserve(Ip("198.18.1.2"), "bob"));
  EXPECT_FALSE(pool->Reserve(Ip("198.18.1.2"), "bob"));  // again: no change
  EXPECT_TRUE(pool->Reserve(Ip("198.18.1.2"), "carol"));
  EXPECT_TRUE(pool->Reserve(Ip("198.18.1.1"), "carol"));  // the server's
  EXPECT_TRUE(pool->Reserve(Ip("198.18.1.7"), "carol"));  // broadcast
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.3");    // .2 is bob's

  using Claim = AddressPool::Claim;
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.1.2"), "carol"), Claim::kReservedForOther);
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.2.2"), "bob"), Claim::kOutside);
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.1.2"), "bob"), Claim::kTaken);
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.1.2"), "bob"), Claim::kInUse);  // a second tunnel
  // .3 was not reserved, so this call reserves it for dave although the taking fails.
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.1.3"), "dave"), Claim::kInUse);  // handed out before

  // Moving bob's reservation frees .2 for Allocate once bob's tunnel gives it back.
  EXPECT_EQ(pool->TakeFixed(Ip("198.18.1.6"), "bob"), Claim::kTaken);
  pool->Release(Ip("198.18.1.2"));
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.2");
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.4");
  pool->Release(Ip("198.18.1.6"));
  // .6 is free again but still reserved, so Allocate goes to .5, the last address open to anyone.
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.5");
  EXPECT_FALSE(pool->Allocate());  // .6 stays bob's
  // Dropping the reservation is enough to make .6 available, as its tunnel had already released
  // it.
  pool->Unreserve("bob");
  EXPECT_EQ(pool->Allocate()->String(), "198.18.1.6");
}

TEST(AddressPool, FirstHostIgnoresHostBits) {
  EXPECT_EQ(AddressPool::FirstHost(Net("198.18.1.77/24")).String(), "198.18.1.1");
}

}  // namespace
}  // namespace vexlo::server
