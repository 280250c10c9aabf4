// Tests of the netsh resolver backend through the fake command runner: the exact commands for
// each family and count of servers, the revert, a failing netsh, and a tunnel that does not
// take the default route.
#include "common/dns/netsh_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/os/fake_command_runner.h"
#include "tests/support/log_capture.h"

namespace vexlo::dns {
namespace {

using os::Arguments;
using os::FakeCommandRunner;

constexpr const char* kAdapter = "Vexlo TAP";

Settings FullTunnel(std::vector<std::string> servers) { return Settings{std::move(servers), {"corp.example"}, true}; }

const Arguments kIpv4Reset{"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP", "source=dhcp"};
const Arguments kIpv6Reset{"interface", "ipv6", "set", "dnsservers", "name=Vexlo TAP", "source=dhcp"};

TEST(NetshConfigurator, SetsTheServersOnTheAdapterAndGivesThemBack) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::vector<Arguments> applied;
    std::vector<Arguments> reverted;
  };
  const Case cases[] = {
      {"one IPv4 server",
       {"198.18.5.53"},
       {{"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP", "source=static", "address=198.18.5.53",
         "register=none", "validate=no"}},
       {kIpv4Reset}},
      {"two IPv4 servers",
       {"198.18.5.53", "198.18.6.53"},
       {{"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP", "source=static", "address=198.18.5.53",
         "register=none", "validate=no"},
        {"interface", "ipv4", "add", "dnsservers", "name=Vexlo TAP", "address=198.18.6.53", "index=2", "validate=no"}},
       {kIpv4Reset}},
      {"an IPv6 server",
       {"fd00::53"},
       {{"interface", "ipv6", "set", "dnsservers", "name=Vexlo TAP", "source=static", "address=fd00::53",
         "register=none", "validate=no"}},
       {kIpv6Reset}},
      {"both families, in the pushed order within each",
       {"fd00::53", "198.18.5.53", "fd00::54", "198.18.6.53", "198.18.7.53"},
       {{"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP", "source=static", "address=198.18.5.53",
         "register=none", "validate=no"},
        {"interface", "ipv4", "add", "dnsservers", "name=Vexlo TAP", "address=198.18.6.53", "index=2", "validate=no"},
        {"interface", "ipv4", "add", "dnsservers", "name=Vexlo TAP", "address=198.18.7.53", "index=3", "validate=no"},
        {"interface", "ipv6", "set", "dnsservers", "name=Vexlo TAP", "source=static", "address=fd00::53",
         "register=none", "validate=no"},
        {"interface", "ipv6", "add", "dnsservers", "name=Vexlo TAP", "address=fd00::54", "index=2", "validate=no"}},
       {kIpv4Reset, kIpv6Reset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo::testing::LogCapture log;
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    auto configurator = NewNetshConfigurator();

    EXPECT_FALSE(configurator->Apply(kAdapter, FullTunnel(c.servers)));
    EXPECT_EQ(runner->ArgumentLists("netsh"), c.applied);
    EXPECT_EQ(runner->ArgumentLists("ip"), std::vector<Arguments>{});
    EXPECT_EQ(log.Count("info", "DNS servers set on Vexlo TAP"), 1);
    runner->Clear();
    EXPECT_FALSE(configurator->Revert());
    EXPECT_EQ(runner->ArgumentLists("netsh"), c.reverted);
    runner->Clear();
    EXPECT_FALSE(configurator->Revert());  // nothing is set any more
    EXPECT_TRUE(runner->Commands().empty());
    EXPECT_EQ(log.CountLevel("error"), 0);
  }
}

// A second Apply (the next tunnel, after a reconnect) gives back what the first one set before
// it sets anything.
TEST(NetshConfigurator, ApplyingAgainGivesBackTheEarlierServersFirst) {
  auto runner = std::make_shared<FakeCommandRunner>();
  os::ScopedCommandRunner scoped(runner);
  auto configurator = NewNetshConfigurator();
  ASSERT_FALSE(configurator->Apply(kAdapter, FullTunnel({"198.18.5.53"})));
  runner->Clear();
  ASSERT_FALSE(configurator->Apply("Vexlo TAP 2", FullTunnel({"198.18.6.53"})));
  EXPECT_EQ(runner->ArgumentLists("netsh"),
            (std::vector<Arguments>{kIpv4Reset,
                                    {"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP 2", "source=static",
                                     "address=198.18.6.53", "register=none", "validate=no"}}));
  runner->Clear();
  EXPECT_FALSE(configurator->Revert());
  EXPECT_EQ(runner->ArgumentLists("netsh"),
            (std::vector<Arguments>{{"interface", "ipv4", "set", "dnsservers", "name=Vexlo TAP 2", "source=dhcp"}}));
}

// Only a tunnel that takes the default route has its other DNS held back; for any other, and
// without servers, the adapter is left alone.
TEST(NetshConfigurator, LeavesTheAdapterAloneWithoutTheDefaultRoute) {
  const Settings cases[] = {
      Settings{{"198.18.5.53"}, {"corp.example"}, false},
      Settings{{}, {"corp.example"}, true},
      Settings{},
  };
  for (const auto& settings : cases) {
    SCOPED_TRACE(settings.Servers.size());
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    auto configurator = NewNetshConfigurator();
    EXPECT_FALSE(configurator->Apply(kAdapter, settings));
    EXPECT_FALSE(configurator->Revert());
    EXPECT_TRUE(runner->Commands().empty());
  }
}

// A failing netsh fails Apply with its cause; what was set up to then is still given back.
TEST(NetshConfigurator, AFailingNetshIsReportedAndWhatWasSetIsGivenBack) {
  struct Case {
    const char* name;
    std::string failing;  // a word of the failing command
    std::string error;
    std::vector<Arguments> reverted;
  };
  const Case cases[] = {
      {"the first IPv4 server", "address=198.18.5.53", "exit status 1", {kIpv4Reset}},
      {"an added IPv4 server", "address=198.18.6.53", "exit status 1", {kIpv4Reset}},
      {"the IPv6 server", "address=fd00::53", "exit status 1", {kIpv4Reset, kIpv6Reset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo::testing::LogCapture log;
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    runner->ExitWith(FakeCommandRunner::ArgsContain(c.failing), 1, "The interface is unknown.");
    auto configurator = NewNetshConfigurator();

    Error e = configurator->Apply(kAdapter, FullTunnel({"198.18.5.53", "198.18.6.53", "fd00::53"}));
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_EQ(log.Count("error", "netsh output: The interface is unknown."), 1);
    // Nothing after the failing command is run.
    const Arguments last = runner->ArgumentLists("netsh").back();
    EXPECT_NE(std::find(last.begin(), last.end(), c.failing), last.end());
    runner->Clear();
    EXPECT_FALSE(configurator->Revert());
    EXPECT_EQ(runner->ArgumentLists("netsh"), c.reverted);
  }

  // A revert that fails still gives back the other family, and reports the first failure.
  auto runner = std::make_shared<FakeCommandRunner>();
  os::ScopedCommandRunner scoped(runner);
  auto configurator = NewNetshConfigurator();
  ASSERT_FALSE(configurator->Apply(kAdapter, FullTunnel({"198.18.5.53", "fd00::53"})));
  runner->Clear();
  runner->ExitWith(FakeCommandRunner::ArgsContain("ipv4"), 1);
  EXPECT_EQ(configurator->Revert().Message(), "exit status 1");
  EXPECT_EQ(runner->ArgumentLists("netsh"), (std::vector<Arguments>{kIpv4Reset, kIpv6Reset}));
  runner->Clear();
  EXPECT_FALSE(configurator->Revert());
  EXPECT_TRUE(runner->Commands().empty());
}

}  // namespace
}  // namespace vexlo::dns
