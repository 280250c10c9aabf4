// The server's figures in the Prometheus text exposition format (version 0.0.4), as the
// metrics listener serves them on GET /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/client_session.h"
#include "server/counters.h"

namespace vexlo::server {

// Every figure of the counters line as a `vexlo_server_*` metric with its HELP and TYPE lines:
// gauges for what the server holds now, counters (`_total`) for what it has done, refusals as
// one counter with a `reason` label, the login durations as a histogram, and the build's version
// as `vexlo_server_build_info`.
std::string RenderMetrics(const CounterSnapshot& snapshot, std::string_view version);

// One user's open tunnels and their traffic so far.
struct UserTraffic {
  std::string user;
  std::uint64_t tunnels = 0;
  std::uint64_t bytes_in = 0, packets_in = 0, bytes_out = 0, packets_out = 0;
};
// The open tunnels of sessions, summed by user, in the order of the user names.
std::vector<UserTraffic> TrafficByUser(const std::vector<SessionFacts>& sessions);
// The per-user metrics (`--metrics-per-user`), each with a `user` label: the open tunnels and
// the bytes and packets each way of those tunnels. They are gauges, not counters: a user's sum
// falls when one of its tunnels closes. A label per user name grows with the users, which is why
// they are only served when asked for.
std::string RenderUserMetrics(const std::vector<UserTraffic>& users);

// The content type of RenderMetrics's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vexlo::server
