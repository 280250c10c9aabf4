/*
 * Checks the chore schedule and the session deadlines against time points the tests make up, so
 * nothing here sleeps or reads a clock. Each Due call moves the schedule on, so the calls on one
 * object depend on their order. The deadline functions keep no state and are checked case by case.
 */
#include "server/housekeeping.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(Housekeeping, ChoresComeDueOnTheirIntervals) {
  const Clock::time_point t0{};
  struct Case {
    int at;  // seconds after t0
    bool counters;
    bool revocation;
  };
  // The rows run in order on one schedule. The second look at 1 s finds nothing, as the first
  // moved the chore to 2 s.
  const Case with_crl[] = {
      {0, false, false}, {1, false, true},  {1, false, false},  {2, false, true},  {59, false, true},
      {60, true, true},  {61, false, true}, {119, false, true}, {120, true, true},
  };
  Housekeeping schedule(true, t0);
  EXPECT_EQ(schedule.NextWake(), t0 + seconds(1));
  for (const Case& c : with_crl) {
    auto chores = schedule.Due(t0 + seconds(c.at));
    EXPECT_EQ(chores.counters, c.counters) << c.at;
    EXPECT_EQ(chores.revocation, c.revocation) << c.at;
  }
  // A late wake does not make up for the chores it missed: each is due once, then an interval on.
  Housekeeping without(false, t0);
  EXPECT_EQ(without.NextWake(), t0 + seconds(60));
  auto late = without.Due(t0 + seconds(200));
  EXPECT_TRUE(late.counters);
  EXPECT_FALSE(late.revocation);
  EXPECT_EQ(without.NextWake(), t0 + seconds(260));
  // Still quiet at 201 s, because the late call moved the chore to 260 s.
  EXPECT_FALSE(without.Due(t0 + seconds(201)).counters);
}

TEST(Housekeeping, TheDeadlinesOfAnAnsweredSession) {
  struct Limit {
    int close_after, session_timeout, limit;
  };
  const Limit limits[] = {{0, 0, 0}, {30, 0, 30}, {0, 600, 600}, {30, 600, 30}, {900, 600, 600}};
  for (const Limit& l : limits) {
    EXPECT_EQ(TunnelTimeLimit(seconds(l.close_after), seconds(l.session_timeout)), seconds(l.limit))
        << l.close_after << " " << l.session_timeout;
  }
  const Clock::time_point now{seconds(1000)};
  // The 30 s limit must not replace the grace period of a refused session.
  EXPECT_EQ(AnsweredDeadline(false, seconds(30), now), now + kRefusedGrace);
  EXPECT_EQ(AnsweredDeadline(true, seconds(30), now), now + seconds(30));
  EXPECT_EQ(AnsweredDeadline(true, seconds(0), now), std::nullopt);
}

}  // namespace
}  // namespace vexlo::server
