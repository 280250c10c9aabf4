// The queue delay estimate from the sender's figures.
#include "common/aqm/queue_delay.h"

namespace vexlo::aqm {

// Turns unsent bytes into sending time, 125,000 at 12,500,000 per second giving 10 ms, which
// QueueDelay adds to the round trip's excess.
Clock::duration UnsentDelay(const SocketFigures& figures, std::uint64_t rate) {
  if (rate == 0) return Clock::duration::zero();
  const double seconds = static_cast<double>(figures.unsent_bytes) / static_cast<double>(rate);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::duration QueueDelay(const SocketFigures& figures, std::uint64_t rate) {
  // The smoothed round trip can be under the lowest sample: 39 ms against 40 counts as zero, not
  // -1 ms.
  const Clock::duration path = figures.rtt > figures.min_rtt ? figures.rtt - figures.min_rtt : Clock::duration::zero();
  return path + UnsentDelay(figures, rate);
}

}  // namespace vexlo::aqm
