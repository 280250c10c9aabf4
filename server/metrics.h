// The server's figures in the Prometheus text exposition format (version 0.0.4), as the
// metrics listener serves them on GET /metrics.
#pragma once

#include <string>
#include <string_view>

#include "server/counters.h"

namespace vexlo::server {

// Every figure of the counters line as a `vexlo_server_*` metric with its HELP and TYPE lines:
// gauges for what the server holds now, counters (`_total`) for what it has done, refusals as
// one counter with a `reason` label, the login durations as a histogram, and the build's version
// as `vexlo_server_build_info`.
std::string RenderMetrics(const CounterSnapshot& snapshot, std::string_view version);

// The content type of RenderMetrics's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vexlo::server
