/*
 * Checks the notification text in two ways: a table pairs statuses and errors with the expected
 * text or with none, and a separate case changes the event's type. Events are made by NewStatus
 * and then altered, so that only the field under test differs.
 */
#include "client/core/common/status_notifications.h"

#include <gtest/gtest.h>

#include "client/core/common/common.h"

namespace vexlo::core {
namespace {

using event::VPNStatus;

TEST(StatusNotifications, EachStatusHasItsText) {
  struct Case {
    VPNStatus status;
    Error error;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {VPNStatus::Connecting, {}, "Establishing VPN connection..."},
      {VPNStatus::Connected, {}, "VPN is now connected"},
      {VPNStatus::Reasserting, {}, "VPN connection lost, reconnecting..."},
      {VPNStatus::Disconnected, {}, "VPN is now disconnected"},
      {VPNStatus::Error, ErrAuthFail, "VPN authentication failed"},
      {VPNStatus::Error, Error::New("the connection was closed"), "Fatal error: the connection was closed"},
      // Only the very error record counts as the refusal, not one with the same text.
      {VPNStatus::Error, Error::New("authentication failed"), "Fatal error: authentication failed"},
      {VPNStatus::Disconnecting, {}, std::nullopt},
      {VPNStatus::Shutdown, {}, std::nullopt},
      {VPNStatus::Initializing, {}, std::nullopt},
      {VPNStatus::Invalid, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    event::VPNStatusEvent e = event::NewStatus(c.status);
    e.Error = c.error;
    // Names the event in a failure message, since all rows share one expectation.
    SCOPED_TRACE(e.String());
    EXPECT_EQ(StatusNotificationText(e), c.text);
  }
}

// Connected has a text of its own, so an empty answer here can come only from the check of the
// type.
TEST(StatusNotifications, EventsOfAnotherTypeHaveNone) {
  event::VPNStatusEvent e = event::NewStatus(VPNStatus::Connected);
  e.Type = "log";
  EXPECT_EQ(StatusNotificationText(e), std::nullopt);
}

}  // namespace
}  // namespace vexlo::core
