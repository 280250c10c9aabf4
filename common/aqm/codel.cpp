// CoDel's control law (after Nichols and Jacobson), one decision per packet.
#include "common/aqm/codel.h"

#include <cmath>

namespace vexlo::aqm {

bool Codel::AboveForAnInterval(Clock::duration sojourn, Clock::time_point now) {
  if (sojourn < settings_.target) {
    first_above_ = {};
    return false;
  }
  if (first_above_ == Clock::time_point{}) {
    first_above_ = now + settings_.interval;
    return false;
  }
  return now >= first_above_;
}

Clock::time_point Codel::NextDrop(Clock::time_point t) const {
  const double gap = static_cast<double>(settings_.interval.count()) / std::sqrt(static_cast<double>(count_));
  return t + Clock::duration(static_cast<Clock::duration::rep>(gap));
}

bool Codel::Drop(Clock::duration sojourn, Clock::time_point now) {
  const bool above = AboveForAnInterval(sojourn, now);
  if (dropping_) {
    if (!above) {
      dropping_ = false;
      return false;
    }
    if (now < drop_next_) return false;
    ++count_;
    drop_next_ = NextDrop(drop_next_);
    return true;
  }
  if (!above) return false;
  dropping_ = true;
  // A queue that comes back soon after the last dropping state starts near the rate that
  // state had reached, rather than from one drop per interval.
  const std::uint32_t delta = count_ - last_count_;
  count_ = (delta > 1 && now - drop_next_ < 16 * settings_.interval) ? delta : 1;
  drop_next_ = NextDrop(now);
  last_count_ = count_;
  return true;
}

}  // namespace vexlo::aqm
