/*
 * Drives the three reaction functions with scripted sequences of inputs and checks what a whole
 * run adds up to: the lines to print, the number of disconnects asked and the exit code. The
 * sequences stand in one table; each starts from a fresh RunState, and Feed passes its steps in
 * order to that same state, so a later step sees the flags that earlier ones set. No agent or real
 * signal is involved, as the inputs are plain values.
 */
#include "client/cli/notifications.h"

#include <gtest/gtest.h>

#include "client/core/common/common.h"
#include "common/errors/vpn_error.h"

namespace vexlo::cli {
namespace {

using event::VPNStatus;

// The type comes from event::NewStatus alone, and OnStatusEvent changes no state for an event
// whose Type is not kEventTypeStatus. The default Error() stands for a status without a cause.
event::VPNStatusEvent Status(VPNStatus status, Error error = Error()) {
  event::VPNStatusEvent e = event::NewStatus(status);
  e.Error = std::move(error);
  return e;
}

// One input of a run: a status event, the user's stop (SIGINT or SIGTERM), or the service's
// report that the attempt limit was reached.
struct Step {
  enum class Kind { kEvent, kStop, kLimit } kind = Kind::kEvent;
  // Passed on for kEvent steps only; the failure message in Feed prints it for any kind.
  event::VPNStatusEvent event;
};
Step On(VPNStatus status, Error error = Error()) { return Step{Step::Kind::kEvent, Status(status, std::move(error))}; }
const Step kStop{Step::Kind::kStop, {}};
const Step kLimit{Step::Kind::kLimit, {}};

// What a run printed, how often it asked to disconnect, and its exit code if it ended.
struct Course {
  std::vector<std::string> lines;
  std::optional<int> exit_code;
  int disconnects = 0;
};
// Takes the steps against the caller's state and gathers the reactions into one Course. It goes on
// after an exit code has come, so surplus steps still change the state and the result, each with a
// failed expectation.
Course Feed(RunState& state, const std::vector<Step>& steps) {
  Course out;
  for (const Step& step : steps) {
    // Checked before the step is taken, so the step that ends the run passes and the one after it
    // fails. ASSERT_FALSE would not compile here, since it needs a function returning void.
    EXPECT_FALSE(out.exit_code) << "input after the end: " << step.event.String();
    Reaction r;
    switch (step.kind) {
      case Step::Kind::kEvent: r = OnStatusEvent(state, step.event); break;
      case Step::Kind::kStop: r = OnStopRequested(state); break;
      case Step::Kind::kLimit: r = OnAttemptsExhausted(state); break;
    }
    out.lines.insert(out.lines.end(), r.lines.begin(), r.lines.end());
    // Adds 0 or 1. In a dial that became a tunnel, kStop gives 1 and the Connecting after it gives
    // another, since stop_requested is already set: 2 in all.
    out.disconnects += r.disconnect;
    // Copied only when present, so that a later reaction without a code cannot wipe out the end
    // already seen.
    if (r.exit_code) out.exit_code = r.exit_code;
  }
  return out;
}

// Every course ends (or goes on) with its last input: Feed flags any input after the end.
TEST(Notifications, RunsEndWithTheServicesFinalEvent) {
  const Error lost = Error::New("the connection was closed");
  const std::string establishing = "Establishing VPN connection...";
  const std::string connected = "VPN is now connected";
  const std::string reconnecting = "VPN connection lost, reconnecting...";
  const std::string disconnected = "VPN is now disconnected";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // std::nullopt when the run is still going on after the last step.
    std::optional<int> exit_code;
    std::vector<std::string> lines;
    int disconnects;
  };
  // In "refused", Connecting sets tunnel_running, so the two Errors record auth_failed and
  // service_done without ending the run; Shutdown clears tunnel_running and the code is 3. When no
  // tunnel is up, as in "stop during a dial", Disconnected itself ends the run. In "stop, then the
  // limit" both flags are set, and the code is 0 because ExitCode looks at the stop first.
  // Disconnecting and Shutdown add no line to the expected ones.
  const Case cases[] = {
      {"refused",
       {On(VPNStatus::Connecting), On(VPNStatus::Error, core::ErrAuthFail), On(VPNStatus::Error, core::ErrAuthFail),
        On(VPNStatus::Shutdown)},
       kExitAuthenticationFailed, {establishing, "VPN authentication failed", "VPN authentication failed"}, 0},
      {"lost connection",
       {On(VPNStatus::Connecting), On(VPNStatus::Connected), On(VPNStatus::Disconnected), On(VPNStatus::Error, lost),
        On(VPNStatus::Shutdown)},
       kExitTunnelError, {establishing, connected, disconnected, "Fatal error: the connection was closed"}, 0},
      // The service retries lost connections: the loss comes as a Reasserting with its cause,
      // the run goes on, and a lost tunnel after the limit ends it with status 5.
      {"lost connection, reconnected",
       {On(VPNStatus::Connecting), On(VPNStatus::Connected), On(VPNStatus::Reasserting, lost), On(VPNStatus::Shutdown),
        On(VPNStatus::Connecting), On(VPNStatus::Connected)},
       std::nullopt, {establishing, connected, reconnecting, establishing, connected}, 0},
      {"lost connection, then the server stays away",
       {On(VPNStatus::Connecting), On(VPNStatus::Connected), On(VPNStatus::Reasserting, lost), On(VPNStatus::Shutdown),
        kLimit, On(VPNStatus::Disconnected)},
       kExitAttemptsExhausted, {establishing, connected, reconnecting, disconnected}, 0},
      {"device failed",
       {On(VPNStatus::Connecting), On(VPNStatus::Error, Error::New("invalid tunnel MTU")), On(VPNStatus::Shutdown)},
       kExitTunnelError, {establishing, "Fatal error: invalid tunnel MTU"}, 0},
      {"closed in order by the server, then reopened",
       {On(VPNStatus::Connecting), On(VPNStatus::Connected), On(VPNStatus::Reasserting), On(VPNStatus::Shutdown),
        On(VPNStatus::Connecting), On(VPNStatus::Connected)},
       std::nullopt, {establishing, connected, reconnecting, establishing, connected}, 0},
      {"server closes before its open result, then a retry",
       {On(VPNStatus::Connecting), On(VPNStatus::Shutdown), On(VPNStatus::Reasserting), On(VPNStatus::Connecting),
        On(VPNStatus::Connected)},
       std::nullopt, {establishing, reconnecting, establishing, connected}, 0},
      {"retry wait, then the user stops",
       {On(VPNStatus::Connecting), On(VPNStatus::Shutdown), On(VPNStatus::Reasserting), kStop,
        On(VPNStatus::Disconnected)},
       kExitStopped, {establishing, reconnecting, disconnected}, 1},
      // A Reasserting sent before the stop took effect does not end the run.
      {"stop, then a Reasserting from before it",
       {On(VPNStatus::Reasserting), kStop, On(VPNStatus::Reasserting), On(VPNStatus::Disconnected)},
       kExitStopped, {reconnecting, reconnecting, disconnected}, 1},
      {"stop during a dial", {kStop, On(VPNStatus::Disconnected)}, kExitStopped, {disconnected}, 1},
      {"stop during a dial that became a tunnel",
       {kStop, On(VPNStatus::Connecting), On(VPNStatus::Disconnecting), On(VPNStatus::Shutdown)},
       kExitStopped, {establishing}, 2},
      {"stop while connected",
       {On(VPNStatus::Connecting), On(VPNStatus::Connected), kStop, On(VPNStatus::Disconnecting),
        On(VPNStatus::Disconnected), On(VPNStatus::Shutdown)},
       kExitStopped, {establishing, connected, disconnected}, 1},
      {"limit reached",
       {On(VPNStatus::Connecting), On(VPNStatus::Shutdown), On(VPNStatus::Reasserting), On(VPNStatus::Connecting),
        On(VPNStatus::Shutdown), kLimit, On(VPNStatus::Disconnected)},
       kExitAttemptsExhausted, {establishing, reconnecting, establishing, disconnected}, 0},
      {"limit reached by failed dials", {On(VPNStatus::Reasserting), kLimit, On(VPNStatus::Disconnected)},
       kExitAttemptsExhausted, {reconnecting, disconnected}, 0},
      // The report comes on its own road and may overtake the last tunnel's events.
      {"limit reported before the last tunnel's Shutdown",
       {On(VPNStatus::Connecting), kLimit, On(VPNStatus::Shutdown), On(VPNStatus::Disconnected)},
       kExitAttemptsExhausted, {establishing, disconnected}, 0},
      {"stop, then the limit", {On(VPNStatus::Reasserting), kStop, kLimit, On(VPNStatus::Disconnected)},
       kExitStopped, {reconnecting, disconnected}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be new for each case: apart from tunnel_running, the reactions set flags and do not
    // clear them, so a stop in one case would turn the next case's code into 0.
    RunState state;
    Course course = Feed(state, c.steps);
    EXPECT_EQ(course.exit_code, c.exit_code);
    EXPECT_EQ(course.lines, c.lines);
    EXPECT_EQ(course.disconnects, c.disconnects);
  }
}

}  // namespace
}  // namespace vexlo::cli
