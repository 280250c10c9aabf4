// The tray's connection state: status events and the Connect/Disconnect entry.
#include "client/tray/connection_state.h"

#include <utility>

#include "client/core/common/common.h"
#include "client/core/common/status_notifications.h"

namespace vexlo::tray {

using event::VPNStatus;

std::optional<std::string> StatusNotification(const event::VPNStatusEvent& e) {
  return core::StatusNotificationText(e);
}

ConnectionState::ConnectionState(std::function<void(bool connected)> show) : show_(std::move(show)) {}

bool ConnectionState::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool ConnectionState::NothingRuns() const {
  std::lock_guard lock(mutex_);
  return !connected_ && !tunnel_;
}

void ConnectionState::Offer(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  if (show_) show_(connected);
}

std::optional<std::string> ConnectionState::OnStatusEvent(const event::VPNStatusEvent& e) {
  if (e.Type != event::kEventTypeStatus) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    ++events_;
    switch (e.Status) {
      case VPNStatus::Connecting:
      case VPNStatus::Connected:
        tunnel_ = true;
        Offer(true);
        break;
      case VPNStatus::Reasserting:
        // Another attempt follows: a tunnel reopens at once, a failed attempt after a wait.
        Offer(true);
        break;
      case VPNStatus::Disconnected:
      case VPNStatus::Error:
        // The service has given up the request; a tunnel still ends with its Shutdown.
        Offer(false);
        break;
      case VPNStatus::Shutdown:
        tunnel_ = false;
        break;
      default:
        break;
    }
  }
  return StatusNotification(e);
}

std::optional<std::string> ConnectionState::OnConnectCommand(AppAgent& agent, const profile::VPNProfile* profile) {
  std::uint64_t seen = 0;
  {
    std::unique_lock lock(mutex_);
    if (connected_) {
      lock.unlock();
      agent.Disconnect(false);
      return std::nullopt;
    }
    if (profile == nullptr) return "A configuration profile must first be imported";
    // Offered before the request goes out, so that no event of the new request (its final
    // Disconnected included) can come before it and be overwritten.
    Offer(true);
    seen = events_;
  }
  Error error = agent.ConnectProfile(*profile);
  if (!error) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Events that came meanwhile belong to a request that still runs: they decide the offer.
    if (events_ == seen) Offer(false);
  }
  return "VPN start error: " + error.Message();
}

}  // namespace vexlo::tray
