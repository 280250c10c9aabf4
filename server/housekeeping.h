// Housekeeping: when the server's periodic chores are due, and the deadlines by which a
// session closes on its own. Functions of the time passed in; no I/O, no lock.
#pragma once

#include <chrono>
#include <optional>

namespace vexlo::server {

// The chores of the housekeeping task: the counters line (with the sweep of spent windows)
// once a minute, and, when there is a CRL file, a look at it once a second.
class Housekeeping {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCountersInterval{60};
  static constexpr std::chrono::seconds kRevocationInterval{1};

  Housekeeping(bool revocation, Clock::time_point now);

  struct Chores {
    bool counters = false;    // log the counters and sweep the windows
    bool revocation = false;  // look at the CRL file and close the tunnels it now revokes
  };
  // The chores due at now; each is then scheduled again one interval on.
  Chores Due(Clock::time_point now);
  // When the next chore is due.
  Clock::time_point NextWake() const;

 private:
  const bool revocation_;
  Clock::time_point next_counters_;
  Clock::time_point next_revocation_;
};

// The time limit of an open tunnel: the shorter of close_after (the server's switch) and the
// login's session time-out, either 0 for none; 0 when neither is set.
std::chrono::seconds TunnelTimeLimit(std::chrono::seconds close_after, std::chrono::seconds session_timeout);

// When a session closes on its own once its open request was answered at now: a refused one
// after kRefusedGrace (the client closes first as a rule), an accepted one after its time
// limit (never without one).
inline constexpr std::chrono::seconds kRefusedGrace{5};
std::optional<std::chrono::steady_clock::time_point> AnsweredDeadline(bool accepted, std::chrono::seconds time_limit,
                                                                      std::chrono::steady_clock::time_point now);

}  // namespace vexlo::server
