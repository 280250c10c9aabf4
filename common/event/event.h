// Status events: the connection status the user sees and the event record that carries it.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/error.h"

namespace vexlo::event {

// Connection status carried by status events. Values outside the table print as "<n>".
enum class VPNStatus : std::int64_t {
  Invalid = 0,
  Initializing = 1,
  Disconnected = 2,
  Connecting = 3,
  Connected = 4,
  Reasserting = 5,
  Disconnecting = 6,
  Shutdown = 7,
  Error = 8,
};
std::string ToText(VPNStatus status);

using VPNEventType = std::string;
inline constexpr const char* kEventTypeStatus = "status";

struct VPNEvent {
  std::int64_t Time = 0;   // Unix seconds, JSON "time"
  VPNEventType Type;       // JSON "type"
  bool Fatal = false;      // JSON "fatal"
  vexlo::Error Error;      // JSON "error"; empty when absent

  // "VPNEvent[Time=%d Type=%v Fatal=%v Error=%v]"
  std::string String() const;
};

struct VPNStatusEvent : VPNEvent {
  VPNStatus Status = VPNStatus::Invalid;  // JSON "status"

  // "VPNStatusEvent[Status=%v %v]"
  std::string String() const;
};

// A status event stamped now, of type "status", not fatal, without error.
VPNStatusEvent NewStatus(VPNStatus status);

}  // namespace vexlo::event
