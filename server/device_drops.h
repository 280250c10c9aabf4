// DeviceDrops: the packets that the kernel itself dropped on the server's TUN device, so that
// a loss outside the server's own queues is counted too.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::server {

struct DeviceDrops {
  // For the clients: the device's queue had no room (the server read the device too slowly);
  // the device's tx_dropped.
  std::uint64_t tx = 0;
  // From the clients: packets the server wrote that the kernel dropped on arrival; the
  // device's rx_dropped (with the missed ones).
  std::uint64_t rx = 0;
};

// The drops of device in the text of /proc/net/dev; an error when the text has no such
// device or its line cannot be read.
Result<DeviceDrops> ParseDeviceDrops(std::string_view text, std::string_view device);
// The drops of device in the network namespace of the calling thread.
Result<DeviceDrops> ReadDeviceDrops(std::string_view device);

}  // namespace vexlo::server
