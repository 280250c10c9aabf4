// The rate the tunnel's path delivers, and the cap on the sending rate that keeps the tunnel's
// TCP connection from sending faster than that. The kernel's BBR measures the path itself, but
// it leaves its start-up (sending at nearly three times the rate it has measured) only after
// rounds in which it had more to send than it could: a tunnel mostly passes on what arrives,
// so that rarely happens, and every burst above the bottleneck's rate overflows a short queue
// there. Each loss then holds everything behind it back at the peer until it is repaired.
//
// Measured per phase of two round trips (at least kMinPhase): the segments the peer received,
// as a rate. The path's rate is the highest of the last kWindow phases; a phase in which the
// socket mostly had nothing waiting (the tunnel had less to send than the path could take)
// only raises it, never lowers it. There is no cap (the kernel's start-up finds the rate
// fastest) until a path of at least kLongPath has lost a segment and its rate has grown by less
// than kGrowth for kPlateauPhases phases: the start-up has filled the pipe. From then on the
// cap is the rate times a gain that cycles as BBR's own does once it has left its start-up: a
// phase at 5/4 that finds more room, one at 3/4 that drains what it queued, the others at 1. A
// shorter path is never capped: a repair there costs little, and the measured rate follows the
// machine's load more than the path.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/aqm/codel.h"
#include "common/aqm/queue_delay.h"

namespace vexlo::aqm {

class PathRate {
 public:
  static constexpr Clock::duration kMinPhase = std::chrono::milliseconds(20);
  static constexpr std::array<double, 6> kGains = {1.25, 0.75, 1, 1, 1, 1};
  // Eight gain cycles: the last probe's phase is always in it, and phases that the tunnel could
  // not fill (the connection inside held back by a repair) do not pull the rate down.
  static constexpr std::size_t kWindow = 8 * kGains.size();
  static constexpr Clock::duration kLongPath = std::chrono::milliseconds(5);
  static constexpr double kGrowth = 1.25;
  static constexpr std::uint32_t kPlateauPhases = 3;

  // One look at the socket's figures at now (times never go back).
  void Update(const SocketFigures& figures, Clock::time_point now);

  // The path's rate in bytes per second; 0 until a phase has ended.
  std::uint64_t Rate() const { return rate_; }
  // The cap on the sending rate in bytes per second; 0 for none.
  std::uint64_t Cap() const { return cap_; }
  // True once a long path has lost a segment with its rate no longer growing: the start-up is
  // over.
  bool Cruising() const { return cruising_; }

 private:
  void EndPhase(const SocketFigures& figures, Clock::time_point now);

  bool started_ = false;
  bool cruising_ = false;
  bool lost_ = false;                  // a long path has lost a segment
  std::uint64_t plateau_rate_ = 0;     // the rate when it last grew by kGrowth
  std::uint32_t plateau_phases_ = 0;   // phases since then, up to kPlateauPhases
  Clock::time_point phase_start_{};
  std::uint32_t phase_delivered_ = 0;   // figures.delivered at the phase's start
  std::uint32_t retransmitted_ = 0;     // figures.retransmitted at the first look
  std::uint32_t phase_looks_ = 0;       // looks in this phase
  std::uint32_t phase_busy_looks_ = 0;  // those that found unsent data
  std::array<std::uint64_t, kWindow> samples_{};
  std::size_t next_sample_ = 0;
  std::size_t gain_index_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t cap_ = 0;
};

}  // namespace vexlo::aqm
