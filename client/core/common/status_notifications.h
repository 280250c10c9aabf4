// The notification text of each status event, the same for every front end (the tray's
// balloons, the lines vexlo prints).
#pragma once

#include <optional>
#include <string>

#include "common/event/event.h"

namespace vexlo::core {

// The text for a status event, or nothing when its status has no text (and for events of
// any other type):
//   Disconnected  "VPN is now disconnected"
//   Connecting    "Establishing VPN connection..."
//   Connected     "VPN is now connected"
//   Reasserting   "VPN connection lost, reconnecting..."
//   Error         "VPN authentication failed" when the error is ErrAuthFail itself (by
//                 identity, not by text), otherwise "Fatal error: " and the error's message.
std::optional<std::string> StatusNotificationText(const event::VPNStatusEvent& event);

}  // namespace vexlo::core
