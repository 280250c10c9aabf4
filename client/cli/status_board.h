// What a running `vexlo connect` tells its control socket: the run's own record (state,
// server, time connected, last error) kept from the agent's events, joined at each question
// with what the host shows now (tunnel device, address, routes, counters). Linux only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/cli/control_protocol.h"
#include "common/errors/error.h"
#include "common/event/event.h"

namespace vexlo::cli {

// Thread-safe: the main task records, the control socket's task asks.
class StatusBoard {
 public:
  explicit StatusBoard(std::string name);

  // "host:port", once the profile is read.
  void SetServer(std::string server);
  void OnEvent(const event::VPNStatusEvent& event);
  // The user asked to stop (a signal or the control socket).
  void OnStopRequested();
  // The service waits before its next attempt: state "reconnecting" with the cause (when there
  // is one) and the attempt's time, now_unix plus wait (rounded up to a whole second).
  void OnRetryScheduled(std::chrono::milliseconds wait, const Error& cause, std::int64_t now_unix);

  // The record alone (tests).
  control::TunnelStatus Recorded() const;
  // The record with the device, its address, the installed routes and the counters.
  control::TunnelStatus Snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards status_ and connected_at_
  control::TunnelStatus status_;
  std::chrono::steady_clock::time_point connected_at_;
};

}  // namespace vexlo::cli
