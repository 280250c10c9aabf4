// The agent of the test build of the program. Without VEXLO_TEST_AGENT_EVENTS it starts, never
// connects and reports no connection, so that start-up, import and shutdown run without a
// server. With it (status names separated by ",", e.g. "Connecting,Shutdown,Reasserting") a
// ConnectProfile succeeds and queues those events as the service would send them; until its
// Disconnect the agent reports an idle client, as the service does during a dial or a retry
// wait, and its Disconnect then sends the service's final Disconnected.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/tray/app_agent.h"
#include "common/log/log.h"

namespace vexlo::tray {
namespace {

std::optional<std::vector<event::VPNStatus>> ScriptedEvents() {
  const char* value = std::getenv("VEXLO_TEST_AGENT_EVENTS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::vector<event::VPNStatus> events;
  std::stringstream names{std::string(value)};
  for (std::string name; std::getline(names, name, ',');) {
    for (auto status = event::VPNStatus::Invalid; status <= event::VPNStatus::Error;
         status = static_cast<event::VPNStatus>(static_cast<std::int64_t>(status) + 1)) {
      if (event::ToText(status) == name) events.push_back(status);
    }
  }
  return events;
}

class FakeAgent final : public AppAgent {
 public:
  Error Start() override {
    log::Debug("startInfo: ", "");
    events_ = std::make_shared<EventChannel>(10);
    return {};
  }
  core::VPNConnectionStatus Status() override {
    std::lock_guard lock(mutex_);
    return trying_ ? core::ConnectionStatusIdle : core::ConnectionStatusNone;
  }
  void Disconnect(bool force) override {
    log::Info("fake agent: disconnect, force=", force);
    std::lock_guard lock(mutex_);
    if (!trying_) return;
    trying_ = false;
    events_->TrySend(event::NewStatus(event::VPNStatus::Disconnected));
  }
  Error ConnectProfile(const profile::VPNProfile&) override {
    if (!script_) return Error::New("no server in this test");
    std::lock_guard lock(mutex_);
    if (trying_) return core::ErrInvalidStatus;
    trying_ = true;
    for (event::VPNStatus status : *script_) events_->TrySend(event::NewStatus(status));
    return {};
  }
  std::shared_ptr<EventChannel> EventChan() override { return events_; }

 private:
  const std::optional<std::vector<event::VPNStatus>> script_ = ScriptedEvents();
  std::shared_ptr<EventChannel> events_;
  std::mutex mutex_;  // guards trying_ and the order of the queued events
  bool trying_ = false;
};

}  // namespace

std::unique_ptr<AppAgent> NewInprocAgent() { return std::make_unique<FakeAgent>(); }

}  // namespace vexlo::tray
