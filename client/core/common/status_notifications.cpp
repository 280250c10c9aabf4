/*
 * Turns a status event into one line of user text. Events of another type are turned away first.
 * The Error status is then handled apart, because its text depends on the error the event carries,
 * and the other statuses are looked up in a constant table, where a status without a row gives no
 * text.
 */
#include "client/core/common/status_notifications.h"

#include "client/core/common/common.h"

namespace vexlo::core {
namespace {

using event::VPNStatus;

struct StatusText {
  VPNStatus status;
  const char* text;
};

// The texts of the statuses whose text does not depend on the event's error.
constexpr StatusText kStatusTexts[] = {
    {VPNStatus::Disconnected, "VPN is now disconnected"},
    {VPNStatus::Connecting, "Establishing VPN connection..."},
    {VPNStatus::Connected, "VPN is now connected"},
    {VPNStatus::Reasserting, "VPN connection lost, reconnecting..."},
};
constexpr const char* kAuthFailedText = "VPN authentication failed";
constexpr const char* kErrorPrefix = "Fatal error: ";

}  // namespace

std::optional<std::string> StatusNotificationText(const event::VPNStatusEvent& e) {
  if (e.Type != event::kEventTypeStatus) return std::nullopt;
  if (e.Status == VPNStatus::Error) {
    // Must come before the general error text, or a refused login would read "Fatal error:
    // authentication failed".
    if (e.Error.Is(ErrAuthFail)) return kAuthFailedText;
    return kErrorPrefix + e.Error.Message();
  }
  for (const StatusText& entry : kStatusTexts) {
    if (entry.status == e.Status) return entry.text;
  }
  return std::nullopt;
}

}  // namespace vexlo::core
