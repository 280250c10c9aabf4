// Status events to notification lines and exit codes.
#include "client/cli/notifications.h"

#include "client/core/common/common.h"
#include "client/core/common/status_notifications.h"

namespace vexlo::cli {

using event::VPNStatus;

namespace {

int ExitCode(const RunState& s) {
  if (s.stop_requested) return kExitStopped;
  if (s.auth_failed) return kExitAuthenticationFailed;
  if (s.failed) return kExitTunnelError;
  if (s.attempts_exhausted) return kExitAttemptsExhausted;
  return kExitTunnelError;  // given up for a reason the service did not tell
}

}  // namespace

Reaction OnStatusEvent(RunState& state, const event::VPNStatusEvent& e) {
  Reaction r;
  if (auto line = core::StatusNotificationText(e)) r.lines.push_back(std::move(*line));
  if (e.Type != event::kEventTypeStatus) return r;
  switch (e.Status) {
    case VPNStatus::Connecting:
      state.tunnel_running = true;
      // A tunnel that began while a stop was already under way is taken down too.
      r.disconnect = state.stop_requested;
      break;
    case VPNStatus::Connected:
      state.tunnel_running = true;
      break;
    case VPNStatus::Disconnected:
      state.service_done = true;
      break;
    case VPNStatus::Error:
      state.service_done = true;
      if (e.Error.Is(core::ErrAuthFail)) {
        state.auth_failed = true;
      } else {
        state.failed = true;
      }
      break;
    case VPNStatus::Shutdown:
      // Without a final word and without a stop, the service opens the next tunnel.
      state.tunnel_running = false;
      break;
    default:
      // Reasserting among them: another attempt follows.
      return r;
  }
  // Over when no tunnel remains and the service has given up, or the user's stop has taken
  // the tunnel down (the service opens no other after a stop).
  bool stopped_tunnel = e.Status == VPNStatus::Shutdown && state.stop_requested;
  if (!state.tunnel_running && (state.service_done || stopped_tunnel)) r.exit_code = ExitCode(state);
  return r;
}

Reaction OnStopRequested(RunState& state) {
  Reaction r;
  state.stop_requested = true;
  r.disconnect = true;
  return r;
}

Reaction OnAttemptsExhausted(RunState& state) {
  state.attempts_exhausted = true;
  return {};
}

}  // namespace vexlo::cli
