// The path's rate per phase and the cap it asks for: none before a long path has lost a
// segment with its rate no longer growing, or ever on a short one; then the rate times a gain cycling 5/4, 3/4, 1, 1, 1, 1; a phase in
// which the tunnel had little to send never lowers the rate, a busy one does once the higher
// phases have left the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/aqm/path_rate.h"

namespace vexlo::aqm {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kMss = 1000;

// Drives a PathRate through phases of one path: each phase is two looks, at its start and at
// its end (two round trips later), with the segments delivered in it.
class Path {
 public:
  explicit Path(milliseconds rtt) : rtt_(rtt) { Look(0); }
  // One phase in which the peer received segments; busy: the socket had unsent data.
  void Phase(std::uint32_t segments, bool busy = true, std::uint32_t retransmitted = 0) {
    retransmitted_ += retransmitted;
    now_ += 2 * rtt_;
    delivered_ += segments;
    Look(busy ? 1 : 0);
  }
  const PathRate& rate() const { return rate_; }

 private:
  void Look(std::uint64_t unsent) {
    SocketFigures f;
    f.unsent_bytes = unsent;
    f.rtt = rtt_;
    f.min_rtt = rtt_;
    f.delivered = delivered_;
    f.retransmitted = retransmitted_;
    f.mss = kMss;
    rate_.Update(f, now_);
  }
  const std::chrono::microseconds rtt_;
  Clock::time_point now_{std::chrono::hours(1)};
  std::uint32_t delivered_ = 4'000'000'000u;  // near the counter's wrap
  std::uint32_t retransmitted_ = 0;
  PathRate rate_;
};

TEST(PathRate, NoCapUntilALongPathLosesThenTheGainsCycle) {
  Path path(milliseconds(20));
  // 4,000 segments of 1,000 bytes in 40 ms: 100,000,000 bytes per second.
  for (int i = 0; i < 5; ++i) path.Phase(4000);
  EXPECT_EQ(path.rate().Rate(), 100'000'000u);
  EXPECT_EQ(path.rate().Cap(), 0u) << "no loss yet";
  EXPECT_FALSE(path.rate().Cruising());

  path.Phase(4000, true, 3);  // the first loss, with the rate no longer growing
  EXPECT_TRUE(path.rate().Cruising());
  const std::vector<std::uint64_t> want = {125'000'000, 75'000'000, 100'000'000, 100'000'000,
                                           100'000'000, 100'000'000, 125'000'000, 75'000'000};
  std::vector<std::uint64_t> got = {path.rate().Cap()};
  for (std::size_t i = 1; i < want.size(); ++i) {
    path.Phase(4000);
    got.push_back(path.rate().Cap());
  }
  EXPECT_EQ(got, want);
}

TEST(PathRate, ALossWhileTheRateStillGrowsLeavesTheStartUpAlone) {
  Path path(milliseconds(20));
  // Losses in every phase while the rate doubles: no cap.
  std::uint32_t segments = 100;
  for (int i = 0; i < 6; ++i, segments *= 2) {
    path.Phase(segments, true, 2);
    EXPECT_FALSE(path.rate().Cruising()) << "phase " << i;
    EXPECT_EQ(path.rate().Cap(), 0u) << "phase " << i;
  }
  // Three phases without a quarter's growth: the pipe is full, the cap comes.
  segments /= 2;  // the rate of the last phase
  for (int i = 0; i < 2; ++i) path.Phase(segments, true, 2);
  EXPECT_FALSE(path.rate().Cruising());
  path.Phase(segments, true, 2);
  EXPECT_TRUE(path.rate().Cruising());
  EXPECT_GT(path.rate().Cap(), 0u);
}

TEST(PathRate, AShortPathIsNeverCapped) {
  Path path(milliseconds(1));
  for (int i = 0; i < 20; ++i) path.Phase(100, true, 5);
  EXPECT_GT(path.rate().Rate(), 0u);
  EXPECT_EQ(path.rate().Cap(), 0u);
}

TEST(PathRate, OnlyBusyPhasesLowerTheRate) {
  struct Case {
    const char* name;
    bool busy;
    std::uint64_t want;  // the rate after the window has seen only the slow phases
  };
  const Case cases[] = {
      {"the tunnel had little to send: the path's rate stays", false, 100'000'000},
      {"the socket had data waiting: the path delivers less now", true, 25'000'000},
  };
  for (const Case& c : cases) {
    Path path(milliseconds(20));
    path.Phase(4000);
    for (std::size_t i = 0; i < PathRate::kWindow - 1; ++i) {
      path.Phase(1000, c.busy);
      EXPECT_EQ(path.rate().Rate(), 100'000'000u) << c.name << ": the fast phase is still in the window";
    }
    path.Phase(1000, c.busy);
    EXPECT_EQ(path.rate().Rate(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vexlo::aqm
