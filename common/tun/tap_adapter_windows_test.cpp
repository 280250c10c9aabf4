// Windows-only tests: the TAP adapter without a driver, and the process runner.
#include <gtest/gtest.h>

#include "common/tun/command_runner.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {
namespace {

TEST(TapWindowsAdapter, FailsWithTheDriverErrorWhenNoTapDriverIsInstalled) {
  auto adapter = OpenTapAdapter("10.8.0.2/24");
  ASSERT_FALSE(adapter);
  std::string message = adapter.error().Message();
  const std::string open_failed = "Failed to open the adapter registry, TAP driver may be not installed, ";
  const std::string not_found =
      "Failed to find the tap device in registry with specified ComponentId(tap0901), TAP driver may be not installed";
  EXPECT_TRUE(message.rfind(open_failed, 0) == 0 || message == not_found) << message;
}

TEST(TapWindowsAdapter, RejectsABadNetworkText) { EXPECT_FALSE(OpenTapAdapter("10.8.0.2/40")); }

TEST(ProcessCommandRunner, CollectsOutputAndExitStatusWithoutAShell) {
  auto runner = NewProcessCommandRunner();
  auto echoed = runner->Run("cmd", {"/c", "echo", "Ethernet 3"});
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->ExitCode, 0);
  EXPECT_NE(echoed->Output.find("Ethernet 3"), std::string::npos) << echoed->Output;
  auto failed = runner->Run("cmd", {"/c", "exit", "3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ExitCode, 3);
  EXPECT_FALSE(runner->Run("no-such-tool", {}));
}

}  // namespace
}  // namespace vexlo::tun
