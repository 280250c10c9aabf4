// Status events to notification lines and exit codes.
#include "client/cli/notifications.h"

#include "client/core/common/common.h"
#include "client/core/common/status_notifications.h"

namespace vexlo::cli {

using event::VPNStatus;

Reaction OnStatusEvent(RunState& state, const event::VPNStatusEvent& e) {
  Reaction r;
  if (auto line = core::StatusNotificationText(e)) r.lines.push_back(std::move(*line));
  if (e.Type != event::kEventTypeStatus) return r;
  switch (e.Status) {
    case VPNStatus::Connecting:
      state.tunnel_running = true;
      state.auth_failed = false;
      state.failed = false;
      // A tunnel that began while a stop was already under way is taken down too.
      r.disconnect = state.stop_requested;
      break;
    case VPNStatus::Error:
      if (e.Error.Is(core::ErrAuthFail)) {
        state.auth_failed = true;
      } else {
        state.failed = true;
      }
      break;
    case VPNStatus::Shutdown:
      state.tunnel_running = false;
      if (state.stop_requested) {
        r.exit_code = kExitStopped;
      } else if (state.auth_failed) {
        r.exit_code = kExitAuthenticationFailed;
      } else if (state.failed) {
        r.exit_code = kExitTunnelError;
      }
      // Otherwise the server closed the tunnel in order and the service opens it again.
      break;
    default:
      break;
  }
  return r;
}

Reaction OnStopRequested(RunState& state) {
  Reaction r;
  state.stop_requested = true;
  r.disconnect = true;
  if (!state.tunnel_running) r.exit_code = kExitStopped;
  return r;
}

Reaction OnAttemptsExhausted(RunState& state) {
  Reaction r;
  if (!state.tunnel_running) r.exit_code = state.stop_requested ? kExitStopped : kExitAttemptsExhausted;
  return r;
}

}  // namespace vexlo::cli
