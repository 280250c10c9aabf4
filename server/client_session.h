// ClientSession: one client of the server, from its TLS handshake to the end of its tunnel.
//
//   Start ──► handshake ──Established──► protocol session running ──open──► tunnel open ──► closed
//                 │ (fails, ended)  │ (no)             │ └─(refused)─► closed after a grace time
//                 │                 │                  └─(no open request in time)─► closed
//                 └─────────────────┴──────────────────────────────────────────────► Finished
//
// Tasks: the session's own task runs the TLS handshake and then sends the packets that the
// server's device reader delivers (one packets message per delivered batch). The protocol
// session's receive and ping tasks (simpletunnelext) call ProcessMessage and OnClose.
// OnClose tells the host, which reaps the ClientSession later on another task; the
// destructor joins the session's task. No exception leaves the session's task: a fault
// closes the session like any other error.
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

#include "common/aqm/entrance.h"
#include "common/net/socket.h"
#include "common/protocols/simpletunnelext/open_result.h"
#include "common/protocols/simpletunnelext/protocol.h"
#include "common/sync/channel.h"
#include "common/sync/stop.h"
#include "common/tun/ipv4_address.h"
#include "common/tun/tunnel.h"
#include "server/counters.h"
#include "server/packets.h"
#include "server/options.h"
#include "server/traffic.h"

namespace vexlo::server {

class ClientSession;

inline constexpr simpletunnelext::Role kServerRole = 1;
// How long a refused client may take to close before the server closes the session itself.
inline constexpr std::chrono::seconds kRefusedGrace{5};
// Batches waiting for one client's connection.
inline constexpr std::size_t kOutboundCapacity = 64;
// How long the device reader waits for room in a client's full queue before it drops the
// batch. The wait holds back the device, and so the sender, instead of losing packets that
// the sender's TCP would have to retransmit. A client whose wait ran out is behind: its
// batches are dropped at once while its queue is full, and it is waited for again only once
// the queue has drained to half, so a slow client costs the reader (and every other client)
// one wait per time its queue fills, not one per batch.
inline constexpr std::chrono::milliseconds kDeliverWait{50};
// A batch of at most this many payload bytes (interactive traffic) is sent by the device
// reader itself when the client's connection can take it at once and nothing older of that
// client is waiting; larger batches always go through the queue, so that their encryption
// stays on the session's task.
inline constexpr std::size_t kDirectSendLimit = 4096;

// The batches waiting for one client's connection. The device reader delivers them; the
// session's task takes them from Batches().
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity = kOutboundCapacity) : batches_(capacity) {}
  // Queues batch, waiting at most wait for room, and not at all while behind (a wait ran out
  // and the queue has not drained to half since): then the batch goes in only if there is room
  // at once. False when the batch was dropped: no room, the queue closed or stop requested.
  // One caller at a time.
  bool Deliver(std::vector<tun::Packet> batch, std::chrono::milliseconds wait, const sync::StopToken& stop);
  sync::Channel<std::vector<tun::Packet>>& Batches() { return batches_; }

 private:
  sync::Channel<std::vector<tun::Packet>> batches_;
  bool behind_ = false;  // Deliver's own
};

// Open result codes besides success. Every non-zero code is a refusal that ends the client's
// attempts, so none is sent for load: a login the server cannot take now is answered with the
// close message instead (OpenDecision::close).
inline constexpr std::int64_t kResultAuthenticationFailed = simpletunnelext::TunnelOpenResultAuthenticationFailed;
inline constexpr std::int64_t kResultNoAddress = simpletunnelext::TunnelOpenResultNoAddress;
inline constexpr std::int64_t kResultUnsupportedTunnel = simpletunnelext::TunnelOpenResultUnsupportedTunnel;
// Once the device can no longer be read: no tunnel could carry anything.
inline constexpr std::int64_t kResultDeviceFailed = simpletunnelext::TunnelOpenResultDeviceFailed;

struct OpenDecision {
  simpletunnelext::TunnelMessage result;    // the open result to send, unless close
  std::optional<tun::IPv4Address> address;  // the client's tunnel address when accepted
  // Not now: the session sends the close message instead of an open result, and the client
  // tries again later.
  bool close = false;
  std::chrono::seconds session_timeout{0};   // non-zero: the tunnel closes this long after it opened
};

// What a client session needs from its server. Implemented by Server; thread-safe.
class ClientHost {
 public:
  virtual ~ClientHost() = default;
  // The session's TLS handshake succeeded (on its own task). False when it may not go on: the
  // session then sends the close message (so that the client tries again later), closes its
  // connection and calls Finished.
  virtual bool Established(ClientSession& session) = 0;
  // Answers an open request (on the session's receive task; it may wait for a login worker,
  // boundedly, and gives up when the session's stop token is triggered). An accepted
  // tunnel's address is taken from the pool and routed to session; the host keeps it by the
  // session's id, so Finished returns it whenever the session ends.
  virtual OpenDecision Open(ClientSession& session, const simpletunnelext::TunnelMessage& open) = 0;
  // Writes packets that a client sent into the device.
  virtual Error WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) = 0;
  // The session has ended or never started: its address goes back to the pool and the
  // session is reaped later. Called once per session; later calls are ignored.
  virtual void Finished(ClientSession& session) = 0;
  // Whether a line about this session's client may be written now (a budget per source).
  virtual bool MayLog(const ClientSession& session) = 0;
};

// What an operator sees of one session (the management socket's status).
struct SessionFacts {
  std::uint64_t id = 0;
  std::string user;         // of the open tunnel; empty before it
  std::string common_name;  // of the client's certificate
  std::string remote;       // the client's real address and port, "198.18.0.2:40000", "[fd00::2]:40000"
  std::optional<tun::IPv4Address> address;  // the tunnel address, once open
  std::string tls_version;
  std::string tls_cipher;
  std::int64_t connected_since = 0;  // Unix seconds at which the tunnel opened; 0 before
  // From the client into the device, and from the device to the client.
  std::uint64_t bytes_in = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_out = 0;
};

// What a session keeps of the server's settings (copied, so a late task never reads the host).
struct SessionSettings {
  std::uint64_t protocol_version = 1;
  std::chrono::seconds close_after{0};
  bool close_on_open = false;
  // For the TLS handshake, and then again for the open request.
  std::chrono::seconds handshake_timeout{10};
  // Packets from the client to these addresses are dropped; nullopt: clients may reach each
  // other.
  std::optional<PeerAddresses> closed_peers;
};

class ClientSession final : public simpletunnelext::SimpleTunnelExtProcessor,
                            public std::enable_shared_from_this<ClientSession> {
 public:
  // socket: accepted and owned from now on. host, tls and counters: not owned; outlive the
  // session.
  ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, Counters& counters, std::uint64_t id,
                net::detail::SocketHandle socket, std::string remote);
  // Detaches (see there).
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the session's task. Once. False when no thread could be had; the socket is
  // closed then and the session never calls its host.
  bool Start();
  // Closes the tunnel in order (the client gets a close message, given up at close_by); from
  // now on no packet of the client reaches the device. Thread-safe; also ends a handshake in
  // progress.
  void Shutdown(std::chrono::steady_clock::time_point close_by);
  // Hands a batch of packets (at most 32) to the session's task; false when the tunnel is
  // not open or the queue stayed full (the batch is dropped). Waits at most kDeliverWait for
  // room, and not at all while the client is behind. A small batch is written at once instead
  // when that needs no wait at all (kDirectSendLimit). One caller at a time (the device
  // reader).
  bool Deliver(std::vector<tun::Packet> batch);
  // Cuts the session off its host: waits until no callback is inside the host, makes later
  // callbacks leave the host alone, closes the protocol session if it still runs and joins
  // every task of the session. After Shutdown or Finished, before the host goes away. Not
  // from the session's own tasks.
  void Detach();

  std::uint64_t Id() const { return id_; }
  const std::string& Remote() const { return remote_; }
  // The key of the client's source address (SourceKey).
  const std::string& Source() const { return source_; }
  std::optional<tun::IPv4Address> Address() const;
  // The common name of the client's certificate; empty before the handshake.
  std::string PeerCommonName() const;
  // The client's certificate (DER); empty before the handshake.
  std::vector<std::uint8_t> PeerCertificate() const;
  // The SHA-256 fingerprint of the client's certificate; empty before the handshake.
  std::string PeerFingerprint() const;
  // During the handshake: whether the client has sent no byte yet. Asked of the socket, so
  // once the handshake has ended the answer may be about a descriptor reused since; it only
  // guides which handshake the server ends to make room.
  bool HeardNothing() const;
  // The traffic of the session's tunnel so far. Thread-safe.
  TunnelTraffic Traffic() const;
  // Why the session ended, as far as it knows: kLost until something else is seen.
  enum class EndCause { kLost, kClientClosed, kTimeLimit, kShutdown };
  EndCause Ended() const { return end_cause_.load(); }
  // The session as it is now. Thread-safe.
  SessionFacts Facts() const;
  // Triggered once the session is shut down or closed: waits on its behalf give up.
  sync::StopToken Ending() const { return stop_.Token(); }

  // SimpleTunnelExtProcessor
  void OnClose(Error err) override;
  Error ProcessMessage(const simpletunnelext::TunnelMessage& message) override;

 private:
  void Run();
  void RunSession();
  void Relay(simpletunnelext::SimpleTunnelExtProtocol& protocol);
  Error SendPackets(simpletunnelext::SimpleTunnelExtProtocol& protocol, std::vector<tun::Packet> batch);
  // Deliver's direct send: true when batch was sent, false when it failed (dropped), empty
  // when it was not tried or could not go at once (batch is then as it was).
  std::optional<bool> SendDirect(std::vector<tun::Packet>& batch);
  // The packets message of a batch (its packets moved in), and its payload bytes.
  simpletunnelext::TunnelMessage PacketsMessage(std::vector<tun::Packet>& batch, std::uint64_t& bytes) const;
  void CountSent(const Error& err, std::size_t packets, std::uint64_t bytes);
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
  Counters& counters_;  // not owned; outlives this
  const std::uint64_t id_;
  const net::detail::SocketHandle socket_;  // handed to the TLS connection by Run
  const std::string remote_;
  const std::string source_;
  bool started_ = false;  // Start made the task, which owns the socket from then on

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> protocol_;
  std::optional<tun::IPv4Address> address_;
  std::string user_;
  std::string peer_name_;
  std::vector<std::uint8_t> peer_certificate_;
  std::string peer_fingerprint_;
  std::string tls_version_;
  std::string tls_cipher_;
  std::int64_t opened_at_ = 0;  // Unix seconds
  bool shutdown_ = false;
  sync::StopSource stop_;  // requested by Shutdown and OnClose: ends the handshake and a login wait
  bool answered_ = false;  // an open request arrived (it is answered once)
  // When the session's task closes the session: no open request in time, a refused tunnel's
  // grace time, or close_after.
  std::optional<std::chrono::steady_clock::time_point> close_at_;
  std::chrono::seconds time_limit_{0};  // of the open tunnel: close_after or the login's session time-out
  Error direct_failure_;  // a direct send failed: the session's task closes the session

  std::mutex callback_mutex_;  // guards inside_ and detached_
  std::condition_variable callback_done_;
  int inside_ = 0;
  bool detached_ = false;

  std::mutex order_mutex_;          // held while the open result or a packets message is sent
  std::atomic<bool> open_{false};  // the tunnel was accepted; packets may be queued
  OutboundQueue outbound_;
  aqm::TunnelEntrance entrance_{socket_};  // Deliver's alone (the device reader)
  // Batches queued and not yet sent by the session's task: the device reader counts one up
  // before it queues a batch, the task counts it down once the batch's send returned. At 0
  // nothing older of this client can be on its way, so a direct send keeps the order.
  std::atomic<int> in_flight_{0};
  std::atomic<EndCause> end_cause_{EndCause::kLost};

  // This session's share of the server's traffic counters (status, accounting).
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> packets_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<std::uint64_t> packets_out_{0};

  std::mutex join_mutex_;  // serialises Detach's joins
  std::thread task_;       // joined by Detach
};

}  // namespace vexlo::server
