// What the application needs of the client core's agent. Portable, so that the rules built on
// it are tested on every platform.
#pragma once

#include <memory>

#include "client/core/common/common.h"
#include "common/errors/error.h"
#include "common/event/event.h"
#include "common/profile/profile.h"
#include "common/sync/channel.h"

namespace vexlo::tray {

using EventChannel = sync::Channel<event::VPNStatusEvent>;

// Thread-safe, as the agent is.
class AppAgent {
 public:
  virtual ~AppAgent() = default;
  // Starts the agent with an empty start-information record (logged as "startInfo: ").
  virtual Error Start() = 0;
  virtual core::VPNConnectionStatus Status() = 0;
  // Ends the tunnel, the dial or the retry wait; the service's events tell when it is over.
  virtual void Disconnect(bool force) = 0;
  virtual Error ConnectProfile(const profile::VPNProfile& profile) = 0;
  // The status events of the core; null before Start.
  virtual std::shared_ptr<EventChannel> EventChan() = 0;
};

// The in-process agent of the client core (a fake one in the test build of the program).
std::unique_ptr<AppAgent> NewInprocAgent();

}  // namespace vexlo::tray
