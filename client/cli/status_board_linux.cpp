// The status record of a running tunnel.
#include "client/cli/status_board.h"

#include <unistd.h>

#include "client/core/protocols/simpletunnelext/tunnel_report.h"

namespace vexlo::cli {
namespace {

// Keeps one record of a tunnel's run, which status events, scheduled retries and a stop request
// update under mutex_, since they may come from different threads than the readers. Recorded hands
// out a copy of that record with the connected time worked out, and Snapshot adds the interface,
// routes and traffic counters that it asks for at the moment of the call.
constexpr const char* kReconnecting = "reconnecting";  // the state between a lost tunnel and the next

}  // namespace

StatusBoard::StatusBoard(std::string name) {
  status_.name = std::move(name);
  status_.pid = getpid();
  status_.state = "Starting";
}

void StatusBoard::SetServer(std::string server) {
  std::lock_guard lock(mutex_);
  status_.server = std::move(server);
}

void StatusBoard::OnEvent(const event::VPNStatusEvent& event) {
  if (event.Type != event::kEventTypeStatus) return;
  std::lock_guard lock(mutex_);
  // Once stopping, only the final word replaces "Stopping". The end of a lost tunnel
  // (Shutdown) leaves "reconnecting" standing: the next attempt is what comes.
  const bool final = event.Status == event::VPNStatus::Disconnected || event.Status == event::VPNStatus::Error ||
                     event.Status == event::VPNStatus::Shutdown;
  const bool keep = status_.state == "Stopping" ? !final
                                                : event.Status == event::VPNStatus::Shutdown && status_.state == kReconnecting;
  if (!keep) status_.state = event.Status == event::VPNStatus::Reasserting ? kReconnecting : event::ToText(event.Status);
  // Reasserting and Shutdown of the lost tunnel can arrive after OnRetryScheduled, so they must
  // not wipe the attempt time it set.
  if (event.Status != event::VPNStatus::Reasserting && event.Status != event::VPNStatus::Shutdown) {
    status_.next_attempt = 0;
  }
  switch (event.Status) {
    case event::VPNStatus::Connected:
      status_.connected_since = event.Time;
      // Elapsed time is measured on the steady clock, so setting the wall clock does not distort
      // it; event.Time only supplies the start time shown.
      connected_at_ = std::chrono::steady_clock::now();
      break;
    case event::VPNStatus::Disconnecting:
      break;
    default:
      status_.connected_since = 0;
      break;
  }
  // An event without an error leaves the earlier text, so the cause of a drop is still readable
  // after the reconnect.
  if (event.Error) status_.last_error = event.Error.Message();
}

void StatusBoard::OnStopRequested() {
  std::lock_guard lock(mutex_);
  status_.state = "Stopping";
  status_.next_attempt = 0;
}

void StatusBoard::OnRetryScheduled(std::chrono::milliseconds wait, const Error& cause, std::int64_t now_unix) {
  std::lock_guard lock(mutex_);
  if (status_.state == "Stopping") return;
  status_.state = kReconnecting;
  status_.connected_since = 0;
  // Rounds up to whole seconds: 2375 ms gives 3374 / 1000 = 3, while 4000 ms stays 4.
  status_.next_attempt = now_unix + (wait.count() + 999) / 1000;
  if (cause) status_.last_error = cause.Message();
}

control::TunnelStatus StatusBoard::Recorded() const {
  std::lock_guard lock(mutex_);
  control::TunnelStatus s = status_;
  // connected_at_ holds a meaningful time only while connected_since is set.
  if (s.connected_since != 0) {
    s.connected_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - connected_at_).count();
  }
  return s;
}

control::TunnelStatus StatusBoard::Snapshot() const {
  // Recorded releases mutex_ before returning, so ReportTunnel runs without it and events are not
  // held up.
  control::TunnelStatus s = Recorded();
  const client::TunnelReport tunnel = client::ReportTunnel();
  s.tunnel_interface = tunnel.Interface;
  s.tunnel_address = tunnel.Address;
  for (const routingtable::RouteEntry& r : tunnel.Routes) {
    s.routes.push_back(control::RouteInfo{r.CIDR(), r.Gateway, r.Interface});
  }
  s.bytes_in = tunnel.BytesIn;
  s.bytes_out = tunnel.BytesOut;
  s.packets_in = tunnel.PacketsIn;
  s.packets_out = tunnel.PacketsOut;
  return s;
}

}  // namespace vexlo::cli
