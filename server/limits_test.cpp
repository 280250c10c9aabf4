/*
 * Pins down how client addresses collapse into source keys and how the per-key windows open, fill
 * and pass. The limiter takes the time as an argument, so the tests move through a minute by
 * adding seconds to one starting point and never sleep. Refused events are followed to the place
 * where they surface: the next Allow of the same key, or a Sweep.
 */
#include "server/limits.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

using std::chrono::seconds;

TEST(SourceKey, OneKeyPerHostOrIPv6Network) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"198.18.0.2:40000", "198.18.0.2"},
      {"198.18.0.2:1", "198.18.0.2"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:80", "2001:db8:1:2::/64"},
      {"[::ffff:198.18.0.7]:443", "198.18.0.7"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceKey(c.remote), c.key) << c.remote;
}

TEST(WindowLimiter, EachKeyHasItsBudgetPerWindow) {
  WindowLimiter limiter(2, 100);
  const auto t0 = WindowLimiter::Clock::now();
  EXPECT_TRUE(limiter.Allow("a", t0).allowed);
  EXPECT_TRUE(limiter.Allow("a", t0 + seconds(1)).allowed);
  EXPECT_FALSE(limiter.Allow("a", t0 + seconds(2)).allowed);
  // Still inside the window at 59 seconds; this is the second refusal that the count of 2 below
  // expects.
  EXPECT_FALSE(limiter.Allow("a", t0 + seconds(59)).allowed);
  EXPECT_TRUE(limiter.Allow("b", t0 + seconds(59)).allowed) << "keys do not share a budget";

  // The window that the first event opened has passed: a fresh budget, and the count of what
  // was refused in the old one, once.
  auto next = limiter.Allow("a", t0 + seconds(60));
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.left_out, 2u);
  EXPECT_EQ(limiter.Allow("a", t0 + seconds(61)).left_out, 0u);
}

TEST(WindowLimiter, SweepReportsAndForgetsSpentWindows) {
  WindowLimiter limiter(1, 100);
  const auto t0 = WindowLimiter::Clock::now();
  (void)limiter.Allow("quiet", t0);
  (void)limiter.Allow("noisy", t0);
  (void)limiter.Allow("noisy", t0);
  (void)limiter.Allow("noisy", t0);
  (void)limiter.Allow("late", t0 + seconds(30));
  // At 59 seconds no window is old enough, so the two refusals of "noisy" stay in the table
  // unreported.
  EXPECT_TRUE(limiter.Sweep(t0 + seconds(59)).empty());
  auto reports = limiter.Sweep(t0 + seconds(60));
  // "quiet" expires together with "noisy" but had nothing refused, so it is dropped without a
  // report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].key, "noisy");
  EXPECT_EQ(reports[0].count, 2u);
  EXPECT_EQ(limiter.Keys(), 1u) << "only the window that has not passed stays";
}

TEST(WindowLimiter, AFullTableRefusesNewKeysUntilWindowsPass) {
  WindowLimiter limiter(5, 2);
  const auto t0 = WindowLimiter::Clock::now();
  EXPECT_TRUE(limiter.Allow("a", t0).allowed);
  (void)limiter.Allow("a", t0);
  (void)limiter.Allow("a", t0);
  (void)limiter.Allow("a", t0);
  (void)limiter.Allow("a", t0);
  (void)limiter.Allow("a", t0);  // refused: a's budget is spent
  EXPECT_TRUE(limiter.Allow("b", t0 + seconds(10)).allowed);
  EXPECT_FALSE(limiter.Allow("c", t0 + seconds(20)).allowed);
  // Neither window has passed at 20 seconds, so "c" and "d" get no entry and share the overflow
  // count.
  EXPECT_FALSE(limiter.Allow("d", t0 + seconds(20)).allowed);
  EXPECT_EQ(limiter.Keys(), 2u);
  // a's window passes: its place goes to a new key, and its report is kept for the sweep.
  EXPECT_TRUE(limiter.Allow("c", t0 + seconds(61)).allowed);
  auto reports = limiter.Sweep(t0 + seconds(62));
  ASSERT_EQ(reports.size(), 2u);
  // This report was stored when "c" took the place of "a", so it comes before the overflow entry
  // that Sweep appends. "b" is 52 seconds old and stays.
  EXPECT_EQ(reports[0].key, "a");
  EXPECT_EQ(reports[0].count, 1u);
  EXPECT_EQ(reports[1].key, WindowLimiter::kOverflowKey);
  EXPECT_EQ(reports[1].count, 2u);
}

}  // namespace
}  // namespace vexlo::server
