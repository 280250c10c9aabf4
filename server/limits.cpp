// Source keys and one-minute windows per key.
#include "server/limits.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace vexlo::server {

// Ports differ between the connections of one host, so the port is cut off before parsing.
// "[2001:db8:1:2::9]:80" loses its brackets and port, then its low eight bytes, and becomes
// "2001:db8:1:2::/64".
std::string SourceKey(std::string_view remote) {
  std::string host;
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    host = std::string(remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    host = std::string(remote.substr(0, remote.rfind(':')));
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
  char text[INET6_ADDRSTRLEN] = {};
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Tested before the masking below: a mapped address begins with eight zero bytes, so masking it
  // would put every IPv4 client under the one key "::/64".
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

// A refusal does not move the window's start, so a key that keeps trying still gets a fresh budget
// 60 seconds after its first event.
WindowLimiter::Decision WindowLimiter::Allow(const std::string& key, Clock::time_point now) {
  Decision decision;
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.start >= kWindow) {
    decision.left_out = it->second.left_out;
    it->second = Window{now, 0, 0};
  }
  if (it == windows_.end()) {
    // Passed windows are cleared here only when a new key finds the table full. The iterator is
    // the end of the map, which erasing leaves valid.
    if (windows_.size() >= max_keys_) Expire(now);
    if (windows_.size() >= max_keys_) {
      ++overflow_.left_out;
      return decision;
    }
    it = windows_.emplace(key, Window{now, 0, 0}).first;
  }
  if (it->second.used < per_window_) {
    ++it->second.used;
    decision.allowed = true;
  } else {
    ++it->second.left_out;
  }
  return decision;
}

std::vector<WindowLimiter::LeftOut> WindowLimiter::Sweep(Clock::time_point now) {
  Expire(now);
  if (overflow_.left_out > 0) {
    reports_.push_back({kOverflowKey, overflow_.left_out});
    overflow_.left_out = 0;
  }
  // Hands over the windows expired just now and those that Allow dropped earlier, and empties the
  // list so that no count is reported twice.
  return std::exchange(reports_, {});
}

void WindowLimiter::Expire(Clock::time_point now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.left_out > 0) reports_.push_back({it->first, it->second.left_out});
    it = windows_.erase(it);
  }
}

}  // namespace vexlo::server
