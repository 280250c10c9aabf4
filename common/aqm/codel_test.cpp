// CoDel's decisions: nothing while the delay stays under target or rises above it for less
// than an interval; a first drop after an interval above; drops ever closer together while it
// stays above; none once it falls back; a quick return starts near the last rate.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/aqm/codel.h"

namespace vexlo::aqm {
namespace {

using std::chrono::milliseconds;

struct Step {
  int at_ms;       // time of the packet
  int sojourn_ms;  // its queue delay
  bool drop;       // the decision wanted
};

// Feeds the steps to a fresh CoDel (target 5 ms, interval 100 ms) and reports the first
// decision that differs.
void Expect(const char* name, const std::vector<Step>& steps) {
  Codel codel;
  const Clock::time_point start{std::chrono::hours(1)};
  for (const Step& s : steps) {
    EXPECT_EQ(codel.Drop(milliseconds(s.sojourn_ms), start + milliseconds(s.at_ms)), s.drop)
        << name << ": at " << s.at_ms << " ms with " << s.sojourn_ms << " ms";
  }
}

TEST(Codel, DropDecisionsFollowTheQueueDelayOverTime) {
  Expect("under target: never", {{0, 4, false}, {100, 4, false}, {200, 4, false}, {5000, 0, false}});
  Expect("above for less than an interval, then under: nothing",
         {{0, 20, false}, {50, 20, false}, {99, 20, false}, {100, 1, false}, {150, 20, false}, {249, 20, false}});
  // Above from 0 ms: the first drop at 100 ms, the next 100 ms later, then 100/sqrt(2) =
  // 70.7 ms later, then 100/sqrt(3) = 57.7 ms later.
  Expect("staying above: drops ever closer",
         {{0, 20, false},
          {100, 20, true},
          {150, 20, false},
          {199, 20, false},
          {200, 20, true},
          {270, 20, false},
          {271, 20, true},
          {328, 20, false},
          {329, 20, true}});
  Expect("falling back under target ends the dropping state at once",
         {{0, 20, false}, {100, 20, true}, {150, 3, false}, {200, 20, false}, {299, 20, false}, {300, 20, true}});
  Expect("exactly at target counts as above", {{0, 5, false}, {100, 5, true}});
}

TEST(Codel, AQuickReturnResumesNearTheRateReached) {
  Codel codel;
  const Clock::time_point start{std::chrono::hours(1)};
  Clock::time_point t = start;
  // Dropping for a while: the count climbs.
  for (int i = 0; i < 2000; ++i, t += milliseconds(1)) (void)codel.Drop(milliseconds(20), t);
  ASSERT_TRUE(codel.Dropping());
  const std::uint32_t reached = codel.Count();
  ASSERT_GT(reached, 10u);
  (void)codel.Drop(milliseconds(1), t);  // the queue drains
  EXPECT_FALSE(codel.Dropping());
  // Back above soon after: one interval, then the first drop resumes the count the last
  // state had added rather than starting from one.
  t += milliseconds(10);
  EXPECT_FALSE(codel.Drop(milliseconds(20), t));
  t += milliseconds(100);
  EXPECT_TRUE(codel.Drop(milliseconds(20), t));
  EXPECT_EQ(codel.Count(), reached - 1);

  // Back above only long after: from one again.
  Codel later;
  t = start;
  for (int i = 0; i < 2000; ++i, t += milliseconds(1)) (void)later.Drop(milliseconds(20), t);
  (void)later.Drop(milliseconds(1), t);
  t += std::chrono::seconds(5);
  EXPECT_FALSE(later.Drop(milliseconds(20), t));
  t += milliseconds(100);
  EXPECT_TRUE(later.Drop(milliseconds(20), t));
  EXPECT_EQ(later.Count(), 1u);
}

}  // namespace
}  // namespace vexlo::aqm
