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
// A stop signal before the tunnel was asked for (during a prompt or while the profile loads)
// ends the run with this plus the signal's number, as a shell reports it: 130 for SIGINT.
inline constexpr int kExitSignalBase = 128;

// The client's view of the run so far. The service passes the client's events on, except
// that a Disconnected after which it reconnects becomes Reasserting; so any Disconnected or
// Error is its final word on the request. The run is over once that word has come and no
// tunnel remains, or once the tunnel has shut down after the user asked to stop.
struct RunState {
  bool stop_requested = false;      // SIGINT, SIGTERM or SIGHUP came
  bool tunnel_running = false;      // a tunnel began (Connecting) and has not shut down yet
  bool service_done = false;        // the service sent its final Disconnected or Error
  bool attempts_exhausted = false;  // the service gave up after the attempt limit
  bool auth_failed = false;         // the tunnel was refused
  bool failed = false;              // the tunnel ended with another error
};

struct Reaction {
  std::vector<std::string> lines;  // notifications to print, in order
  bool disconnect = false;         // ask the agent to disconnect
  std::optional<int> exit_code;    // the run is over
};

Reaction OnStatusEvent(RunState& state, const event::VPNStatusEvent& event);
// The user asked to stop: the agent is told to disconnect, which ends a tunnel, a dial or a
// wait before the next attempt; the events that follow end the run.
Reaction OnStopRequested(RunState& state);
// The service reached the attempt limit; its final Disconnected follows and ends the run.
Reaction OnAttemptsExhausted(RunState& state);

}  // namespace vexlo::cli
