// What vexlo does with the agent's status events: the notification lines to print (the texts
// of core::StatusNotificationText), when to disconnect, and when to finish with which exit
// code. Pure; no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/event/event.h"

namespace vexlo::cli {

inline constexpr int kExitStopped = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAuthenticationFailed = 3;
inline constexpr int kExitTunnelError = 4;
inline constexpr int kExitAttemptsExhausted = 5;

// The client's view of the run so far.
struct RunState {
  bool stop_requested = false;  // SIGINT or SIGTERM came
  bool tunnel_running = false;  // a tunnel began (Connecting) and has not shut down yet
  bool auth_failed = false;     // the current tunnel was refused
  bool failed = false;          // the current tunnel ended with another error
};

struct Reaction {
  std::vector<std::string> lines;  // notifications to print, in order
  bool disconnect = false;         // ask the agent to disconnect
  std::optional<int> exit_code;    // the run is over
};

Reaction OnStatusEvent(RunState& state, const event::VPNStatusEvent& event);
// The user asked to stop. Finishes at once when no tunnel is running.
Reaction OnStopRequested(RunState& state);
// The service gave up after the attempt limit.
Reaction OnAttemptsExhausted(RunState& state);

}  // namespace vexlo::cli
