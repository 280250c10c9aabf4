// What a front end may ask of this process's running tunnel at any moment: its device and the
// device's address, the routes it installed and the device's counters. A process runs one
// tunnel at a time; the tunnel client keeps this record up to date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/routingtable/routing_table.h"

namespace vexlo::client {

struct TunnelReport {
  std::string Interface;  // the device's host name; empty while no device is open
  std::string Address;    // the device's address and prefix length ("198.18.0.2/24"), or empty
  std::vector<routingtable::RouteEntry> Routes;  // what the tunnel added to the routing table
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t PacketsIn = 0;
  std::int64_t PacketsOut = 0;
};

// The record as it stands now. Thread-safe.
TunnelReport ReportTunnel();

}  // namespace vexlo::client
