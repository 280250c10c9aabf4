// The traffic of one tunnel, as the server counts it.
#pragma once

#include <cstdint>

namespace vexlo::server {

struct TunnelTraffic {
  std::uint64_t bytes_in = 0;  // from the client into the device
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
};

}  // namespace vexlo::server
