// InprocAgent: forwards to the connection service it owns and subscribes the application.
#include "client/core/agent/agent.h"

#include "client/core/agent/default_protocols.h"

namespace vexlo::agent {

namespace {
// Start and Stop must pass the same name, since Stop closes the queue that Start opened under it.
constexpr const char* kSubscriber = "inproc";
}

// The static is made on the first call, and C++ makes that safe when several threads call at once.
// Agents in one process share this queue.
std::shared_ptr<service::AgentChannel> AgentChan() {
  static const auto channel = std::make_shared<service::AgentChannel>(0);
  return channel;
}

InprocAgent::InprocAgent(service::ServiceOptions options)
    : service(std::make_unique<service::VPNService>(std::move(options))) {}

InprocAgent::~InprocAgent() = default;

Error InprocAgent::Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                           const core::VPNConfiguration& configuration) {
  return service->Connect(server, credential, configuration);
}

Error InprocAgent::ConnectProfile(const profile::VPNProfile& profile) { return service->ConnectProfile(profile); }

void InprocAgent::Disconnect(bool force) { service->Disconnect(force); }

// The lock covers only the copy of the pointer. The caller waits on its own copy, so a long
// receive does not hold up Start.
std::shared_ptr<service::SubscriberChannel> InprocAgent::EventChan() {
  std::lock_guard lock(mutex_);
  return pollChan;
}

void InprocAgent::Reload() { service->Reload(); }

// Subscribing comes before the service starts, so the queue is already there for the first events
// of the loop.
Error InprocAgent::Start(const platform::StartInfo& /*info*/) {
  {
    std::lock_guard lock(mutex_);
    pollChan = service->OpenPollChan(kSubscriber);
  }
  return service->Start(AgentChan());
}

core::VPNConnectionStatus InprocAgent::Status() { return service->Status(); }

// Unsubscribing first keeps the events of the shutdown itself off the application's queue.
// pollChan stays set, so EventChan still returns the old queue afterwards.
void InprocAgent::Stop(const Error& err) {
  service->ClosePollChan(kSubscriber);
  service->Stop(err);
}

std::unique_ptr<ClientAgent> New() {
  service::ServiceOptions options;
  options.protocols = DefaultProtocols;
  return New(std::move(options));
}

std::unique_ptr<ClientAgent> New(service::ServiceOptions options) {
  return std::make_unique<InprocAgent>(std::move(options));
}

}  // namespace vexlo::agent
