#include "common/text/option_help.h"

#include <gtest/gtest.h>

namespace vexlo::text {
namespace {

TEST(OptionHelp, LaysOutTheColumns) {
  struct Case {
    const char* flags;
    const char* help;
    const char* fallback;
    const char* lines;
  };
  const Case cases[] = {
      {"--mtu N", "tunnel MTU (default {default})", "1400", "  --mtu N   tunnel MTU (default 1400)\n"},
      {"--dns", "first\nsecond", "", "  --dns     first\n            second\n"},
      // Flags that reach the column go on a line of their own; so do flags one short of it,
      // which would leave no blank before the help.
      {"--a-long-flag", "help", "", "  --a-long-flag\n            help\n"},
      {"--abcdefgh", "help", "", "  --abcdefgh\n            help\n"},
      {"--abcdefg", "help", "", "  --abcdefg help\n"},
      {"--help, --version", "", "", "  --help, --version\n"},
      {"--x", "{default} and {default}", "7", "  --x       7 and 7\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptionHelp(c.flags, c.help, c.fallback, 12), c.lines) << c.flags;
  }
}

}  // namespace
}  // namespace vexlo::text
