// The application's view of the client core's in-process agent.
#include "client/core/agent/agent.h"
#include "client/core/platform/start_info.h"
#include "client/tray/application.h"
#include "common/log/log.h"

namespace vexlo::tray {
namespace {

// Passes the tray's AppAgent calls on to a client core agent in the same process and returns its
// results unchanged. The adapter owns that agent and creates it during its own construction, so it
// exists before Start is called; Start adds only the start information and a debug line.
class InprocAgentAdapter final : public AppAgent {
 public:
  Error Start() override {
    platform::StartInfo info;  // management socket and password both empty
    log::Debug("startInfo: ", info.ManagementSocket);
    return agent_->Start(info);
  }
  core::VPNConnectionStatus Status() override { return agent_->Status(); }
  void Disconnect(bool force) override { agent_->Disconnect(force); }
  Error ConnectProfile(const profile::VPNProfile& profile) override { return agent_->ConnectProfile(profile); }
  std::shared_ptr<EventChannel> EventChan() override { return agent_->EventChan(); }

 private:
  std::unique_ptr<agent::ClientAgent> agent_ = agent::New();
};

}  // namespace

std::unique_ptr<AppAgent> NewInprocAgent() { return std::make_unique<InprocAgentAdapter>(); }

}  // namespace vexlo::tray
