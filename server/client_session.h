// ClientSession: one client of the server, from its TLS handshake to the end of its tunnel.
//
//   Start ──► handshake ──► protocol session running ──open──► tunnel open ──► closed
//                 │ (fails)                         └─(refused)─► closed after a grace time
//                 └──────────────────────────────────────────────► Finished
//
// Tasks: the session's own task runs the TLS handshake and then sends the packets that the
// server's device reader delivers (one packets message per delivered batch). The protocol
// session's receive and ping tasks (simpletunnelext) call ProcessMessage and OnClose.
// OnClose tells the host, which reaps the ClientSession later on another task; the
// destructor joins the session's task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "common/net/socket.h"
#include "common/protocols/simpletunnelext/protocol.h"
#include "common/sync/channel.h"
#include "common/sync/stop.h"
#include "common/tun/ipv4_address.h"
#include "common/tun/tunnel.h"
#include "server/options.h"

namespace vexlo::server {

class ClientSession;

inline constexpr simpletunnelext::Role kServerRole = 1;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// How long a refused client may take to close before the server closes the session itself.
inline constexpr std::chrono::seconds kRefusedGrace{5};
// Batches waiting for one client's connection; more are dropped, like a router's queue.
inline constexpr std::size_t kOutboundCapacity = 64;

// Open result codes besides success. Every non-zero code is a refusal to the client.
inline constexpr std::int64_t kResultAuthenticationFailed = 1;
inline constexpr std::int64_t kResultNoAddress = 2;
inline constexpr std::int64_t kResultUnsupportedTunnel = 3;

struct OpenDecision {
  simpletunnelext::TunnelMessage result;    // the open result to send
  std::optional<tun::IPv4Address> address;  // the client's tunnel address when accepted
};

// What a client session needs from its server. Implemented by Server; thread-safe.
class ClientHost {
 public:
  virtual ~ClientHost() = default;
  // Answers an open request (on the session's receive task). An accepted tunnel's address is
  // taken from the pool and routed to session.
  virtual OpenDecision Open(ClientSession& session, const simpletunnelext::TunnelMessage& open) = 0;
  // Writes packets that a client sent into the device.
  virtual Error WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) = 0;
  // The session has ended or never started: its address goes back to the pool and the
  // session is reaped later. Called once per session.
  virtual void Finished(ClientSession& session) = 0;
};

// What a session keeps of the server's settings (copied, so a late task never reads the host).
struct SessionSettings {
  std::uint64_t protocol_version = 1;
  std::chrono::seconds close_after{0};
  bool close_on_open = false;
};

class ClientSession final : public simpletunnelext::SimpleTunnelExtProcessor,
                            public std::enable_shared_from_this<ClientSession> {
 public:
  // socket: accepted and owned from now on. host and tls: not owned; outlive the session.
  ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, std::uint64_t id,
                net::detail::SocketHandle socket, std::string remote);
  // Detaches (see there).
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the session's task. Once.
  void Start();
  // Closes the tunnel in order (the client gets a close message, given up at close_by).
  // Thread-safe; also ends a handshake in progress.
  void Shutdown(std::chrono::steady_clock::time_point close_by);
  // Hands a batch of packets (at most 32) to the session's task; false when the tunnel is
  // not open or the queue is full (the batch is dropped). Never blocks.
  bool Deliver(std::vector<tun::Packet> batch);
  // Cuts the session off its host: waits until no callback is inside the host, makes later
  // callbacks leave the host alone, closes the protocol session if it still runs and joins
  // every task of the session. After Shutdown or Finished, before the host goes away. Not
  // from the session's own tasks.
  void Detach();

  std::uint64_t Id() const { return id_; }
  const std::string& Remote() const { return remote_; }
  std::optional<tun::IPv4Address> Address() const;

  // SimpleTunnelExtProcessor
  void OnClose(Error err) override;
  Error ProcessMessage(const simpletunnelext::TunnelMessage& message) override;

 private:
  void Run();
  void Relay(simpletunnelext::SimpleTunnelExtProtocol& protocol);
  Error SendPackets(simpletunnelext::SimpleTunnelExtProtocol& protocol, std::vector<tun::Packet> batch);
  Error HandleOpen(simpletunnelext::SimpleTunnelExtProtocol& protocol, const simpletunnelext::TunnelMessage& open);
  Error HandlePackets(const simpletunnelext::TunnelMessage& message);
  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> Protocol() const;
  // Brackets every call from a protocol task that may reach the host; Enter is false once
  // detached.
  bool Enter();
  void Leave();

  ClientHost& host_;  // not owned; outlives this
  SSL_CTX* const tls_;  // not owned; outlives this
  const SessionSettings settings_;
  const std::uint64_t id_;
  const net::detail::SocketHandle socket_;  // handed to the TLS connection by Run
  const std::string remote_;

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> protocol_;
  std::optional<tun::IPv4Address> address_;
  std::string user_;
  bool shutdown_ = false;
  sync::StopSource stop_;  // requested by Shutdown: ends the handshake
  bool answered_ = false;  // an open result (either kind) was decided
  std::optional<std::chrono::steady_clock::time_point> close_at_;

  std::mutex callback_mutex_;  // guards inside_ and detached_
  std::condition_variable callback_done_;
  int inside_ = 0;
  bool detached_ = false;

  std::mutex order_mutex_;          // held while the open result or a packets message is sent
  std::atomic<bool> open_{false};  // the tunnel was accepted; packets may be queued
  std::atomic<std::uint64_t> dropped_{0};
  sync::Channel<std::vector<tun::Packet>> outbound_{kOutboundCapacity};

  std::mutex join_mutex_;  // serialises Detach's joins
  std::thread task_;       // joined by Detach
};

}  // namespace vexlo::server
