// The order of program versions.
#include <gtest/gtest.h>

#include "client/tray/winsparkle/version.h"

namespace vexlo::updater {
namespace {

TEST(Version, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* older;
    const char* newer;
  } const cases[] = {
      {"1.0.1", "1.0.2"},       {"1.0.9", "1.0.10"},     {"1.9", "1.10"},          {"1.0.1.0", "1.0.2"},
      {"1.0.1", "1.0.1.1"},     {"1.0b1", "1.0"},        {"1.0.1-rc2", "1.0.1"},   {"1.0a2", "1.0b1"},
      {"1.0b2", "1.0rc1"},      {"1.0b9", "1.0b10"},     {"1.0beta", "1.0.1"},     {"2.0", "10.0"},
      {"1.0.1", "99999999999999999999999.0"},            {"1.0-rc1", "1.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(CompareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
    // The swapped call catches an order that holds in one direction only.
    EXPECT_GT(CompareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
  }
}

// "1.02" equals "1.2" because leading zeros are cut from a digit run before it is compared.
TEST(Version, TrailingZerosLeadingZerosAndSeparatorsDoNotMatter) {
  const char* same[][2] = {{"1.0.1", "1.0.1.0"}, {"1.0", "1.0.0.0"}, {"1.02", "1.2"},
                           {"1.0-b1", "1.0b1"},  {"1_0+1", "1.0.1"}, {"1.0.1", "1.0.1"}};
  for (auto& pair : same) EXPECT_EQ(CompareVersions(pair[0], pair[1]), 0) << pair[0] << " = " << pair[1];
}

TEST(Version, AcceptsOnlyVersionLikeText) {
  for (const char* good : {"1", "1.0.2", "1.0.2-rc1", "2.0b3", "1_0+4"}) EXPECT_TRUE(IsVersion(good)) << good;
  for (const char* bad : {"", "beta", "1.0 ", "1.0/2", "1.0<b>", "1;2"}) EXPECT_FALSE(IsVersion(bad)) << bad;
  // One character past the limit of 64; the digits alone would be accepted.
  EXPECT_FALSE(IsVersion(std::string(65, '1')));
}

}  // namespace
}  // namespace vexlo::updater
