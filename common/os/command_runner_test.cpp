// Tests of the command runner's log lines and error handling.
#include "common/os/command_runner.h"

#include <gtest/gtest.h>

#include "common/os/fake_command_runner.h"
#include "tests/support/log_capture.h"

namespace vexlo::os {
namespace {

using vexlo::testing::LogCapture;

TEST(RunCommand, LogsTheCommandAndItsOutput) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  // Declared after runner and log, so the previous runner is back in place before either is
  // destroyed. The test keeps its own pointer for adding rules and reading the record.
  ScopedCommandRunner scoped(runner);
  // The first matching rule wins, but each command below carries just one of these words, so the
  // order does not matter here.
  runner->ExitWith(FakeCommandRunner::ArgsContain("ok"), 0, "Ok.");
  runner->ExitWith(FakeCommandRunner::ArgsContain("fails"), 1, "Element not found.");
  runner->ExitWith(FakeCommandRunner::ArgsContain("quiet"), 3, "");
  runner->FailToStart(FakeCommandRunner::ArgsContain("missing"), Error::New("exec: \"netsh\": not found"));

  // A false Error is success.
  EXPECT_FALSE(RunNetsh({"interface", "ok"}));
  EXPECT_EQ(log.Count("info", "running: netsh [interface ok]"), 1);
  EXPECT_EQ(log.Count("info", "netsh: Ok."), 1);

  EXPECT_EQ(RunNetsh({"fails"}).Message(), "exit status 1");
  EXPECT_EQ(log.Count("error", "netsh error: exit status 1"), 1);
  EXPECT_EQ(log.Count("error", "netsh output: Element not found."), 1);

  EXPECT_EQ(RunCommand("ip", {"quiet"}).Message(), "exit status 3");
  EXPECT_EQ(log.Count("error", "ip error: exit status 3"), 1);
  // Empty output gives no output line at all, rather than one with nothing after the colon.
  EXPECT_EQ(log.Count("error", "ip output: "), 0);

  // The program never started, so there is no exit status, and the runner's own error comes
  // through unchanged.
  EXPECT_EQ(RunNetsh({"missing"}).Message(), "exec: \"netsh\": not found");
  EXPECT_EQ(log.Count("error", "netsh error: exec: \"netsh\": not found"), 1);

  EXPECT_EQ(runner->Commands().front(), (RecordedCommand{"netsh", {"interface", "ok"}}));
}

TEST(RunCommandWithInput, HandsTheInputOnAndLogsOnlyItsSize) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  ScopedCommandRunner scoped(runner);
  // Only the -d call matches; the -a call falls through to the default success.
  runner->ExitWith(FakeCommandRunner::ArgsContain("-d"), 1, "no such record");

  EXPECT_FALSE(RunCommandWithInput("resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\n"));
  // "nameserver" is 10 bytes, the space 1, the address 11 and the newline 1, which makes 23.
  EXPECT_EQ(log.Count("info", "running: resolvconf [-a tun0.vexlo] with 23 bytes of input"), 1);
  EXPECT_EQ(runner->Commands().back(), (RecordedCommand{"resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\n"}));
  // With empty input the call still goes through RunWithInput, and its failure is reported as
  // RunCommand reports one.
  EXPECT_EQ(RunCommandWithInput("resolvconf", {"-d", "tun0.vexlo"}, "").Message(), "exit status 1");
  EXPECT_EQ(log.Count("error", "resolvconf output: no such record"), 1);
}

// Queries are for their answer: a non-zero status is a result, and nothing is logged as an error.
TEST(QueryCommand, ReturnsTheStatusWithoutCallingItAFailure) {
  LogCapture log;
  auto runner = std::make_shared<FakeCommandRunner>();
  ScopedCommandRunner scoped(runner);
  runner->ExitWith(FakeCommandRunner::ArgsContain("is-active"), 3, "inactive");
  // Programs not named here, such as systemctl, remain installed.
  runner->SetMissing({"resolvectl"});

  auto result = QueryCommand("systemctl", {"is-active", "systemd-resolved.service"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ExitCode, 3);
  // The debug line is expected inside an outer pair of brackets, which the info lines of
  // RunCommand do not have.
  EXPECT_EQ(log.Count("debug", "[running: systemctl [is-active systemd-resolved.service]]"), 1);
  EXPECT_EQ(log.CountLevel("error"), 0);
  EXPECT_FALSE(CommandInstalled("resolvectl"));
  EXPECT_TRUE(CommandInstalled("systemctl"));
}

}  // namespace
}  // namespace vexlo::os
