// The date rules both text readers share, at their edges.
#include "common/plist/text_scalars.h"

#include <gtest/gtest.h>

#include <optional>

namespace vexlo::plist::internal {
namespace {

// Checks the date conversion and the fixed-width digit parser against hand-picked limits. The date
// cases run through one loop over a table that holds fields and expected seconds, or no value for
// a refusal.
TEST(TextScalars, DatesFollowTheGregorianCalendarAndTheZoneOffset) {
  struct Case {
    const char* name;
    CivilTime time;
    std::optional<double> seconds;  // nullopt: refused
  };
  // Unnamed trailing fields keep the CivilTime defaults. From 2000-02-29 to the epoch are 307
  // days, hence -307 * 86400 = -26524800.
  const Case cases[] = {
      {"the epoch", {2001, 1, 1}, 0},
      {"leap day of a year divisible by 400", {2000, 2, 29}, -26524800},
      {"no leap day in a century year", {1900, 2, 29}, std::nullopt},
      {"last second of a day", {2001, 1, 1, 23, 59, 59}, 86399},
      {"east of UTC is earlier", {2001, 1, 1, 1, 0, 0, 1, 1, 0}, 0},
      {"west of UTC is later", {2000, 12, 31, 23, 0, 0, -1, 1, 0}, 0},
      {"largest zone", {2001, 1, 1, 0, 0, 0, 1, 23, 59}, -86340},
      {"month 13", {2001, 13, 1}, std::nullopt},
      {"day 0", {2001, 1, 0}, std::nullopt},
      {"hour 24", {2001, 1, 1, 24}, std::nullopt},
      {"second 60", {2001, 1, 1, 0, 0, 60}, std::nullopt},
      {"zone minute 60", {2001, 1, 1, 0, 0, 0, 1, 0, 60}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Date date;
    // ASSERT ends the test here on a mismatch, so date is not compared after an unexpected
    // refusal.
    ASSERT_EQ(ToDate(c.time, &date), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ(date.seconds_since_2001, *c.seconds);
    }
  }
}

// Neighbouring characters are ignored, but a short text, a letter or a sign inside the window is
// refused.
TEST(TextScalars, DigitsAreAFixedCountOfDecimalDigits) {
  int value = -1;
  EXPECT_TRUE(ParseDigits("x2001y", 1, 4, &value));
  EXPECT_EQ(value, 2001);
  EXPECT_FALSE(ParseDigits("200", 0, 4, &value));
  EXPECT_FALSE(ParseDigits("2a01", 0, 4, &value));
  EXPECT_FALSE(ParseDigits("+201", 0, 4, &value));
}

}  // namespace
}  // namespace vexlo::plist::internal
