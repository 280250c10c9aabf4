// The path's rate per phase and the cap on the sending rate.
#include "common/aqm/path_rate.h"

#include <algorithm>

namespace vexlo::aqm {

void PathRate::Update(const SocketFigures& figures, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    phase_start_ = now;
    phase_delivered_ = figures.delivered;
    retransmitted_ = figures.retransmitted;
    return;
  }
  if (figures.retransmitted != retransmitted_ && figures.min_rtt >= kLongPath) lost_ = true;
  ++phase_looks_;
  if (figures.unsent_bytes > 0) ++phase_busy_looks_;
  const Clock::duration phase = std::max<Clock::duration>(2 * figures.min_rtt, kMinPhase);
  if (now - phase_start_ >= phase) EndPhase(figures, now);
}

void PathRate::EndPhase(const SocketFigures& figures, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - phase_start_).count();
  // The counter wraps at 32 bits; the difference does not.
  const std::uint32_t segments = figures.delivered - phase_delivered_;
  auto sample = static_cast<std::uint64_t>(static_cast<double>(segments) * figures.mss / seconds);
  // A phase in which the socket mostly had nothing waiting measured the tunnel's traffic, not
  // the path.
  if (2 * phase_busy_looks_ < phase_looks_) sample = std::max(sample, rate_);
  samples_[next_sample_] = sample;
  next_sample_ = (next_sample_ + 1) % kWindow;
  rate_ = *std::max_element(samples_.begin(), samples_.end());
  // The rate has stopped growing: the pipe is full (or the tunnel sends all it has).
  if (static_cast<double>(rate_) >= static_cast<double>(plateau_rate_) * kGrowth) {
    plateau_rate_ = rate_;
    plateau_phases_ = 0;
  } else if (plateau_phases_ < kPlateauPhases) {
    ++plateau_phases_;
  }
  if (lost_ && plateau_phases_ >= kPlateauPhases) cruising_ = true;

  if (cruising_) {
    cap_ = static_cast<std::uint64_t>(static_cast<double>(rate_) * kGains[gain_index_]);
    gain_index_ = (gain_index_ + 1) % kGains.size();
  }
  phase_start_ = now;
  phase_delivered_ = figures.delivered;
  phase_looks_ = 0;
  phase_busy_looks_ = 0;
}

}  // namespace vexlo::aqm
