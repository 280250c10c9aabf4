/*
 * Checks the server's rate limits by handing a Budgets object explicit steady-clock instants, so a
 * minute passes without waiting. Each test builds its own object, so no window carries over
 * between tests, but within a test the calls share state and their order decides the expected
 * values. Covered are login windows per user and per source, the pace of refusal lines, and the
 * line budget per source with its count of lines left out.
 */
#include "server/budgets.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(Budgets, LoginWindowsPerSourceAndPerKnownUser) {
  const Clock::time_point t0{seconds(100)};
  struct Step {
    const char* source;
    const char* user;
    bool known;
    std::optional<Refusal> refusal;
  };
  // Two logins a minute per user, three per source; the source's window is taken first.
  const Step steps[] = {
      {"198.18.0.2", "alice", true, std::nullopt},
      {"198.18.0.3", "alice", true, std::nullopt},
      {"198.18.0.4", "alice", true, Refusal::kLoginsPerUser},
      {"198.18.0.2", "bob", true, std::nullopt},
      {"198.18.0.2", "carol", true, std::nullopt},
      {"198.18.0.2", "dave", true, Refusal::kLoginsPerSource},
      // Names the back end cannot hold have no window of their own.
      {"198.18.0.5", "nobody", false, std::nullopt},
      {"198.18.0.6", "nobody", false, std::nullopt},
      {"198.18.0.7", "nobody", false, std::nullopt},
  };
  Budgets budgets(2, 3, 30);
  for (const Step& s : steps) {
    EXPECT_EQ(budgets.Login(s.source, s.user, s.known, t0), s.refusal) << s.source << " " << s.user;
  }
  // A minute on, every window is fresh.
  EXPECT_EQ(budgets.Login("198.18.0.2", "alice", true, t0 + seconds(60)), std::nullopt);
}

TEST(Budgets, RefusalLinesAtMostOneASecondWithTheCountLeftOut) {
  Budgets budgets(10, 10, 30);
  const Clock::time_point t0{seconds(100)};
  EXPECT_EQ(budgets.RefusalLine(t0), 0u);
  EXPECT_EQ(budgets.RefusalLine(t0 + milliseconds(10)), std::nullopt);
  EXPECT_EQ(budgets.RefusalLine(t0 + milliseconds(999)), std::nullopt);
  // The calls at 10 ms and 999 ms were turned down, so the line written a full second after the
  // first carries a count of 2, and counting restarts from zero.
  EXPECT_EQ(budgets.RefusalLine(t0 + seconds(1)), 2u);
  EXPECT_EQ(budgets.RefusalLine(t0 + seconds(3)), 0u);
}

TEST(Budgets, LinesPerSourceAndTheirLeftOutReport) {
  Budgets budgets(10, 10, 2);
  const Clock::time_point t0{seconds(100)};
  EXPECT_TRUE(budgets.Line("a", t0).allowed);
  EXPECT_TRUE(budgets.Line("a", t0).allowed);
  EXPECT_FALSE(budgets.Line("a", t0).allowed);
  EXPECT_FALSE(budgets.Line("a", t0).allowed);
  EXPECT_TRUE(budgets.Line("b", t0).allowed);
  auto next = budgets.Line("a", t0 + seconds(60));
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.left_out, 2u);
  EXPECT_FALSE(budgets.Line("b", t0 + seconds(61)).left_out);
  EXPECT_TRUE(budgets.Line("a", t0 + seconds(61)).allowed);
  EXPECT_FALSE(budgets.Line("a", t0 + seconds(62)).allowed);
  // The window that a opened at 60 s took lines at 60 and 61 s and refused the one at 62 s. By 121
  // s it is over and Sweep reports that one line; b had none refused and is absent.
  auto swept = budgets.Sweep(t0 + seconds(121));
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].key, "a");
  EXPECT_EQ(swept[0].count, 1u);
}

}  // namespace
}  // namespace vexlo::server
