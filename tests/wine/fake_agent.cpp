// The agent of the test build of the program. Without VEXLO_TEST_AGENT_EVENTS it starts, never
// connects and reports no connection, so that start-up, import and shutdown run without a
// server.
//
// With it, a ConnectProfile succeeds and queues the events it names, as the service would send
// them: status names separated by "," ("Connecting,Shutdown,Reasserting"), where "Error" carries
// a lost connection and "AuthError" the refusal of the credentials. The agent follows them as
// the service does: a tunnel runs from Connecting to Shutdown (Status 2), the request runs
// until its Disconnected or Error (Status 1 without a tunnel, as during a dial or a retry
// wait), and a Disconnect ends what runs with the events the service would send.
//
// With VEXLO_TEST_AGENT_IGNORES_DISCONNECT set as well, a Disconnect is logged and answered by
// no event at all: an agent whose connection never reports its end.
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

using event::VPNStatus;

std::optional<std::vector<event::VPNStatusEvent>> ScriptedEvents() {
  const char* value = std::getenv("VEXLO_TEST_AGENT_EVENTS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::vector<event::VPNStatusEvent> events;
  std::stringstream names{std::string(value)};
  for (std::string name; std::getline(names, name, ',');) {
    if (name == "AuthError") {
      events.push_back(event::NewStatus(VPNStatus::Error));
      events.back().Error = core::ErrAuthFail;
      continue;
    }
    for (auto status = VPNStatus::Invalid; status <= VPNStatus::Error;
         status = static_cast<VPNStatus>(static_cast<std::int64_t>(status) + 1)) {
      if (event::ToText(status) != name) continue;
      events.push_back(event::NewStatus(status));
      if (status == VPNStatus::Error) events.back().Error = Error::New("the connection was lost");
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
    if (tunnel_) return core::ConnectionStatusActive;
    return trying_ ? core::ConnectionStatusIdle : core::ConnectionStatusNone;
  }
  void Disconnect(bool force) override {
    log::Info("fake agent: disconnect, force=", force);
    if (ignores_disconnect_) return;
    std::lock_guard lock(mutex_);
    if (trying_) Queue(event::NewStatus(VPNStatus::Disconnected));
    if (tunnel_) Queue(event::NewStatus(VPNStatus::Shutdown));
  }
  Error ConnectProfile(const profile::VPNProfile&) override {
    if (!script_) return Error::New("no server in this test");
    std::lock_guard lock(mutex_);
    if (trying_ || tunnel_) return core::ErrInvalidStatus;
    trying_ = true;
    for (const auto& e : *script_) Queue(e);
    return {};
  }
  std::shared_ptr<EventChannel> EventChan() override { return events_; }

 private:
  void Queue(const event::VPNStatusEvent& e) {
    switch (e.Status) {
      case VPNStatus::Connecting:
      case VPNStatus::Connected: tunnel_ = true; break;
      case VPNStatus::Shutdown: tunnel_ = false; break;
      case VPNStatus::Disconnected:
      case VPNStatus::Error: trying_ = false; break;
      default: break;
    }
    events_->TrySend(e);
  }

  const std::optional<std::vector<event::VPNStatusEvent>> script_ = ScriptedEvents();
  const bool ignores_disconnect_ = std::getenv("VEXLO_TEST_AGENT_IGNORES_DISCONNECT") != nullptr;
  std::shared_ptr<EventChannel> events_;
  std::mutex mutex_;     // guards the flags and the order of the queued events
  bool trying_ = false;  // the request runs: no Disconnected or Error yet
  bool tunnel_ = false;  // between Connecting and Shutdown
};

}  // namespace

std::unique_ptr<AppAgent> NewInprocAgent() { return std::make_unique<FakeAgent>(); }

}  // namespace vexlo::tray
