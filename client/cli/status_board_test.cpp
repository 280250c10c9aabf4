#include "client/cli/status_board.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace vexlo::cli {
namespace {

using event::VPNStatus;

// The time is fixed by the caller rather than taken from the clock, so connected_since can be
// compared exactly.
event::VPNStatusEvent Status(VPNStatus status, const char* error = nullptr, std::int64_t time = 1765800000) {
  event::VPNStatusEvent e = event::NewStatus(status);
  e.Time = time;
  if (error) e.Error = Error::New(error);
  return e;
}

// A lost tunnel: "reconnecting" with the cause and the time of the next attempt stands
// through the old tunnel's Shutdown and the failed dials, until an attempt begins or the user
// stops the run.
TEST(StatusBoard, ShowsTheNextAttemptWhileReconnecting) {
  using std::chrono::milliseconds;
  StatusBoard board("work");
  board.OnEvent(Status(VPNStatus::Connected, nullptr, 1765800100));
  board.OnRetryScheduled(milliseconds(2375), Error::New("connection timed out"), 1765800200);
  board.OnEvent(Status(VPNStatus::Reasserting, "connection timed out"));
  board.OnEvent(Status(VPNStatus::Shutdown));
  control::TunnelStatus s = board.Recorded();
  EXPECT_EQ(s.state, "reconnecting");
  EXPECT_EQ(s.next_attempt, 1765800203);  // rounded up to the whole second
  EXPECT_EQ(s.last_error, "connection timed out");
  EXPECT_EQ(s.connected_since, 0);

  // A dial that fails: the next wait, with the dial's error.
  board.OnRetryScheduled(milliseconds(4000), Error::New("dial tcp 198.18.0.1:443: connection refused"), 1765800210);
  s = board.Recorded();
  EXPECT_EQ(s.state, "reconnecting");
  EXPECT_EQ(s.next_attempt, 1765800214);
  EXPECT_EQ(s.last_error, "dial tcp 198.18.0.1:443: connection refused");

  board.OnEvent(Status(VPNStatus::Connecting));
  s = board.Recorded();
  EXPECT_EQ(s.state, "Connecting");
  EXPECT_EQ(s.next_attempt, 0);

  board.OnRetryScheduled(milliseconds(8000), Error(), 1765800300);
  board.OnStopRequested();
  board.OnRetryScheduled(milliseconds(16000), Error(), 1765800310);  // queued before the stop was seen
  s = board.Recorded();
  EXPECT_EQ(s.state, "Stopping");
  EXPECT_EQ(s.next_attempt, 0);
}

TEST(StatusBoard, FollowsTheRun) {
  StatusBoard board("work");
  control::TunnelStatus s = board.Recorded();
  EXPECT_EQ(s.name, "work");
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.state, "Starting");
  board.SetServer("198.18.1.1:443");

  const struct {
    event::VPNStatusEvent event;
    bool stop_first;  // OnStopRequested before the event
    const char* state;
    std::int64_t connected_since;
    const char* last_error;
  } steps[] = {
      {Status(VPNStatus::Connecting), false, "Connecting", 0, ""},
      {Status(VPNStatus::Connected, nullptr, 1765800100), false, "Connected", 1765800100, ""},
      // The tunnel drops and comes back: the time connected starts again.
      {Status(VPNStatus::Reasserting, "read: connection reset"), false, "reconnecting", 0, "read: connection reset"},
      {Status(VPNStatus::Connected, nullptr, 1765800200), false, "Connected", 1765800200, "read: connection reset"},
      // Stopping shows until the final word, and the tunnel counts as up until it is down.
      {Status(VPNStatus::Disconnecting), true, "Stopping", 1765800200, "read: connection reset"},
      {Status(VPNStatus::Disconnected), false, "Disconnected", 0, "read: connection reset"},
  };
  for (const auto& step : steps) {
    if (step.stop_first) board.OnStopRequested();
    board.OnEvent(step.event);
    s = board.Recorded();
    EXPECT_EQ(s.state, step.state);
    EXPECT_EQ(s.connected_since, step.connected_since) << step.state;
    EXPECT_EQ(s.last_error, step.last_error) << step.state;
    EXPECT_EQ(s.server, "198.18.1.1:443");
    EXPECT_GE(s.connected_seconds, 0);
    if (step.connected_since == 0) {
      EXPECT_EQ(s.connected_seconds, 0);
    }
  }

  event::VPNStatusEvent other = Status(VPNStatus::Error, "x");
  other.Type = "other";
  board.OnEvent(other);  // not a status event: no change
  EXPECT_EQ(board.Recorded().state, "Disconnected");
}

}  // namespace
}  // namespace vexlo::cli
