// Budgets: the login windows (per user name and per source, per minute) and the log's budgets
// (lines about one source per minute; one line a second about refused connections). Not
// synchronised: its owner guards it. Time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/counters.h"
#include "server/limits.h"

namespace vexlo::server {

class Budgets {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys each window table may hold at once; beyond that, new keys are refused until windows pass.
  static constexpr std::size_t kMaxKeys = 16384;
  // Lines about refused connections: at most one per this long.
  static constexpr std::chrono::seconds kRefusalLineInterval{1};

  Budgets(std::uint64_t logins_per_user, std::uint64_t logins_per_source, std::uint64_t lines_per_source,
          std::size_t max_keys = kMaxKeys);

  // Takes one login of user from source from their windows, the source's first: the refusal
  // when one of them has had its logins for this minute. Only a name that the back end may
  // hold (known) has a window of its own: made-up names would fill the table and lock real
  // users out.
  std::optional<Refusal> Login(const std::string& source, const std::string& user, bool known, Clock::time_point now);
  // A line about source: whether it may be written, and how many lines about it the window
  // that has just ended left out.
  WindowLimiter::Decision Line(const std::string& source, Clock::time_point now);
  // A line about a refused connection: nullopt when it is left out (one was written less than
  // kRefusalLineInterval ago), otherwise how many were left out since the last one written.
  std::optional<std::uint64_t> RefusalLine(Clock::time_point now);
  // Forgets spent windows; the sources whose lines were left out, with how many.
  std::vector<WindowLimiter::LeftOut> Sweep(Clock::time_point now);

 private:
  WindowLimiter logins_by_user_;
  WindowLimiter logins_by_source_;
  WindowLimiter lines_;
  std::optional<Clock::time_point> last_refusal_line_;
  std::uint64_t refusals_unlogged_ = 0;
};

}  // namespace vexlo::server
