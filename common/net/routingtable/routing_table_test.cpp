// Tests of route tracking, the route tools' argument lists and the best-route logic.
#include "common/net/routingtable/routing_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/os/fake_command_runner.h"
#include "tests/support/log_capture.h"

namespace vexlo::routingtable {
namespace {

using os::Arguments;
using os::FakeCommandRunner;
using vexlo::testing::LogCapture;

// The defaults supply a gateway and an interface, so a test spells out only the fields it is
// about. The interface name contains a space on purpose: it has to stay one argument of the route
// tool.
RouteEntry Route(std::string destination, std::string netmask, std::string gateway = "10.8.0.1",
                 std::string interface_name = "Ethernet 3") {
  // ToServer is not listed and so keeps its default of false; a test that needs it builds the
  // RouteEntry itself.
  return RouteEntry{std::move(destination), std::move(netmask), std::move(gateway), std::move(interface_name)};
}

// The real netsh commands run against a fake runner: table_ calls os::RunCommand, scoped_runner_
// directs that to runner_, and the tests compare the recorded argument lists and the captured log
// lines.
class RoutingTableTest : public ::testing::Test {
 protected:
  LogCapture log_;
  std::shared_ptr<FakeCommandRunner> runner_ = std::make_shared<FakeCommandRunner>();
  // Must stay below runner_: members are initialised in declaration order, and this one takes the
  // pointer that runner_ has just been given.
  os::ScopedCommandRunner scoped_runner_{runner_};
  // Netsh is named explicitly instead of taking the platform default, so the expected argument
  // lists are the same on Linux and Windows.
  RoutingTable table_{NewNetshRouteCommands()};
};

TEST(RouteEntry, CIDRAndText) {
  struct Case {
    std::string destination, netmask, cidr;
  };
  const Case cases[] = {{"10.1.0.0", "255.255.0.0", "10.1.0.0/16"},
                        {"198.51.100.7", "255.255.255.255", "198.51.100.7/32"},
                        {"10.1.2.3", "255.255.0.0", "10.1.2.3/16"},
                        {"10.0.0.0", "255.0.255.0", "10.0.0.0/ff00ff00"},
                        {"vpn.example", "255.255.255.0", "<nil>"}};
  for (const auto& c : cases) EXPECT_EQ(Route(c.destination, c.netmask).CIDR(), c.cidr) << c.destination;
  EXPECT_EQ(Route("10.1.0.0", "255.255.0.0").String(),
            "[RouteEntry Destination=10.1.0.0 Netmask=255.255.0.0 Gateway=10.8.0.1 Interface=Ethernet 3]");
}

// An empty gateway must drop out of the list altogether, and with ip the word "via" goes with it;
// an empty argument left in its place would shift or spoil what the tool reads.
TEST(RouteArguments, NetshAndIpLists) {
  EXPECT_EQ(NetshRouteArguments("add", Route("10.1.0.0", "255.255.0.0")),
            (Arguments{"interface", "ipv4", "add", "route", "10.1.0.0/16", "Ethernet 3", "10.8.0.1", "store=active"}));
  EXPECT_EQ(NetshRouteArguments("delete", Route("10.1.0.0", "255.255.0.0", "")),
            (Arguments{"interface", "ipv4", "delete", "route", "10.1.0.0/16", "Ethernet 3", "store=active"}));
  EXPECT_EQ(IpRouteArguments("add", Route("10.1.0.0", "255.255.0.0", "10.8.0.1", "tun0")),
            (Arguments{"route", "add", "10.1.0.0/16", "via", "10.8.0.1", "dev", "tun0"}));
  EXPECT_EQ(IpRouteArguments("del", Route("10.1.0.0", "255.255.0.0", "", "tun0")),
            (Arguments{"route", "del", "10.1.0.0/16", "dev", "tun0"}));
}

TEST(RouteArguments, TheRouteToTheServerIsAddedForAQuickTunnelConnection) {
  // The last field is ToServer, the only thing that makes this entry differ from an ordinary host
  // route.
  RouteEntry server{"198.51.100.7", "255.255.255.255", "192.0.2.1", "eth0", true};
  EXPECT_EQ(IpRouteArguments("add", server), (Arguments{"route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev",
                                                        "eth0", "rto_min", "10ms", "quickack", "1"}));
  // Deleted by its destination and next hop alone; netsh has no such attributes.
  EXPECT_EQ(IpRouteArguments("del", server),
            (Arguments{"route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"}));
  EXPECT_EQ(NetshRouteArguments("add", server), (Arguments{"interface", "ipv4", "add", "route", "198.51.100.7/32",
                                                           "eth0", "192.0.2.1", "store=active"}));
}

TEST_F(RoutingTableTest, DefaultRouteBecomesTwoHalfSpaceRoutes) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on an Error means that the
  // call succeeded.
  ASSERT_FALSE(table_.Add(Route("0.0.0.0", "0.0.0.0")));
  EXPECT_EQ(runner_->ArgumentLists("netsh"),
            (std::vector<Arguments>{
                {"interface", "ipv4", "add", "route", "0.0.0.0/1", "Ethernet 3", "10.8.0.1", "store=active"},
                {"interface", "ipv4", "add", "route", "128.0.0.0/1", "Ethernet 3", "10.8.0.1", "store=active"}}));
  EXPECT_EQ(log_.Count("info", "overriding default route with 0.0.0.0/1 and 128.0.0.0/1"), 1);
  EXPECT_EQ(log_.Count("info", "adding route: netsh interface ipv4 add route 0.0.0.0/1 Ethernet 3 10.8.0.1 store=active"),
            1);
  // The table tracks the two halves and not the default route that was asked for, because the
  // halves are what a later delete has to name. Both inherit the gateway and interface of the
  // request.
  EXPECT_EQ(table_.Entries(), (std::vector<RouteEntry>{Route("0.0.0.0", "128.0.0.0"), Route("128.0.0.0", "128.0.0.0")}));
  std::string text = table_.String();
  // The text may list the halves either way round; their order is already fixed by the Entries
  // check above.
  EXPECT_TRUE(text == "[RoutingTable entries=0.0.0.0/128.0.0.0,128.0.0.0/128.0.0.0]" ||
              text == "[RoutingTable entries=128.0.0.0/128.0.0.0,0.0.0.0/128.0.0.0]")
      << text;
}

TEST_F(RoutingTableTest, HalfSpaceRouteIsInstalledUnchanged) {
  ASSERT_FALSE(table_.Add(Route("0.0.0.0", "128.0.0.0", "")));
  EXPECT_EQ(runner_->ArgumentLists("netsh"),
            (std::vector<Arguments>{{"interface", "ipv4", "add", "route", "0.0.0.0/1", "Ethernet 3", "store=active"}}));
  EXPECT_EQ(log_.Count("info", "overriding default route with 0.0.0.0/1 and 128.0.0.0/1"), 0);
}

TEST_F(RoutingTableTest, DefaultRouteOverrideStopsAtTheFirstFailure) {
  struct Case {
    std::string failing;
    std::size_t commands;
    std::vector<RouteEntry> tracked;
  };
  const Case cases[] = {{"0.0.0.0/1", 1, {}}, {"128.0.0.0/1", 2, {Route("0.0.0.0", "128.0.0.0")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh runner and table for each case keep the command count and the failure rule of one
    // case out of the next; the scoped runner stands in for the fixture's until the end of the
    // iteration.
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    runner->ExitWith(FakeCommandRunner::ArgsContain(c.failing), 1, "The object already exists.");
    RoutingTable table(NewNetshRouteCommands());
    // The error carries the exit status, not the text the tool printed.
    EXPECT_EQ(table.Add(Route("0.0.0.0", "0.0.0.0")).Message(), "exit status 1");
    EXPECT_EQ(runner->Commands().size(), c.commands);
    EXPECT_EQ(table.Entries(), c.tracked);
  }
}

TEST_F(RoutingTableTest, BadAddressesAreRefusedBeforeAnyCommand) {
  // Each entry spoils one field: text after the destination, a mask of three parts, a gateway that
  // is a name, and an empty interface name, which is refused as well although it is not an
  // address.
  const RouteEntry bad[] = {Route("10.1.0.0 store=persistent", "255.255.0.0"), Route("10.1.0.0", "255.255.0"),
                            Route("10.1.0.0", "255.255.0.0", "gw"), Route("10.1.0.0", "255.255.0.0", "10.8.0.1", "")};
  for (const auto& entry : bad) EXPECT_TRUE(table_.Add(entry)) << entry.String();
  EXPECT_TRUE(runner_->Commands().empty());
  EXPECT_TRUE(table_.Entries().empty());
}

TEST_F(RoutingTableTest, FailedAddTracksNothing) {
  // Here the tool never starts, unlike ExitWith, where it runs and reports failure. The start
  // error reaches the caller unchanged.
  runner_->FailToStart(FakeCommandRunner::ArgsContain("add"), Error::New("exec: \"netsh\": file does not exist"));
  EXPECT_EQ(table_.Add(Route("10.1.0.0", "255.255.0.0")).Message(), "exec: \"netsh\": file does not exist");
  EXPECT_TRUE(table_.Entries().empty());
}

// RemoveAll can be called when nothing was ever added, so an empty table must leave neither a
// command nor a log line behind.
TEST_F(RoutingTableTest, RemoveAllOnAnEmptyTableDoesNothing) {
  EXPECT_FALSE(table_.RemoveAll());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(runner_->Commands().empty());
}

TEST_F(RoutingTableTest, RemoveAllGoesOnAfterAFailureAndKeepsTheFailedRoute) {
  for (auto destination : {"10.1.0.0", "10.2.0.0", "10.3.0.0"}) ASSERT_FALSE(table_.Add(Route(destination, "255.255.0.0")));
  runner_->ExitWith(
      [](const os::RecordedCommand& c) { return c.Args[2] == "delete" && c.Args[4] == "10.2.0.0/16"; }, 1,
      "Element not found.");
  // Drops the recorded adds so that only deletes are counted below; the failure rule stays in
  // force, which the second RemoveAll relies on.
  runner_->Clear();
  log_.Clear();
  EXPECT_EQ(table_.RemoveAll().Message(), "exit status 1");
  EXPECT_EQ(runner_->Commands().size(), 3u);
  EXPECT_EQ(log_.CountLevel("warning"), 1);
  EXPECT_EQ(log_.Count("warning",
                       "error removing added route [RouteEntry Destination=10.2.0.0 Netmask=255.255.0.0 "
                       "Gateway=10.8.0.1 Interface=Ethernet 3]: exit status 1"),
            1);
  EXPECT_EQ(log_.Count("info", "removing route: netsh interface ipv4 delete route 10.1.0.0/16 Ethernet 3 10.8.0.1 "
                               "store=active"),
            1);
  EXPECT_EQ(table_.Entries(), std::vector<RouteEntry>{Route("10.2.0.0", "255.255.0.0")});
  // A later RemoveAll tries the failed route again.
  runner_->Clear();
  // Fails again because the rule still applies, and runs a single command because the other two
  // routes were forgotten after their deletes succeeded.
  EXPECT_TRUE(table_.RemoveAll());
  EXPECT_EQ(runner_->Commands().size(), 1u);
}

TEST_F(RoutingTableTest, EveryRouteAddedIsRemovedNewestFirst) {
  struct Case {
    const char* name;
    std::vector<RouteEntry> added;
  };
  // The routes of each pair agree in some fields and differ in others: the mask alone, the gateway
  // and interface, or the interface alone. A table that compared fewer fields would merge a pair
  // and leave one route on the host.
  const Case cases[] = {
      {"two masks", {Route("10.0.0.0", "255.0.0.0"), Route("10.0.0.0", "255.255.0.0")}},
      // The host route to the server, then the server's own address pushed through the tunnel.
      {"server route and a pushed /32 to the same address",
       {Route("198.18.0.7", "255.255.255.255", "192.0.2.1", "Ethernet"),
        Route("198.18.0.7", "255.255.255.255", "10.8.0.1", "Ethernet 3")}},
      {"same route on two interfaces",
       {Route("10.9.0.0", "255.255.0.0", "", "Ethernet 3"), Route("10.9.0.0", "255.255.0.0", "", "Ethernet 4")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : c.added) ASSERT_FALSE(table_.Add(entry));
    EXPECT_EQ(table_.Entries(), c.added);
    runner_->Clear();
    ASSERT_FALSE(table_.RemoveAll());
    // added[1] comes first because removal runs from the newest route to the oldest. Each delete
    // must carry the gateway and interface of its own entry.
    EXPECT_EQ(runner_->ArgumentLists("netsh"), (std::vector<Arguments>{NetshRouteArguments("delete", c.added[1]),
                                                                       NetshRouteArguments("delete", c.added[0])}));
    EXPECT_TRUE(table_.Entries().empty());
  }
  // With ip, the same pair is removed by exactly the argument lists it was added with.
  RoutingTable ip_table(NewIpRouteCommands());
  ASSERT_FALSE(ip_table.Add(Route("198.18.0.7", "255.255.255.255", "192.0.2.1", "eth0")));
  ASSERT_FALSE(ip_table.Add(Route("198.18.0.7", "255.255.255.255", "10.8.0.1", "tun0")));
  runner_->Clear();
  ASSERT_FALSE(ip_table.RemoveAll());
  EXPECT_EQ(runner_->ArgumentLists("ip"),
            (std::vector<Arguments>{{"route", "del", "198.18.0.7/32", "via", "10.8.0.1", "dev", "tun0"},
                                    {"route", "del", "198.18.0.7/32", "via", "192.0.2.1", "dev", "eth0"}}));
}

TEST_F(RoutingTableTest, RemoveForgetsOnlyTheRouteItDeleted) {
  const RouteEntry server = Route("198.18.0.7", "255.255.255.255", "192.0.2.1", "Ethernet");
  const RouteEntry pushed = Route("198.18.0.7", "255.255.255.255", "10.8.0.1", "Ethernet 3");
  ASSERT_FALSE(table_.Add(server));
  ASSERT_FALSE(table_.Add(pushed));
  ASSERT_FALSE(table_.Add(pushed));  // the same route twice is tracked once
  // One Remove is enough although pushed was added twice, and it must leave server alone, which
  // has the same destination and mask.
  ASSERT_FALSE(table_.Remove(pushed));
  EXPECT_EQ(table_.Entries(), std::vector<RouteEntry>{server});
}

TEST_F(RoutingTableTest, RemoveForgetsOnlyOnSuccess) {
  ASSERT_FALSE(table_.Add(Route("10.1.0.0", "255.255.0.0")));
  runner_->ExitWith(FakeCommandRunner::ArgsContain("delete"), 1);
  // EXPECT_TRUE on an Error expects a failure; the route is then still tracked, so the removal can
  // be tried again.
  EXPECT_TRUE(table_.Remove(Route("10.1.0.0", "255.255.0.0")));
  EXPECT_EQ(table_.Entries().size(), 1u);
}

// Checks that the table's mutex covers the command and the tracking together: if a RemoveAll could
// run between the two, or two removals could take the same entry, the counts at the end would
// differ.
TEST_F(RoutingTableTest, ConcurrentAddAndRemoveAllLoseNoRoute) {
  std::thread adder([&] {
    for (int i = 0; i < 50; ++i) (void)table_.Add(Route("10." + std::to_string(i) + ".0.0", "255.255.0.0"));
  });
  std::thread remover([&] {
    for (int i = 0; i < 50; ++i) (void)table_.RemoveAll();
  });
  adder.join();
  remover.join();
  // The remover may finish before the adder does; this call, after both joins, takes off whatever
  // is left.
  ASSERT_FALSE(table_.RemoveAll());
  std::size_t added = 0, deleted = 0;
  // The conditional yields the counter itself, not a copy, so the increment applies to whichever
  // was chosen. Fewer than 50 deletes would mean a lost route, more than 50 a route deleted twice.
  for (const auto& args : runner_->ArgumentLists("netsh")) (args[2] == "add" ? added : deleted)++;
  EXPECT_EQ(added, 50u);
  EXPECT_EQ(deleted, 50u);
}

TEST_F(RoutingTableTest, ProcessTableServesTheFreeFunctions) {
  // The process-wide table is not the fixture's table_, so it needs the netsh commands set
  // separately for the expected list to hold on every platform.
  ProcessTable().SetCommandsForTesting(NewNetshRouteCommands());
  ASSERT_FALSE(Add(Route("198.51.100.7", "255.255.255.255", "192.0.2.1", "Ethernet")));
  EXPECT_EQ(runner_->ArgumentLists("netsh").back(),
            (Arguments{"interface", "ipv4", "add", "route", "198.51.100.7/32", "Ethernet", "192.0.2.1", "store=active"}));
  ASSERT_FALSE(RemoveAll());
  EXPECT_TRUE(ProcessTable().Entries().empty());
  // The process-wide table outlives this test, so the commands put in above must not stay with it.
  ProcessTable().SetCommandsForTesting(nullptr);
}

class FakeRouteQuery final : public RouteQuery {
 public:
  RouteLookup lookup;
  Result<std::string> name = std::string("Ethernet");
  RouteLookup Lookup(const net::IPv4Address& destination) override {
    EXPECT_EQ(destination.String(), "8.8.8.8");
    return lookup;
  }
  Result<std::string> InterfaceName(std::int64_t index) override {
    EXPECT_EQ(index, lookup.InterfaceIndex);
    return name;
  }
};

class BestRouteTest : public ::testing::Test {
 protected:
  // query_ already exists here, since SetUp runs after the members are constructed. The previous
  // query is kept because the setting is process-wide and TearDown has to put it back.
  void SetUp() override { previous_ = SetRouteQueryForTesting(query_); }
  void TearDown() override { SetRouteQueryForTesting(previous_); }
  LogCapture log_;
  std::shared_ptr<FakeRouteQuery> query_ = std::make_shared<FakeRouteQuery>();
  std::shared_ptr<RouteQuery> previous_;
};

TEST_F(BestRouteTest, AnswersWithInterfaceAndGateway) {
  // The query was made, code 0 means success, the interface index is 7 and the next hop is
  // 192.0.2.1.
  query_->lookup = RouteLookup{false, 0, 7, net::IPv4Address{{192, 0, 2, 1}}};
  EXPECT_EQ(*DefaultGateway(), "192.0.2.1");
  EXPECT_EQ(*PrimaryInterface(), "Ethernet");
  auto route = GetBestRoute(*net::IPv4Address::Parse("8.8.8.8"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->InterfaceIndex, 7);
  // Takes effect at once because GetBestRoute asks the query anew on each call.
  query_->lookup.NextHop.reset();
  EXPECT_EQ(*DefaultGateway(), "");  // on-link: a route without gateway
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(BestRouteTest, FailuresAreLoggedAndReturned) {
  struct Case {
    std::string name;
    RouteLookup lookup;
    Result<std::string> interface_name;
    std::string error;
    std::vector<std::string> errors_logged;
  };
  // Code 1231 is logged with its number; a call that could not be made has no code to log, so only
  // the caller's line appears. In the last case the route is found but index 42 has no name, and
  // the lookup's own error comes back in place of "GetBestRoute failed".
  const Case cases[] = {
      {"non-zero code", {false, 1231, 0, {}}, std::string("x"), "GetBestRoute failed",
       {"GetBestRoute returned: 1231", "unable to determine default gateway"}},
      {"call failed", {true, 0, 0, {}}, std::string("x"), "GetBestRoute failed", {"unable to determine default gateway"}},
      {"no interface", {false, 0, 42, {}}, Error::New("no such network interface"), "no such network interface",
       {"unable to look up interface by index: 42", "unable to determine default gateway"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    query_->lookup = c.lookup;
    query_->name = c.interface_name;
    auto gateway = DefaultGateway();
    ASSERT_FALSE(gateway);
    EXPECT_EQ(gateway.error().Message(), c.error);
    // Comparing the total as well as each line catches an extra error line that the case does not
    // list.
    EXPECT_EQ(log_.CountLevel("error"), static_cast<int>(c.errors_logged.size()));
    for (const auto& line : c.errors_logged) EXPECT_EQ(log_.Count("error", line), 1) << line;
  }
  // The fake still holds the last case, so PrimaryInterface fails on the interface name and logs
  // its own line.
  EXPECT_FALSE(PrimaryInterface());
  EXPECT_EQ(log_.Count("error", "unable to determine primary interface"), 1);
}

}  // namespace
}  // namespace vexlo::routingtable
