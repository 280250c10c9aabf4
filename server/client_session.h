// ClientSession: one client of the server, from its TLS handshake to the end of its tunnel,
// driven by the event loop that owns it (ServerLoop); it has no thread of its own.
//
//   Start ──► handshake ──Established──► open request awaited ──open──► login ──► tunnel open
//                 │ (fails, ended)  │ (no)          │ (none in time)        │ (refused: closed after a grace time)
//                 └─────────────────┴───────────────┴───────────────────────┴──► closing ──► closed, Finished
//
// The loop's readiness drives the non-blocking TLS stream: the handshake step by step, then
// received bytes into the protocol core, whose messages are handled at once (packets into the
// device, the open request to the host, whose answer comes back on the loop later). Packets
// from the device are sent through the connection's bounded buffer; a batch that does not fit
// is dropped and counted, so a slow client never holds up the loop. The handshake, the open
// request, a refused client's grace time, a tunnel's time limit, the ping and the read time-out
// are timers of the loop, and so is the bound on the close message.
//
// Shutdown and the accessors may be called from any thread; everything else on the loop's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/aqm/entrance.h"
#include "common/protocols/simpletunnelext/open_result.h"
#include "common/protocols/simpletunnelext/session_core.h"
#include "common/net/ipv4_address.h"
#include "common/tun/tunnel.h"
#include "server/counters.h"
#include "server/event_loop.h"
#include "server/housekeeping.h"
#include "server/options.h"
#include "server/packets.h"
#include "server/tls_stream.h"
#include "server/traffic.h"

namespace vexlo::server {

class ClientSession;
class ServerLoop;

// What may wait in one client's connection to be sent: packets beyond it are dropped (and
// counted) until the client has taken some of it.
inline constexpr std::size_t kConnectionBuffer = 1024 * 1024;
// How long the close message may take to go before the connection is closed regardless.
inline constexpr std::chrono::seconds kCloseMessageTimeout{2};

// The host's answer to an open request; the session builds the open result from it.
struct OpenDecision {
  // Not now: the session sends the close message instead of an open result, and the client
  // tries again later.
  bool close = false;
  std::int64_t code = 0;                    // the open result's code; 0 when accepted
  std::optional<net::IPv4Address> address;  // the client's tunnel address when accepted
  simpletunnelext::TunnelConfiguration configuration;  // what is pushed when accepted
  std::chrono::seconds session_timeout{0};  // non-zero: the tunnel closes this long after it opened
};

// What a client session needs from its server. Implemented by Server; called on the
// session's loop, and never blocks it.
class ClientHost {
 public:
  virtual ~ClientHost() = default;
  // The session's TLS handshake succeeded. False when it may not go on: the session then sends
  // the close message (so that the client tries again later), closes its connection and calls
  // Finished.
  virtual bool Established(ClientSession& session) = 0;
  // Answers an open request: answer is called once, on the session's loop, at once or when the
  // login is over, unless the session ended first. An accepted tunnel's address is taken from
  // the pool and routed to session; the host keeps it by the session's id, so Finished returns
  // it whenever the session ends. open is the session's copy, wiped once answered.
  using Answer = std::function<void(OpenDecision decision)>;
  virtual void Open(const std::shared_ptr<ClientSession>& session,
                    const std::shared_ptr<const simpletunnelext::TunnelMessage>& open, Answer answer) = 0;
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
  std::optional<net::IPv4Address> address;  // the tunnel address, once open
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

class ClientSession final : public std::enable_shared_from_this<ClientSession> {
 public:
  // socket: accepted and owned from now on. host, tls, counters and loop: not owned; outlive the
  // session.
  ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, Counters& counters, std::uint64_t id,
                int socket, std::string remote, ServerLoop& loop);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // On the loop: the loop adopts the session and its handshake begins. False when the
  // connection could not be set up (the socket is closed, the host has not been called).
  bool Start();
  // Closes the tunnel in order (the client gets a close message, given up at close_by); from
  // now on no packet of the client reaches the device. Any thread; also ends a handshake in
  // progress, and the session's login, which no longer gets an address.
  void Shutdown(std::chrono::steady_clock::time_point close_by);
  // On the loop: sends a batch of packets from the device to the client, or drops it (and
  // counts it) when the tunnel is not open or the connection's buffer has no room for it.
  bool Deliver(std::vector<tun::Packet> batch);
  // On the loop: hands task to run on the session's loop later (a login's answer).
  void Post(std::function<void()> task);
  // The host's way to learn that the session went before its open request was answered: on
  // the loop, called once when the session ends while it waits for the host's answer.
  void OnEndWhileOpening(std::function<void()> cancel);

  std::uint64_t Id() const { return id_; }
  const std::string& Remote() const { return remote_; }
  // The key of the client's source address (SourceKey).
  const std::string& Source() const { return source_; }
  std::size_t LoopIndex() const;
  std::optional<net::IPv4Address> Address() const;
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
  // Whether Shutdown was called: a login under way gives up.
  bool ShuttingDown() const { return shutdown_.load(); }
  // The session as it is now. Thread-safe.
  SessionFacts Facts() const;

 private:
  enum class Stage { kNew, kHandshake, kAwaitingOpen, kOpening, kAnswered, kClosing, kClosed };

  void OnReady(EventLoop::Ready ready);
  void StepHandshake();
  void OnEstablished();
  // Reads what the connection has (a bounded amount per round) and handles its messages.
  void ReadMessages();
  // Handles the messages the core has complete; false once one of them closed the session.
  bool HandleReceived();
  void HandleMessage(const simpletunnelext::TunnelMessage& message);
  void HandleOpen(const simpletunnelext::TunnelMessage& open);
  void Answer(OpenDecision decision, const std::shared_ptr<const simpletunnelext::TunnelMessage>& open);
  void HandlePackets(const simpletunnelext::TunnelMessage& message);
  // Moves the core's frames into the connection and writes what it can; watches for room when
  // some is left. Closes the session on a failed write.
  void Pump();
  void UpdateInterest();
  void ArmCoreTimer();
  void OnCoreTimer();
  // The deadline of the present stage (no open request in time, a refused client's grace time,
  // a tunnel's time limit) has come.
  void OnStageDeadline();
  void SetStageDeadline(std::optional<std::chrono::steady_clock::time_point> at);
  // Ends the session: with a close message when the protocol runs (reason: why, empty for an
  // orderly close), without one during the handshake. quiet: no line about its end.
  void Close(Error reason, std::chrono::steady_clock::time_point close_by, bool quiet = false);
  // The connection goes: the descriptor is closed and the host told.
  void CloseNow();
  void CountSent(std::size_t packets, std::uint64_t bytes);

  ClientHost& host_;     // not owned; outlives this
  SSL_CTX* const tls_;   // not owned; outlives this
  const SessionSettings settings_;
  Counters& counters_;   // not owned; outlives this
  const std::uint64_t id_;
  const int socket_;
  const std::string remote_;
  const std::string source_;
  ServerLoop& loop_;     // not owned; outlives this

  // The loop's own.
  Stage stage_ = Stage::kNew;
  bool watched_ = false;  // the socket is in the loop
  unsigned interest_ = 0;
  std::unique_ptr<TlsStream> stream_;
  aqm::TunnelEntrance entrance_{static_cast<net::detail::SocketHandle>(socket_)};  // the loop's, as Deliver is
  std::optional<simpletunnelext::SessionCore> core_;
  std::optional<EventLoop::TimerId> stage_timer_;
  std::optional<EventLoop::TimerId> core_timer_;
  std::optional<EventLoop::TimerId> close_timer_;
  std::chrono::steady_clock::time_point core_timer_at_{};
  std::function<void()> cancel_open_;
  Error end_reason_;
  bool quiet_end_ = false;
  bool host_told_ = false;
  std::chrono::seconds time_limit_{0};  // of the open tunnel: close_after or the login's session time-out

  std::atomic<bool> shutdown_{false};
  std::atomic<bool> open_{false};  // the tunnel was accepted and is not closing
  std::atomic<EndCause> end_cause_{EndCause::kLost};

  mutable std::mutex mutex_;  // guards the fields below, which other threads read
  std::optional<net::IPv4Address> address_;
  std::string user_;
  std::string peer_name_;
  std::vector<std::uint8_t> peer_certificate_;
  std::string peer_fingerprint_;
  std::string tls_version_;
  std::string tls_cipher_;
  std::int64_t opened_at_ = 0;  // Unix seconds

  // This session's share of the server's traffic counters (status, accounting).
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> packets_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<std::uint64_t> packets_out_{0};
};

}  // namespace vexlo::server
