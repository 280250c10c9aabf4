// The connection as the tray shows it: whether the Connect entry offers "Connect" or
// "Disconnect", the notification for each status event, and what the entry does when chosen.
// Portable: the application wires it to the tray's menu and to the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/tray/app_agent.h"
#include "common/event/event.h"
#include "common/profile/profile.h"

namespace vexlo::tray {

// The balloon text for a status event, or nothing.
std::optional<std::string> StatusNotification(const event::VPNStatusEvent& event);

// The entry offers "Disconnect" while anything runs that the user may want to end: a tunnel,
// a dial, or a wait before the next attempt. The service ends every request with Disconnected
// or Error, which bring back "Connect"; Reasserting means that another attempt follows.
//
// Thread-safe: the status event task and the menu actions on the main thread share it. The
// flag and the entry's label change together, under one lock, so that the two never disagree.
class ConnectionState {
 public:
  // show(true) makes the entry say "Disconnect", show(false) "Connect". It is called under the
  // state's lock, only when the offer changes, and must not call back into this object.
  explicit ConnectionState(std::function<void(bool connected)> show);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // The entry offers "Disconnect".
  bool Connected() const;
  // Nothing runs any more: the service has ended its request (or has none) and the last tunnel
  // has shut down.
  bool NothingRuns() const;

  // Status event task: takes the event into the state; answers the notification to show.
  std::optional<std::string> OnStatusEvent(const event::VPNStatusEvent& event);

  // The Connect/Disconnect entry (main thread). With "Disconnect" offered, the agent's
  // Disconnect(false) ends whatever runs; the offer changes when the service's final event
  // arrives. Otherwise the profile is handed to the agent and "Disconnect" is offered at once,
  // since the dial may take a while before Connecting arrives. Answers the notification to show.
  std::optional<std::string> OnConnectCommand(AppAgent& agent, const profile::VPNProfile* profile);

 private:
  void Offer(bool connected);  // with mutex_ held

  const std::function<void(bool)> show_;
  mutable std::mutex mutex_;
  bool connected_ = false;       // vpnConnected: the entry offers "Disconnect"
  bool tunnel_ = false;          // a tunnel began (Connecting) and has not shut down yet
  std::uint64_t events_ = 0;     // status events taken so far
};

}  // namespace vexlo::tray
