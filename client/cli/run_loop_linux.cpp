// The main task of a connected run: each input taken in turn, its notifications printed and
// told to the service manager.
#include <signal.h>

#include <cstdio>
#include <vector>

#include "client/cli/run_loop.h"
#include "client/cli/service_notify.h"
#include "client/core/agent/agent.h"
#include "common/log/log.h"

namespace vexlo::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// Tells the service manager (when $NOTIFY_SOCKET names one) what the run is doing: READY=1
// once connected, STOPPING=1 when stopping begins, and each notification as STATUS.
void TellServiceManager(const std::string& state) {
  if (Error e = NotifyServiceManager(state)) log::Warn("service manager notification failed: ", e);
}

}  // namespace

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

Result<int> RunLoop::Run() {
  for (;;) {
    sync::RecvStatus status = sync::RecvStatus::kTimeout;
    auto input = inputs_.RecvUntil(deadline_, &status);
    if (!input)
      return Error::New("the tunnel did not close within " + std::to_string(kStopTimeout.count()) + " seconds");
    const Reaction reaction = Take(*input);
    Report(reaction);
    if (reaction.disconnect) agent_.Disconnect(true);
    // The run ends with the service's final event: a stop during a dial or a retry wait
    // is over when its Disconnected arrives, a reached limit likewise.
    if (reaction.exit_code) return *reaction.exit_code;
  }
}

Reaction RunLoop::Take(const Input& input) {
  switch (input.kind) {
    case Input::Kind::kEvent:
      log::Info("client event: ", input.event);
      board_.OnEvent(input.event);
      if (input.event.Type == event::kEventTypeStatus && input.event.Status == event::VPNStatus::Connected) {
        ready_ = "READY=1\n";
      }
      return OnStatusEvent(state_, input.event);
    case Input::Kind::kSignal:
    case Input::Kind::kDisconnectRequest:
      return OnStop(input);
    case Input::Kind::kRetryScheduled:
      board_.OnRetryScheduled(input.wait, input.event.Error, UnixNow());
      return Reaction{};
    case Input::Kind::kAttemptsExhausted:
      return OnAttemptsExhausted(state_);
  }
  return Reaction{};
}

Reaction RunLoop::OnStop(const Input& input) {
  if (input.kind == Input::Kind::kSignal) {
    log::Info(std::string("received ") + SignalName(input.signal) + ", disconnecting");
  } else {
    log::Info("disconnect requested, disconnecting");
  }
  board_.OnStopRequested();
  Reaction reaction = OnStopRequested(state_);
  if (!stopping_) TellServiceManager("STOPPING=1");
  stopping_ = true;
  if (deadline_ == Clock::time_point::max()) deadline_ = Clock::now() + kStopTimeout;
  return reaction;
}

// Prints the notifications and tells them to the service manager, READY=1 with the first
// after the tunnel came up.
void RunLoop::Report(const Reaction& reaction) {
  Print(reaction.lines);
  for (const std::string& line : reaction.lines) TellServiceManager(ready_ + "STATUS=" + line);
  ready_.clear();
}

}  // namespace vexlo::cli
