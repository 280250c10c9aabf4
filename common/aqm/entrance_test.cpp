// The entrance's queue delay from the sender's figures, and what it does to a batch: bulk
// packets dropped, or marked when ECN-capable, once the delay has stayed above target for an
// interval, and all of them while the socket's unsent data stays over its limit; small packets
// and the order of the rest kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/aqm/entrance.h"

namespace vexlo::aqm {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kStart{std::chrono::hours(1)};
constexpr std::uint64_t kMbit = 1'000'000 / 8;  // bytes per second

SocketFigures Figures(std::uint64_t unsent, microseconds rtt, microseconds min_rtt) {
  SocketFigures f;
  f.unsent_bytes = unsent;
  f.rtt = rtt;
  f.min_rtt = min_rtt;
  f.mss = 1400;
  return f;
}

TEST(QueueDelay, TheUnsentDataAtThePathsRateAndThePathsRoundTripAboveItsLowest) {
  struct Case {
    const char* name;
    SocketFigures figures;
    std::uint64_t rate;
    double want_ms;
  };
  const Case cases[] = {
      {"nothing waiting, the round trip at its lowest", Figures(0, milliseconds(40), milliseconds(40)), 100 * kMbit, 0},
      {"125,000 bytes unsent at 100 Mbit/s: 10 ms", Figures(125'000, milliseconds(40), milliseconds(40)), 100 * kMbit, 10},
      {"the path's queue: 7 ms above its lowest", Figures(0, milliseconds(47), milliseconds(40)), 100 * kMbit, 7},
      {"both", Figures(125'000, milliseconds(47), milliseconds(40)), 100 * kMbit, 17},
      {"a smoothed round trip under the lowest sample", Figures(0, milliseconds(39), milliseconds(40)), 100 * kMbit, 0},
      {"no rate yet: the path's part only", Figures(125'000, milliseconds(45), milliseconds(40)), 0, 5},
  };
  for (const Case& c : cases) {
    const double got = std::chrono::duration<double, std::milli>(QueueDelay(c.figures, c.rate)).count();
    EXPECT_NEAR(got, c.want_ms, 0.001) << c.name;
  }
}

std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t tos, std::uint8_t tag) {
  std::vector<std::uint8_t> p(size, tag);
  p[0] = 0x45;
  p[1] = tos;
  return p;
}

// An entrance past its start-up on a path of 20 ms: 100 Mbit/s (357 segments of 1400 bytes
// per phase of 40 ms) for four phases, with a loss in the first, its repair long past.
struct Fixture {
  TunnelEntrance entrance;
  Clock::time_point now = kStart;
  std::uint32_t delivered = 0;
  std::uint32_t retransmitted = 0;

  explicit Fixture(Shedding shedding = Shedding::kOn) : entrance(net::detail::kInvalidSocket, shedding) {
    SocketFigures f = Figures(0, milliseconds(20), milliseconds(20));
    Admit(f, milliseconds(0));
    retransmitted = 1;
    for (int i = 0; i < 4; ++i) Admit(f, milliseconds(40));
  }
  // Admits a batch after, with the delivered count moving at 100 Mbit/s.
  TunnelEntrance::Packets Admit(SocketFigures f, Clock::duration after, TunnelEntrance::Packets batch = {}) {
    now += after;
    delivered += static_cast<std::uint32_t>(std::chrono::duration<double>(after).count() * 100 * kMbit / 1400);
    f.delivered = delivered;
    f.retransmitted = retransmitted;
    entrance.Admit(batch, f, now);
    return batch;
  }
};

TunnelEntrance::Packets Batch() {
  return {Packet(1400, 0x00, 1), Packet(60, 0x00, 2), Packet(1400, 0x02, 3), Packet(1400, 0x00, 4)};
}

TEST(TunnelEntrance, ShedsBulkPacketsOnlyOnceTheQueueStaysLong) {
  Fixture f;
  ASSERT_GT(f.entrance.Cap(), 0u) << "the start-up has ended";
  const SocketFigures shortq = Figures(12'500, milliseconds(20), milliseconds(20));  // 1 ms
  const SocketFigures longq = Figures(0, milliseconds(30), milliseconds(20));        // 10 ms on the path
  EXPECT_EQ(f.Admit(shortq, milliseconds(1), Batch()), Batch()) << "a short queue: everything passes";
  EXPECT_EQ(f.Admit(longq, milliseconds(1), Batch()), Batch()) << "a long queue, not yet for an interval";

  // An interval later the first bulk packet is dropped; the next decisions are due only
  // later, so the rest passes in order.
  TunnelEntrance::Packets third = f.Admit(longq, milliseconds(100), Batch());
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0][2], 2);
  EXPECT_EQ(third[1][2], 3);
  EXPECT_EQ(third[2][2], 4);
  EXPECT_EQ(f.entrance.Dropped(), 1u);

  // The next due decision falls on the ECN-capable packet: marked, not dropped; the small
  // packet before it is never a candidate.
  TunnelEntrance::Packets fourth =
      f.Admit(longq, milliseconds(100), {Packet(60, 0x00, 2), Packet(1400, 0x02, 3), Packet(1400, 0x00, 4)});
  ASSERT_EQ(fourth.size(), 3u);
  EXPECT_EQ(fourth[1][1], 0x03) << "Congestion Experienced";
  EXPECT_EQ(f.entrance.Marked(), 1u);
  EXPECT_EQ(f.entrance.Dropped(), 1u);

  // Small packets alone are never shed, however long the queue.
  EXPECT_EQ(f.Admit(longq, milliseconds(100), {Packet(60, 0x00, 5), Packet(100, 0x00, 6)}).size(), 2u);
}

TEST(TunnelEntrance, ASocketFullForAnIntervalTakesNoBulkPacket) {
  Fixture f;
  // 250,000 bytes unsent at 100 Mbit/s: 20 ms, over the limit. A burst that drains within the
  // interval (the connections inside catching up after a repair) passes whole.
  const SocketFigures full = Figures(250'000, milliseconds(20), milliseconds(20));
  const SocketFigures empty = Figures(0, milliseconds(20), milliseconds(20));
  EXPECT_EQ(f.Admit(full, milliseconds(1), Batch()), Batch());
  EXPECT_EQ(f.Admit(full, kStandingQueue - milliseconds(2), Batch()), Batch());
  EXPECT_EQ(f.Admit(empty, milliseconds(1), Batch()), Batch());
  EXPECT_EQ(f.entrance.Dropped(), 0u);

  // Full again from here: an interval later every bulk packet is dropped, ECN or not, and
  // Admit says how many went.
  EXPECT_EQ(f.Admit(full, milliseconds(1), Batch()), Batch());
  f.now += kStandingQueue;
  TunnelEntrance::Packets batch = Batch();
  SocketFigures figures = full;
  figures.delivered = f.delivered;
  figures.retransmitted = f.retransmitted;
  EXPECT_EQ(f.entrance.Admit(batch, figures, f.now), 3u);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0][2], 2);
  EXPECT_EQ(f.entrance.Dropped(), 3u);
  EXPECT_EQ(f.entrance.Marked(), 0u);
  // Once it has drained below the limit, they pass again.
  EXPECT_EQ(f.Admit(empty, milliseconds(1), Batch()), Batch());
}

// After the tunnel's connection has sent a segment again, neither a long queue nor a full socket
// sheds anything for kRepairQuiet (or four round trips where that is longer); then both do
// again, the long queue only once it has stayed for a new interval.
TEST(TunnelEntrance, NothingIsShedJustAfterARepair) {
  struct Case {
    const char* name;
    SocketFigures figures;
    microseconds quiet;
  };
  const Case cases[] = {
      {"a full socket on a path of 20 ms", Figures(250'000, milliseconds(20), milliseconds(20)), milliseconds(100)},
      {"a long queue on a path of 20 ms", Figures(0, milliseconds(30), milliseconds(20)), milliseconds(100)},
      {"a long queue on a path of 50 ms: four round trips", Figures(0, milliseconds(70), milliseconds(50)),
       milliseconds(200)},
  };
  const Clock::duration standing = std::max<Clock::duration>(kStandingQueue, Codel::Settings{}.interval);
  for (const Case& c : cases) {
    Fixture f;
    // (The fixture's own repair is past only after four round trips of the longer path.)
    for (int i = 0; i < 3; ++i) f.Admit(c.figures, i == 0 ? milliseconds(1) : standing, Batch());
    const std::uint64_t before = f.entrance.Dropped() + f.entrance.Marked();
    ASSERT_GT(before, 0u) << c.name << ": the queue is shed before the repair";
    f.retransmitted = 2;
    const Clock::time_point repaired = f.now + milliseconds(1);
    for (Clock::duration t = milliseconds(1); t < c.quiet; t += milliseconds(10)) {
      EXPECT_EQ(f.Admit(c.figures, t == milliseconds(1) ? t : milliseconds(10), Batch()), Batch()) << c.name;
    }
    EXPECT_EQ(f.entrance.Dropped() + f.entrance.Marked(), before) << c.name;
    // Past the quiet time, a standing queue is shed again once it has stayed for an interval.
    f.now = repaired + c.quiet;
    f.Admit(c.figures, milliseconds(0), Batch());
    EXPECT_EQ(f.entrance.Dropped() + f.entrance.Marked(), before) << c.name;
    f.Admit(c.figures, standing, Batch());
    EXPECT_GT(f.entrance.Dropped() + f.entrance.Marked(), before) << c.name;
  }
}

// With shedding off (the default), the rate is capped all the same, and neither a long queue nor
// a full socket sheds anything however long they stay.
TEST(TunnelEntrance, WithSheddingOffOnlyTheRateIsCapped) {
  Fixture f(Shedding::kOff);
  EXPECT_GT(f.entrance.Cap(), 0u);
  for (const SocketFigures& figures :
       {Figures(250'000, milliseconds(20), milliseconds(20)), Figures(0, milliseconds(30), milliseconds(20))}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Admit(figures, milliseconds(100), Batch()), Batch());
  }
  EXPECT_EQ(f.entrance.Dropped() + f.entrance.Marked(), 0u);
}

TEST(TunnelEntrance, NothingIsShedBeforeTheStartUpHasEndedNorOnAShortPath) {
  TunnelEntrance entrance(net::detail::kInvalidSocket, Shedding::kOn);
  TunnelEntrance::Packets batch = Batch();
  entrance.Admit(batch, Figures(10'000'000, milliseconds(500), milliseconds(20)), kStart);
  EXPECT_EQ(batch, Batch());
  // A short path: however long its queue, nothing is shed.
  Fixture short_path;
  const SocketFigures shortq = Figures(10'000'000, milliseconds(300), milliseconds(1));
  EXPECT_EQ(short_path.Admit(shortq, milliseconds(1), Batch()), Batch());
  EXPECT_EQ(short_path.Admit(shortq, milliseconds(200), Batch()), Batch());
  EXPECT_EQ(short_path.entrance.Dropped(), 0u);
  // A connection that is not a TLS connection over TCP is never measured.
  TunnelEntrance none = TunnelEntrance::For(nullptr);
  batch = Batch();
  none.Admit(batch);
  EXPECT_EQ(batch, Batch());
}

}  // namespace
}  // namespace vexlo::aqm
