// Tests of the command runner's log lines and error handling, the Windows command-line quoting,
// the address helpers and the argument lists of the interface commands.
#include "common/tun/command_runner.h"

#include <gtest/gtest.h>

#include "common/tun/fake_command_runner.h"
#include "common/tun/interface_commands.h"
#include "tests/support/log_capture.h"

namespace vexlo::tun {
namespace {

using vexlo::testing::LogCapture;

// Runs the command helpers against a scripted FakeCommandRunner, so no real tool starts, and
// checks the text helpers against tables of input and expected text. A runner test installs the
// fake through ScopedCommandRunner, adds its rules, calls the helper, then looks at both the
// captured log and the commands the fake recorded. A rule has to be added before the call it
// answers. The later tests share no state; they cover Windows quoting, IPv4 and CIDR text, and the
// argument lists for netsh and ip.
TEST(RunCommand, LogsTheCommandAndItsOutput) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  ScopedCommandRunner scoped(runner);
  runner->ExitWith(FakeCommandRunner::ArgsContain("ok"), 0, "Ok.");
  runner->ExitWith(FakeCommandRunner::ArgsContain("fails"), 1, "Element not found.");
  runner->ExitWith(FakeCommandRunner::ArgsContain("quiet"), 3, "");
  runner->FailToStart(FakeCommandRunner::ArgsContain("missing"), Error::New("exec: \"netsh\": not found"));

  // An Error tests false when it holds no error, so this expects success.
  EXPECT_FALSE(RunNetsh({"interface", "ok"}));
  EXPECT_EQ(log.Count("info", "running: netsh [interface ok]"), 1);
  EXPECT_EQ(log.Count("info", "netsh: Ok."), 1);

  // The returned message has only the status; what the tool printed goes to the log on a line of
  // its own.
  EXPECT_EQ(RunNetsh({"fails"}).Message(), "exit status 1");
  EXPECT_EQ(log.Count("error", "netsh error: exit status 1"), 1);
  EXPECT_EQ(log.Count("error", "netsh output: Element not found."), 1);

  EXPECT_EQ(RunCommand("ip", {"quiet"}).Message(), "exit status 3");
  EXPECT_EQ(log.Count("error", "ip error: exit status 3"), 1);
  // A command that failed without printing must not leave an empty output line in the log.
  EXPECT_EQ(log.Count("error", "ip output: "), 0);

  // When the program cannot start there is no exit status, so the runner's own error comes back
  // unchanged.
  EXPECT_EQ(RunNetsh({"missing"}).Message(), "exec: \"netsh\": not found");
  EXPECT_EQ(log.Count("error", "netsh error: exec: \"netsh\": not found"), 1);

  // RunNetsh puts in the program name itself: the record says netsh although the call passed only
  // arguments.
  EXPECT_EQ(runner->Commands().front(), (RecordedCommand{"netsh", {"interface", "ok"}}));
}

TEST(RunCommandWithInput, HandsTheInputOnAndLogsOnlyItsSize) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  ScopedCommandRunner scoped(runner);
  runner->ExitWith(FakeCommandRunner::ArgsContain("-d"), 1, "no such record");

  EXPECT_FALSE(RunCommandWithInput("resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\n"));
  // The 23 bytes are 10 for the keyword, 1 for the space, 11 for the address and 1 for the
  // newline. The log gets the size in place of the text.
  EXPECT_EQ(log.Count("info", "running: resolvconf [-a tun0.vexlo] with 23 bytes of input"), 1);
  // The comparison takes in the Input field, so it also proves that the text reached the runner
  // unchanged.
  EXPECT_EQ(runner->Commands().back(), (RecordedCommand{"resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\n"}));
  EXPECT_EQ(RunCommandWithInput("resolvconf", {"-d", "tun0.vexlo"}, "").Message(), "exit status 1");
  EXPECT_EQ(log.Count("error", "resolvconf output: no such record"), 1);
}

// Queries are for their answer: a non-zero status is a result, and nothing is logged as an error.
TEST(QueryCommand, ReturnsTheStatusWithoutCallingItAFailure) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  ScopedCommandRunner scoped(runner);
  runner->ExitWith(FakeCommandRunner::ArgsContain("is-active"), 3, "inactive");
  // This makes Installed answer false for resolvectl; it does not touch the rule for systemctl.
  runner->SetMissing({"resolvectl"});

  auto result = QueryCommand("systemctl", {"is-active", "systemd-resolved.service"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ExitCode, 3);
  EXPECT_EQ(log.Count("debug", "[running: systemctl [is-active systemd-resolved.service]]"), 1);
  EXPECT_EQ(log.CountLevel("error"), 0);
  EXPECT_FALSE(CommandInstalled("resolvectl"));
  EXPECT_TRUE(CommandInstalled("systemctl"));
}

TEST(QuoteWindowsArgument, RoundTripsThroughTheRuntimeRules) {
  struct Case {
    std::wstring_view in, out;
  };
  const Case cases[] = {
      {L"interface", L"interface"},
      {L"Ethernet 3", L"\"Ethernet 3\""},
      {L"", L"\"\""},
      {L"interface=Ethernet 3", L"\"interface=Ethernet 3\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(QuoteWindowsArgument(c.in) == c.out) << std::string(c.in.begin(), c.in.end());
  }
  EXPECT_TRUE(BuildWindowsCommandLine(L"C:\\Windows\\system32\\netsh.exe", {L"interface", L"Ethernet 3"}) ==
              L"C:\\Windows\\system32\\netsh.exe interface \"Ethernet 3\"");
}

TEST(IPv4Address, ParsesOnlyDottedDecimal) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The last row matters for commands: text after a good address is refused, so an address cannot
  // bring extra words along.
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
    // Only the hex form contains an f, so the rows with a prefix length are the ones parsed back.
    if (c.cidr.find('f') == std::string_view::npos) {
      auto parsed = ParseCidr(c.cidr);
      ASSERT_TRUE(parsed) << c.cidr;
      EXPECT_EQ(parsed->mask.String(), c.mask);
    }
  }
  // An IPv4 prefix ends at 32, and the text needs a prefix: a bare address is not taken as /32.
  EXPECT_FALSE(ParseCidr("10.8.0.2/33"));
  EXPECT_FALSE(ParseCidr("10.8.0.2"));
}

TEST(InterfaceCommands, BuildTheExactArgumentLists) {
  IPv4Address gateway = *IPv4Address::Parse("10.8.0.1");
  IPv4Address local = *IPv4Address::Parse("10.8.0.2");
  IPv4Address mask = *IPv4Address::Parse("255.255.255.0");
  // The call takes the gateway before the local address, while netsh gets local, mask, gateway.
  // Swapping two of them would still compile.
  EXPECT_EQ(NetshSetAddressArguments("Ethernet 3", gateway, local, mask),
            (Arguments{"interface", "ip", "set", "address", "Ethernet 3", "static", "10.8.0.2", "255.255.255.0",
                       "10.8.0.1"}));
  EXPECT_EQ(NetshDeleteDefaultRouteArguments("Ethernet 3"),
            (Arguments{"interface", "ipv4", "delete", "route", "0.0.0.0/0", "interface=Ethernet 3"}));
  // Two separate ip commands, in the order they are to run: the address first, then the link goes
  // up.
  EXPECT_EQ(IpSetAddressArguments("tun0", local, mask),
            (std::vector<Arguments>{{"addr", "add", "10.8.0.2/24", "dev", "tun0"}, {"link", "set", "dev", "tun0", "up"}}));
  EXPECT_EQ(IpSetMTUArguments("tun0", 1400), (Arguments{"link", "set", "dev", "tun0", "mtu", "1400"}));
}

}  // namespace
}  // namespace vexlo::tun
