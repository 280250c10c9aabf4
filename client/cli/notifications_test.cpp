#include "client/cli/notifications.h"

#include <gtest/gtest.h>

#include "client/core/common/common.h"
#include "common/errors/vpn_error.h"

namespace vexlo::cli {
namespace {

using event::VPNStatus;

event::VPNStatusEvent Status(VPNStatus status, Error error = Error()) {
  event::VPNStatusEvent e = event::NewStatus(status);
  e.Error = std::move(error);
  return e;
}

// Feeds a course of events; returns the printed lines and the exit code, if the run ended.
struct Course {
  std::vector<std::string> lines;
  std::optional<int> exit_code;
  int disconnects = 0;
};
Course Feed(RunState& state, const std::vector<event::VPNStatusEvent>& events) {
  Course out;
  for (const auto& e : events) {
    EXPECT_FALSE(out.exit_code) << "event after the end: " << e.String();
    Reaction r = OnStatusEvent(state, e);
    out.lines.insert(out.lines.end(), r.lines.begin(), r.lines.end());
    out.disconnects += r.disconnect;
    if (r.exit_code) out.exit_code = r.exit_code;
  }
  return out;
}

TEST(Notifications, ExitCodesFollowHowTheTunnelEnded) {
  const Error lost = Error::New("the connection was closed");
  struct Case {
    const char* name;
    std::vector<event::VPNStatusEvent> events;
    std::optional<int> exit_code;
    std::size_t lines;
  };
  const Case cases[] = {
      {"refused", {Status(VPNStatus::Connecting), Status(VPNStatus::Error, core::ErrAuthFail),
                   Status(VPNStatus::Error, core::ErrAuthFail), Status(VPNStatus::Shutdown)},
       kExitAuthenticationFailed, 3},
      {"lost", {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Reasserting),
                Status(VPNStatus::Error, lost), Status(VPNStatus::Shutdown)},
       kExitTunnelError, 4},
      {"device failed", {Status(VPNStatus::Connecting), Status(VPNStatus::Error, Error::New("invalid tunnel MTU")),
                         Status(VPNStatus::Shutdown)},
       kExitTunnelError, 2},
      {"closed by the server, then reopened",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Reasserting),
        Status(VPNStatus::Shutdown), Status(VPNStatus::Connecting), Status(VPNStatus::Connected)},
       std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunState state;
    Course course = Feed(state, c.events);
    EXPECT_EQ(course.exit_code, c.exit_code);
    EXPECT_EQ(course.lines.size(), c.lines);
    EXPECT_EQ(course.disconnects, 0);
  }
}

TEST(Notifications, StopWaitsForTheTunnelsShutdown) {
  RunState state;
  Feed(state, {Status(VPNStatus::Connecting), Status(VPNStatus::Connected)});
  Reaction stop = OnStopRequested(state);
  EXPECT_TRUE(stop.disconnect);
  EXPECT_FALSE(stop.exit_code);
  Course rest = Feed(state, {Status(VPNStatus::Disconnecting), Status(VPNStatus::Disconnected),
                            Status(VPNStatus::Shutdown)});
  EXPECT_EQ(rest.lines, std::vector<std::string>{"VPN is now disconnected"});
  EXPECT_EQ(rest.exit_code, kExitStopped);
}

TEST(Notifications, StopWithoutTunnelEndsAtOnceAndLateTunnelIsTakenDown) {
  RunState idle;
  Reaction stop = OnStopRequested(idle);
  EXPECT_TRUE(stop.disconnect);
  EXPECT_EQ(stop.exit_code, kExitStopped);

  // A dial that was under way turns into a tunnel after the stop: it is disconnected too.
  Course late = Feed(idle, {Status(VPNStatus::Connecting)});
  EXPECT_EQ(late.disconnects, 1);
  EXPECT_FALSE(late.exit_code);
  EXPECT_EQ(Feed(idle, {Status(VPNStatus::Disconnecting), Status(VPNStatus::Shutdown)}).exit_code, kExitStopped);
}

TEST(Notifications, AttemptLimit) {
  RunState state;
  EXPECT_EQ(OnAttemptsExhausted(state).exit_code, kExitAttemptsExhausted);
  RunState stopping;
  (void)OnStopRequested(stopping);
  EXPECT_EQ(OnAttemptsExhausted(stopping).exit_code, kExitStopped);
}

}  // namespace
}  // namespace vexlo::cli
