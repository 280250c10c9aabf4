// SimpleTunnelExtClient: the tunnel client. Dials the server over TLS, opens the tunnel, applies
// the server's configuration (TUN device, MTU, routes, and the DNS settings when a DNS
// configurator is installed, common/dns/dns.h), relays packets and reports every change of
// state as a status event.
//
// Life of one client (one connection attempt; status never returns to idle):
//
//   Init ─► Idle ──Connect──► Active ──open result──► configured (device, routes, relay)
//                               │                          │
//                               └── Disconnect / server close / error ──► OnClose ─► Shutdown
//
// Tasks: the session's receive and ping tasks (they call ProcessMessage and OnClose) and, once
// the tunnel is configured, the packet relay task and the path watcher's task (a changed way
// to the server closes the tunnel in order, a wake from sleep sends a ping; path_follow.cpp).
// All of them belong to the client's owner: Dispose (or the destructor) closes the session and
// waits for every task, so the owner calls it before it drops the client, and never from one
// of the client's own tasks or callbacks. The service does so after the Shutdown event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/core/common/common.h"
#include "client/core/pathwatch/path_watch.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/ipv4_address.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/protocol.h"
#include "common/sync/stop.h"

namespace vexlo::tun {
class Tunnel;
}
namespace vexlo::dns {
class Configurator;
struct Settings;
}

namespace vexlo::client {

// "windows" or "linux": the operating system named in the open message's client information.
std::string_view ClientOperatingSystem();

class SimpleTunnelExtClient final : public core::IVPNProtocol,
                                    public simpletunnelext::SimpleTunnelExtProcessor,
                                    public std::enable_shared_from_this<SimpleTunnelExtClient> {
 public:
  // service: the service that made the client (not owned; outlives it, may be null). The
  // client reports through the status queue given to Connect; of the service it calls only
  // TunnelReady, once the tunnel's routes are in place and before Connected.
  static std::shared_ptr<SimpleTunnelExtClient> New(core::IVPNService* service = nullptr);
  ~SimpleTunnelExtClient() override;
  SimpleTunnelExtClient(const SimpleTunnelExtClient&) = delete;
  SimpleTunnelExtClient& operator=(const SimpleTunnelExtClient&) = delete;

  // IVPNProtocol.
  // A new session (ping timer running) and status Idle. Call before Connect.
  void Init() override;
  // Checks the CA and the cipher suite setting, dials TLS (one deadline for name resolution,
  // TCP connect and handshake: Settings.ConnectTimeout seconds, 0 for none), sends the open
  // message, sends Connecting on events and starts the session. A Disconnect during the dial
  // ends it with net::ErrCanceled. Errors: ErrInvalidStatus, ErrCAMissing,
  // ErrCertificateParse, "invalid cipher: <name>", "no configured cipher suite is available:
  // [...]", the dial or handshake error unchanged, "failed to send open command: <err>". On
  // error no event is sent and nothing is started. Called on the service loop.
  Error Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                const core::VPNConfiguration& configuration, std::shared_ptr<core::StatusChannel> events) override;
  // Ends a running tunnel: Disconnecting, then the close handling's events. Before the tunnel
  // runs it cancels a dial in progress (or a later one) and sends nothing; once the tunnel
  // has ended it does nothing. Thread-safe; the argument is not used.
  void Disconnect(bool force) override;
  core::VPNConnectionStatus Status() override { return status_.load(); }
  core::VPNConnectionDetails Details() override;
  std::string Log() override { return std::string(); }
  // Closes the session if it still runs and waits for the client's tasks to end (bounded by
  // the session's close). Idempotent. Not from the client's own tasks or callbacks.
  void Dispose() override;

  // SimpleTunnelExtProcessor.
  Error ProcessMessage(const simpletunnelext::TunnelMessage& message) override;
  void OnClose(Error err) override;

  // The session's operations, forwarded (after Init).
  void Close(Error err);
  std::shared_ptr<net::Conn> Connection() const;
  Error Send(const simpletunnelext::TunnelMessage& message);
  void SetConnection(std::shared_ptr<net::Conn> conn);
  void SetProcessor(std::weak_ptr<simpletunnelext::SimpleTunnelExtProcessor> processor);
  Error Start();
  void Stop();
  std::string String() const;

  core::IVPNService* Service() const { return service_; }
  // Packets from the server dropped because they were not addressed to the tunnel's address
  // (another destination, not IPv4, shorter than an IPv4 header). Thread-safe.
  std::uint64_t ForeignPacketsDropped() const { return foreign_dropped_.load(std::memory_order_relaxed); }
  // Packets to the server shed at the tunnel's entrance to keep a long path's queue short (see
  // common/aqm/entrance.h). Thread-safe.
  std::uint64_t PacketsShedAtEntrance() const { return shed_at_entrance_.load(std::memory_order_relaxed); }
  // The session, so that a test can see its tasks end before the process does.
  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> SessionForTesting() const { return Session(); }

 private:
  explicit SimpleTunnelExtClient(core::IVPNService* service) : service_(service) {}

  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> Session() const;
  void SendEvent(event::VPNStatus status, Error err = Error());
  Error HandleOpenResult(const simpletunnelext::TunnelMessage& message);
  Error ConfigureLocked(const simpletunnelext::TunnelMessage& message, simpletunnelext::SimpleTunnelExtProtocol& session);
  // The host's own way to the outside, as it was before the tunnel's adapter got its address.
  struct PhysicalRoute {
    std::string interface;
    std::string gateway;  // empty when the outside is on-link
  };
  Error AddRoutesLocked(const simpletunnelext::TunnelMessage& message, const PhysicalRoute& physical,
                        const net::IPv4Address& local_address, const std::string& server_tunnel_address);
  // The server's packets for the device: those addressed to the tunnel's address; the others
  // are counted, and the first of them is logged.
  Error WriteServerPackets(const simpletunnelext::TunnelMessage& message);
  // Starts following the host's way from local_host to server_host (path_follow.cpp).
  void WatchPathLocked(const std::string& server_host, const std::string& local_host);
  // Hands the checked DNS settings to the installed configurator, if any.
  void ApplyDnsLocked(const dns::Settings& settings);
  void RelayTask(std::shared_ptr<tun::Tunnel> device, std::int64_t identifier);

  core::IVPNService* const service_;  // not owned; outlives the client

  mutable std::mutex session_mutex_;  // guards session_
  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> session_;

  std::atomic<core::VPNConnectionStatus> status_{core::ConnectionStatusNone};
  std::atomic<bool> assertion_{false};  // a tunnel is wanted: from Connect until it ends
  std::atomic<bool> no_route_{false};   // leave the routing table alone
  sync::StopSource dial_cancel_;        // triggered by Disconnect: ends a dial in progress

  mutable std::mutex details_mutex_;  // guards details_
  std::shared_ptr<const core::VPNConnectionDetails> details_ = std::make_shared<core::VPNConnectionDetails>();

  // The client lock: serialises the tunnel's configuration with the close handling, and the
  // order of the status events sent by different tasks.
  std::mutex mutex_;
  std::shared_ptr<core::StatusChannel> events_;  // set by Connect before any task runs
  Error last_err_;                               // why the tunnel ended
  std::shared_ptr<tun::Tunnel> tun_;             // written on the receive task only
  std::shared_ptr<dns::Configurator> dns_;       // holds this tunnel's DNS settings until the close
  bool configured_ = false;                      // an open result has been applied
  std::unique_ptr<pathwatch::Watcher> watcher_;  // while the tunnel runs; destroyed by Dispose
  net::IPv4Address local_address_;               // the tunnel's own address; receive task only
  bool foreign_logged_ = false;                  // a dropped packet was logged; receive task only
  std::atomic<std::uint64_t> foreign_dropped_{0};
  std::atomic<std::uint64_t> shed_at_entrance_{0};  // added to by the relay task alone

  std::thread relay_task_;  // guarded by mutex_; joined by Dispose
};

}  // namespace vexlo::client
