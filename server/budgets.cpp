// Budgets: login windows and log budgets.
#include "server/budgets.h"

#include <utility>

namespace vexlo::server {

Budgets::Budgets(std::uint64_t logins_per_user, std::uint64_t logins_per_source, std::uint64_t lines_per_source,
                 std::size_t max_keys)
    : logins_by_user_(logins_per_user, max_keys),
      logins_by_source_(logins_per_source, max_keys),
      lines_(lines_per_source, max_keys) {}

std::optional<Refusal> Budgets::Login(const std::string& source, const std::string& user, bool known,
                                      Clock::time_point now) {
  // Asking the source's window first means a source over its limit uses up none of the user's
  // logins. A login refused for the user has still been charged to the source.
  if (!logins_by_source_.Allow(source, now).allowed) return Refusal::kLoginsPerSource;
  if (known && !logins_by_user_.Allow(user, now).allowed) return Refusal::kLoginsPerUser;
  return std::nullopt;
}

WindowLimiter::Decision Budgets::Line(const std::string& source, Clock::time_point now) {
  return lines_.Allow(source, now);
}

std::optional<std::uint64_t> Budgets::RefusalLine(Clock::time_point now) {
  // The first call finds no earlier time and is let through. After a line at 0 s, calls at 0.3 s
  // and 0.9 s are counted, and one at 1 s returns 2.
  if (last_refusal_line_ && now - *last_refusal_line_ < kRefusalLineInterval) {
    ++refusals_unlogged_;
    return std::nullopt;
  }
  last_refusal_line_ = now;
  // Returns the count and resets it in one step, so each omitted line is reported once.
  return std::exchange(refusals_unlogged_, 0);
}

std::vector<WindowLimiter::LeftOut> Budgets::Sweep(Clock::time_point now) {
  (void)logins_by_user_.Sweep(now);
  (void)logins_by_source_.Sweep(now);
  return lines_.Sweep(now);
}

}  // namespace vexlo::server
