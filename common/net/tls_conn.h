// TlsConn: a Conn over OpenSSL and a non-blocking TCP socket; TcpListener: the server side.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/socket.h"
#include "common/net/tunnel_socket.h"
#include "common/sync/stop.h"

namespace vexlo::net {

class TcpListener;

// What a TLS error Is (Error::Is) when the peer's alert says it refused this end's certificate
// (revoked, expired, not signed by a CA it trusts, missing, or not for this use): a refusal that
// no retry mends, unlike a network that fails. It carries no text of its own; the error's
// message is the alert's, as "tls: read: sslv3 alert certificate revoked".
extern const Error ErrCertificateRefused;

// A TLS connection. Thread contract (Conn): one reader, any number of writers and closers.
//
// An SSL object must never be used by two threads at once, yet the reader and the writers
// run concurrently. So the socket is non-blocking, every SSL_read/SSL_write/SSL_shutdown
// runs under ssl_mutex_, and waiting for readiness (poll) happens outside it; read
// deadlines are poll time-outs. Close sends close_notify if it can, then shuts the socket
// down, which wakes a pending poll at once; the socket and SSL object are freed by the
// destructor, when nobody can be using them.
class TlsConn final : public Conn {
 public:
  // Dials host:port and runs the client handshake, all before the deadline. ctx is
  // supplied by the caller (trust anchors, client certificate, cipher suites) and is
  // referenced, not owned. The peer's certificate is always verified, whatever ctx says;
  // host is sent as SNI (names only) and checked against the certificate (an IP address
  // against its IP entries). An empty host is refused before anything is dialled. Triggering
  // cancel ends the dial (resolution, TCP connect or handshake) within kCancelCheckInterval.
  // A non-empty address is dialled instead of resolving host (which still names the peer
  // for SNI and the certificate check). Errors: ErrTimeout, ErrCanceled, "dial tcp ...", "tls: ...".
  static Result<std::shared_ptr<TlsConn>> Dial(std::string_view host, std::uint16_t port, SSL_CTX* ctx,
                                               Deadline deadline, sync::StopToken cancel = {},
                                               std::string_view address = {});
  // Accepts one connection on listener and runs the server handshake with ctx, all before
  // the deadline. Whether a client certificate is required is up to ctx.
  static Result<std::shared_ptr<TlsConn>> Accept(TcpListener& listener, SSL_CTX* ctx, Deadline deadline);
  // Runs the server handshake with ctx on a socket taken from TcpListener::AcceptSocket,
  // before the deadline. Takes ownership of socket (closed on failure too). Lets a server
  // accept on one task and run each handshake on another.
  static Result<std::shared_ptr<TlsConn>> ServerHandshake(detail::SocketHandle socket, SSL_CTX* ctx,
                                                          Deadline deadline, sync::StopToken cancel = {});

  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes, Deadline deadline = kNoDeadline) override;
  // False while another Write is under way, or once closed.
  bool CanWriteNow(std::size_t bytes) override;
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }
  // "[TlsConn local=ip:port remote=ip:port]"
  std::string String() const override;

  // Has the system fail the connection when its peer stops answering (detail::WatchForDeadPeer).
  Error WatchForDeadPeer();
  // The negotiated protocol ("TLSv1.3") and cipher suite name, for logs.
  std::string Version() const;
  std::string Cipher() const;
  // The common name of the certificate the peer presented, as UTF-8: its subject's only CN
  // entry. Empty when there is no certificate, no CN, more than one, or one holding a NUL.
  std::string PeerCommonName() const;
  // The certificate the peer presented, DER-encoded; empty when there is none.
  std::vector<std::uint8_t> PeerCertificate() const;
  // The SHA-256 of the peer's certificate (DER) in lower-case hex; empty without one.
  std::string PeerFingerprint() const;
  // Tunes the socket for carrying a tunnel (TuneTunnelSocket).
  TunnelTuning TuneForTunnel();
  // The TCP socket underneath, for queries of its state (it stays owned by this connection).
  detail::SocketHandle Socket() const { return socket_; }

 private:
  TlsConn(SSL* ssl, detail::SocketHandle socket);
  Result<void> Handshake(bool client, Deadline deadline, sync::StopToken cancel = {});
  // What an SSL call's failure means: wait for readiness, or the error to report.
  // certificate_refused: the failure is the peer's alert refusing this end's certificate.
  Result<void> HandleSslError(int ssl_error, const std::string& openssl_error, bool certificate_refused,
                              Deadline deadline, std::string_view op, sync::StopToken cancel = {});

  mutable std::mutex ssl_mutex_;  // held around every call on ssl_; never while waiting
  std::mutex write_mutex_;        // serialises whole Writes (an SSL_write retry must repeat its arguments)
  SSL* const ssl_;                // owned
  const detail::SocketHandle socket_;  // owned; closed by the destructor
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
};

// A listening TCP socket. Accept is for one thread at a time; Close wakes it from any thread.
class TcpListener {
 public:
  // Listens on host:port; port 0 lets the OS pick (see Port()).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view host, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // One accepted, non-blocking TCP socket (owned by the caller). ErrTimeout at the deadline,
  // ErrClosed after Close.
  Result<detail::SocketHandle> AcceptSocket(Deadline deadline);
  // Idempotent; wakes a pending AcceptSocket.
  void Close();
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return address_; }
  // The listening socket, for an event loop that accepts on its own (non-blocking).
  detail::SocketHandle Handle() const { return socket_; }

 private:
  explicit TcpListener(detail::SocketHandle socket);
  const detail::SocketHandle socket_;
  std::atomic<bool> closed_{false};
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace vexlo::net
