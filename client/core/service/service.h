// VPNService: turns connect requests into running tunnels, retries failed attempts and relays
// every status event of the protocol client to the subscribers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/core/common/common.h"
#include "client/core/firewall/firewall.h"
#include "common/errors/error.h"
#include "common/event/event.h"
#include "common/profile/profile.h"
#include "common/sync/channel.h"
#include "common/sync/stop.h"

namespace vexlo::regions {
class ServerListRefresh;
}

namespace vexlo::service {

// One connect request: a profile (from ConnectProfile) or the three records (from Connect).
struct VPNConnectRequest {
  std::shared_ptr<const profile::VPNProfile> Profile;
  std::shared_ptr<const core::VPNServer> Server;
  std::shared_ptr<const core::VPNCredential> Credential;
  std::shared_ptr<const core::VPNConfiguration> Configuration;

  // "[VPNConnectRequest profile=%v]" or "[VPNConnectRequest server=%v username=%s]".
  std::string String() const;
  // Forwarded to the profile; they fail (or are false) for a request without one.
  Result<std::shared_ptr<const cryptoutil::TlsIdentity>> ClientCertificate() const;
  bool IsValid() const;
  Result<std::string> JSON() const;
};

using AgentChannel = sync::Channel<std::shared_ptr<const core::AgentEvent>>;
using SubscriberChannel = sync::Channel<event::VPNStatusEvent>;
using StartChannel = sync::Channel<VPNConnectRequest>;

// Makes the protocol client that a server's protocol names, or null when the name is unknown.
// service is the client's IVPNService; it outlives every client made for it.
using ProtocolFactory =
    std::function<std::shared_ptr<core::IVPNProtocol>(std::string_view protocol, core::IVPNService& service)>;

// Time as the service loop sees it, replaceable so that tests of the retry schedule run fast.
class Clock {
 public:
  virtual ~Clock() = default;
  // Now, in whole Unix seconds.
  virtual std::int64_t NowUnix() = 0;
  // Blocks for delay, or less once wake is requested. Called on the service loop only.
  virtual void Sleep(std::chrono::milliseconds delay, const sync::StopToken& wake) = 0;
};
std::shared_ptr<Clock> SystemClock();

struct ServiceOptions {
  ProtocolFactory protocols;          // required
  std::shared_ptr<Clock> clock;       // null: SystemClock()
  std::function<Error()> removeRoutes;  // null: the process-wide routing table's RemoveAll
  // Called on the service loop when a request is given up because its attempts reached
  // Settings.MaxRetries (after "exceeded maximum number of connection attempts"), before the
  // Disconnected event that ends the request. Must not block. May be null.
  std::function<void()> attemptsExhausted;
  // When set, a tunnel that is lost (an Error status that is not one of the server's refusals,
  // core::IsRefusal) does not end the request once a tunnel of the request has been connected:
  // the Disconnected becomes Reasserting carrying the cause, the Error itself is not passed on,
  // and the next attempt follows on the retry schedule with a fresh budget of attempts. An
  // Error before the request's first Connected (a refused set-up) still ends it. Off: an Error
  // always ends the request.
  bool retryLostConnections = false;
  // A random source, uniform in [0, 1), called on the service loop: when set, each retry delay
  // is spread by up to a quarter either way (the schedule's 2 s wait lasts 1.5 to 2.5 s), so
  // that clients that lost the same server do not all return at the same moment. Null: the
  // delays are exact.
  std::function<double()> random;
  // Called on the service loop before each retry wait with the wait's length and its cause:
  // the failed start's error, the lost connection's, or none (a tunnel closed before its open
  // result). Must not block. May be null.
  std::function<void(std::chrono::milliseconds wait, const Error& cause)> retryScheduled;
};

// delay spread by up to a quarter either way: unit 0 gives three quarters of it, unit 0.5 the
// delay itself, and units towards 1 five quarters; whole milliseconds.
std::chrono::milliseconds SpreadDelay(std::chrono::seconds delay, double unit);

// Thread-safe: every public operation may be called from any task. The service loop is the
// only task of its own; the destructor stops and joins it (and the server list refresh).
//
// The held protocol client (`Protocol`) is replaced at every attempt and dropped on its
// Shutdown event, or when the attempts of a request end while it runs no tunnel.
//
// What the subscribers see of one request: the client's events, except that a Disconnected
// becomes Reasserting when a reconnect follows (and stays Disconnected when an Error or the
// user ended the tunnel). An attempt that ends before Connected is followed by Reasserting
// (once per wait) and a retry after the growing delay. When the service stops trying (the
// user's Disconnect, the attempt limit, an Error) the last status it sends is Disconnected or
// Error, so a front end always knows that nothing runs any more. With retryLostConnections a
// lost tunnel is one more reason to retry (see ServiceOptions).
class VPNService final : public core::IVPNService {
 public:
  explicit VPNService(ServiceOptions options);
  ~VPNService() override;
  VPNService(const VPNService&) = delete;
  VPNService& operator=(const VPNService&) = delete;

  // Remembers agentChan, starts the server list refresh in managed mode and the service loop.
  // Call once. Always returns no error.
  Error Start(std::shared_ptr<AgentChannel> agentChan);
  // Hands a request to the service loop and returns once the loop has taken it. ErrInvalidStatus
  // while a protocol client is held; "service stopped" after Stop.
  Error Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                const core::VPNConfiguration& configuration);
  Error ConnectProfile(const profile::VPNProfile& profile);
  // Gives up the connection: no more retries, and the held client (if any) begins to close.
  // Returns at once; the client's events tell how the tunnel ends.
  void Disconnect(bool force);
  // Disconnect(true).
  void Reload();
  // The held client's status, or ConnectionStatusNone.
  core::VPNConnectionStatus Status();
  // Stops taking requests and hands a stop record to the agent queue, waiting until the holder
  // of that queue takes it. A second call only warns. err is not used.
  void Stop(const Error& err);

  // Subscribes name (replacing an earlier queue of that name) to the status broadcast; the
  // queue holds 10 events and is fed without waiting.
  std::shared_ptr<SubscriberChannel> OpenPollChan(std::string_view name);
  // Unsubscribes name; its queue is not closed.
  void ClosePollChan(std::string_view name);

  void Emit(std::shared_ptr<const core::VPNEvent> event) override;
  // Enables the firewall for the tunnel. It stays enabled through reconnects and is disabled
  // when the service stops trying (the user's Disconnect, the attempt limit, an Error) and when
  // the service goes.
  Error TunnelReady(const core::TunnelFacts& facts) override;

 private:
  void Loop();
  void Serve(const VPNConnectRequest& request);
  // How one attempt ended.
  struct Outcome {
    bool connected = false;  // a tunnel reached Connected
    bool lost = false;       // it ended with an Error that the request outlives
    Error cause;             // the start's error or the lost connection's
  };
  Outcome Attempt(const VPNConnectRequest& request);
  Error startConnection(const VPNConnectRequest& request);
  Outcome RelayEvents();
  // Broadcasts a status event and remembers what it told the front ends.
  void Tell(const event::VPNStatusEvent& event);
  void broadcast(const event::VPNStatusEvent& event);
  void SleepUnlessDisconnected(std::chrono::milliseconds delay);
  void WakeSleeper();
  std::shared_ptr<core::IVPNProtocol> HeldProtocol() const;
  void SetProtocol(std::shared_ptr<core::IVPNProtocol> protocol);
  void DisposeProtocol(bool only_if_idle);
  Error HandOver(VPNConnectRequest request);
  [[noreturn]] void Crash(std::string_view fault);

  const ProtocolFactory factory_;
  const std::shared_ptr<Clock> clock_;
  const std::function<Error()> remove_routes_;
  const std::function<void()> attempts_exhausted_;
  const bool retry_lost_;
  const std::function<double()> random_;
  const std::function<void(std::chrono::milliseconds, const Error&)> retry_scheduled_;

  std::shared_ptr<AgentChannel> agentChan;  // set by Start, before the loop exists
  const std::shared_ptr<core::StatusChannel> eventChan;  // capacity 1; only the loop reads it
  const std::shared_ptr<StartChannel> startChan;         // capacity 0

  std::mutex pollMutex;  // guards pollChannels
  std::map<std::string, std::shared_ptr<SubscriberChannel>, std::less<>> pollChannels;

  mutable std::mutex protocol_mutex_;  // guards Protocol
  std::shared_ptr<core::IVPNProtocol> Protocol;

  event::VPNStatusEvent lastStatusEvent;  // service loop only
  // What the front ends last learnt about the request (service loop only): nothing yet or a
  // tunnel in progress, that a reconnect follows, or that the service has stopped trying.
  enum class Told { kNothing, kReconnecting, kStopped };
  Told told_ = Told::kNothing;
  bool had_tunnel_ = false;  // a tunnel of the current request reached Connected (service loop only)
  std::mutex last_event_mutex_;           // guards lastEvent
  std::shared_ptr<const core::VPNEvent> lastEvent;

  std::unique_ptr<firewall::Firewall> firewall_;  // made by Start
  VPNConnectRequest request_;                     // the loop's kept request record
  const VPNConnectRequest* ConnectRequest = nullptr;  // service loop only

  std::atomic<bool> started_{false};
  std::atomic<bool> assertion{false};
  std::atomic<bool> stopping{false};

  std::mutex wake_mutex_;  // guards wake_
  sync::StopSource wake_;  // requested by Disconnect, Stop and the destructor to end a retry wait

  std::unique_ptr<regions::ServerListRefresh> refresh_;
  std::jthread loop_;  // last: stopped and joined before the members it uses go
};

// The text that the crash handler prints for a dump of task stacks: tabs become eight blanks
// and the text is cut at 1 MiB.
std::string FormatTaskDump(std::string dump);

}  // namespace vexlo::service
