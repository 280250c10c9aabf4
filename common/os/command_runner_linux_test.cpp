// Tests of the Linux process runner with real programs from the system's folders: standard
// input, exit status and the lookup of programs.
#include <gtest/gtest.h>

#include "common/os/command_runner.h"

namespace vexlo::os {
namespace {

TEST(ProcessCommandRunner, FeedsStandardInputAndCollectsTheOutput) {
  auto runner = NewProcessCommandRunner();
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"lines", "nameserver 198.18.1.53\nsearch corp.example\n"},
      {"empty", ""},
      {"the whole limit", std::string(kMaxCommandInput, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runner->RunWithInput("cat", {}, c.input);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->ExitCode, 0);
    EXPECT_EQ(result->Output, c.input);
  }
  // A program that never reads its input does not hold the runner.
  auto ignored = runner->RunWithInput("true", {}, "unread\n");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->ExitCode, 0);

  auto too_large = runner->RunWithInput("cat", {}, std::string(kMaxCommandInput + 1, 'x'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(), "command input too large");
}

TEST(ProcessCommandRunner, FindsProgramsOnlyInSystemFolders) {
  auto runner = NewProcessCommandRunner();
  EXPECT_TRUE(runner->Installed("cat"));
  EXPECT_FALSE(runner->Installed("vexlo-no-such-tool"));
  auto missing = runner->Run("vexlo-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"vexlo-no-such-tool\": executable file not found");

  auto failed = runner->Run("false", {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ExitCode, 1);
}

}  // namespace
}  // namespace vexlo::os
