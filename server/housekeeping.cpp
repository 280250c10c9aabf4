// Housekeeping: the chores' schedule and the sessions' own deadlines.
#include "server/housekeeping.h"

#include <algorithm>

namespace vexlo::server {

// Nothing is due at the start: each chore first comes due one full interval after now.
Housekeeping::Housekeeping(bool revocation, Clock::time_point now)
    : revocation_(revocation), next_counters_(now + kCountersInterval), next_revocation_(now + kRevocationInterval) {}

Housekeeping::Chores Housekeeping::Due(Clock::time_point now) {
  Chores chores;
  if (now >= next_counters_) {
    chores.counters = true;
    // Counted from now, not from the missed due time, so a call at 200 s sets 260 s and no backlog
    // builds up.
    next_counters_ = now + kCountersInterval;
  }
  if (revocation_ && now >= next_revocation_) {
    chores.revocation = true;
    next_revocation_ = now + kRevocationInterval;
  }
  return chores;
}

Housekeeping::Clock::time_point Housekeeping::NextWake() const {
  // Without revocation, Due never moves next_revocation_ on. Including it would soon give a wake
  // time that stays in the past.
  return revocation_ ? std::min(next_counters_, next_revocation_) : next_counters_;
}

std::chrono::seconds TunnelTimeLimit(std::chrono::seconds close_after, std::chrono::seconds session_timeout) {
  // Zero or less means no limit, so it is handled before the minimum: min(30, 0) would turn a 30 s
  // limit into none.
  if (session_timeout.count() <= 0) return close_after;
  if (close_after.count() <= 0) return session_timeout;
  return std::min(close_after, session_timeout);
}

std::optional<std::chrono::steady_clock::time_point> AnsweredDeadline(bool accepted, std::chrono::seconds time_limit,
                                                                      std::chrono::steady_clock::time_point now) {
  // Tested first, so a refused session gets the grace period whatever its time limit.
  if (!accepted) return now + kRefusedGrace;
  if (time_limit.count() > 0) return now + time_limit;
  return std::nullopt;
}

}  // namespace vexlo::server
