// What vexlo does with the agent's status events: the notification lines the tray would show,
// when to disconnect, and when to finish with which exit code. Pure; no I/O.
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
// A stop signal before the tunnel was asked for (during a prompt or while the profile loads)
// ends the run with this plus the signal's number, as a shell reports it: 130 for SIGINT.
inline constexpr int kExitSignalBase = 128;

// The notification the tray shows for a status event, or nothing.
std::optional<std::string> NotificationText(const event::VPNStatusEvent& event);

// The client's view of the run so far.
struct RunState {
  bool stop_requested = false;  // SIGINT, SIGTERM or SIGHUP came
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
