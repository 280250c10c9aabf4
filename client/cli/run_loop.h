// Inside the vexlo program only. The main task of a connected `vexlo connect` run: what it
// waits for, and the loop that takes each input in turn until the run's end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/cli/notifications.h"
#include "client/cli/status_board.h"
#include "common/errors/error.h"
#include "common/event/event.h"
#include "common/sync/channel.h"

namespace vexlo::agent {
class ClientAgent;
}  // namespace vexlo::agent

namespace vexlo::cli {

// What the main task waits for: an agent event, a signal, a disconnect asked on the control
// socket, a wait before the next attempt, or the end of the attempts.
struct Input {
  enum class Kind { kEvent, kSignal, kDisconnectRequest, kRetryScheduled, kAttemptsExhausted };
  Kind kind = Kind::kEvent;
  event::VPNStatusEvent event;
  int signal = 0;
  std::chrono::milliseconds wait{0};  // kRetryScheduled, with its cause in event.Error
};
using InputChannel = sync::Channel<Input>;

// How long a stop may take before vexlo gives up waiting for the tunnel's Shutdown.
inline constexpr std::chrono::seconds kStopTimeout{15};

// The name of a stop signal, for the log ("SIGTERM").
const char* SignalName(int signal);

// Takes the inputs of a run whose connect was asked: keeps the status board and the service
// manager told, prints each notification as one line on standard output, asks the agent to
// disconnect when a stop or the end of the attempts calls for it, and ends with the run's exit
// status once the service's final event arrives. An error when the tunnel does not close
// within kStopTimeout of the first stop.
class RunLoop {
 public:
  RunLoop(InputChannel& inputs, StatusBoard& board, agent::ClientAgent& agent)
      : inputs_(inputs), board_(board), agent_(agent) {}

  Result<int> Run();

 private:
  Reaction Take(const Input& input);
  Reaction OnStop(const Input& input);
  void Report(const Reaction& reaction);

  InputChannel& inputs_;
  StatusBoard& board_;
  agent::ClientAgent& agent_;
  RunState state_;
  bool stopping_ = false;  // STOPPING=1 was sent
  std::string ready_;      // "READY=1\n" to send with the next status line
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace vexlo::cli
