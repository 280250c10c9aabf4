// The agent: the one object through which the application drives the client core.
#pragma once

#include <memory>
#include <mutex>

#include "client/core/common/common.h"
#include "client/core/platform/start_info.h"
#include "client/core/service/service.h"
#include "common/errors/error.h"
#include "common/profile/profile.h"

namespace vexlo::agent {

// What the application calls. Every operation runs on the caller's task and is thread-safe.
class ClientAgent {
 public:
  virtual ~ClientAgent() = default;
  virtual Error Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                        const core::VPNConfiguration& configuration) = 0;
  virtual Error ConnectProfile(const profile::VPNProfile& profile) = 0;
  // The flag goes through to the protocol client unchanged.
  virtual void Disconnect(bool force) = 0;
  // The application's event queue ("inproc" subscriber, 10 events); null before Start.
  virtual std::shared_ptr<service::SubscriberChannel> EventChan() = 0;
  // Disconnect(true); settings are not reloaded.
  virtual void Reload() = 0;
  // Subscribes "inproc" and starts the service loop. Call once; always returns no error.
  virtual Error Start(const platform::StartInfo& info) = 0;
  virtual core::VPNConnectionStatus Status() = 0;
  // Unsubscribes "inproc" (the event queue is not closed) and stops the service, which waits
  // until the holder of AgentChan() takes its stop record.
  virtual void Stop(const Error& err) = 0;
};

// The process-wide agent queue (no buffer) that Start passes to the service.
std::shared_ptr<service::AgentChannel> AgentChan();

// Owns a connection service in this process and forwards to it.
class InprocAgent final : public ClientAgent {
 public:
  explicit InprocAgent(service::ServiceOptions options);
  ~InprocAgent() override;

  Error Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                const core::VPNConfiguration& configuration) override;
  Error ConnectProfile(const profile::VPNProfile& profile) override;
  void Disconnect(bool force) override;
  std::shared_ptr<service::SubscriberChannel> EventChan() override;
  void Reload() override;
  Error Start(const platform::StartInfo& info) override;
  core::VPNConnectionStatus Status() override;
  void Stop(const Error& err) override;

 private:
  const std::unique_ptr<service::VPNService> service;  // owned
  std::mutex mutex_;                                    // guards pollChan
  std::shared_ptr<service::SubscriberChannel> pollChan;  // set by Start
};

// An agent whose service makes the protocol clients this build knows (DefaultProtocols).
std::unique_ptr<ClientAgent> New();
// The same with the service's collaborators replaced (tests).
std::unique_ptr<ClientAgent> New(service::ServiceOptions options);

}  // namespace vexlo::agent
