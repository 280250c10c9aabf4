// Per-key budgets over one-minute windows, and the key that stands for a client's source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::server {

// The key that stands for one source of connections: the IPv4 address of "ip:port" (also of
// an IPv4-mapped IPv6 address), or the /64 network of an IPv6 address, since one host usually
// holds a whole /64. Unparsable text is its own key.
std::string SourceKey(std::string_view remote);

// Counts events per key in windows of one minute: a key may have `per_window` events in the
// window that its first event opened; later ones are refused (and counted as left out) until
// the window has passed. The table holds at most `max_keys` keys; while it is full and no
// window has passed, events of new keys are refused and counted under kOverflowKey.
// Not synchronised.
class WindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static inline const std::string kOverflowKey = "(other sources)";

  struct Decision {
    bool allowed = false;
    // Events refused in the key's window that has just ended (reported once).
    std::uint64_t left_out = 0;
  };
  struct LeftOut {
    std::string key;
    std::uint64_t count = 0;
  };

  WindowLimiter(std::uint64_t per_window, std::size_t max_keys) : per_window_(per_window), max_keys_(max_keys) {}

  Decision Allow(const std::string& key, Clock::time_point now);
  // Drops the keys whose window has passed; returns those that had refused events.
  std::vector<LeftOut> Sweep(Clock::time_point now);
  std::size_t Keys() const { return windows_.size(); }

 private:
  // Drops the keys whose window has passed, keeping their reports for Sweep.
  void Expire(Clock::time_point now);

  struct Window {
    Clock::time_point start;
    std::uint64_t used = 0;
    std::uint64_t left_out = 0;
  };
  const std::uint64_t per_window_;
  const std::size_t max_keys_;
  std::map<std::string, Window, std::less<>> windows_;
  Window overflow_;
  std::vector<LeftOut> reports_;  // of windows dropped before Sweep ran
};

}  // namespace vexlo::server
