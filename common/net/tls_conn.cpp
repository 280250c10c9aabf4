// TlsConn and TcpListener: OpenSSL over non-blocking sockets, waits outside the SSL lock.
#include "common/net/tls_conn.h"

#include "common/net/ssl_failure.h"
#include "common/net/tls_peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

namespace vexlo::net {
// HandleSslError wraps this when the peer's alert refuses our certificate, which sets that case
// apart from other TLS failures.
const Error ErrCertificateRefused = Error::New("");

TlsConn::TlsConn(SSL* ssl, detail::SocketHandle socket)
    : ssl_(ssl), socket_(socket), local_(detail::LocalAddress(socket)), remote_(detail::PeerAddress(socket)) {}

TlsConn::~TlsConn() {
  // Close needs the live SSL object for its close_notify. SSL_set_fd leaves the socket to its
  // owner, so SSL_free does not close it and CloseSocket does so once, last.
  Close();
  SSL_free(ssl_);
  detail::CloseSocket(socket_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Dial(std::string_view host, std::uint16_t port, SSL_CTX* ctx,
                                               Deadline deadline, sync::StopToken cancel, std::string_view address) {
  // An empty host would resolve to loopback and leave no name to check the certificate against.
  if (host.empty()) return Error::New("dial tcp :" + std::to_string(port) + ": no host to dial");
  // Only the connect goes to address; the name sent to the server and checked against its
  // certificate stays host.
  auto socket = detail::ConnectTcp(address.empty() ? host : address, port, deadline, cancel);
  if (!socket) return socket.error();
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    detail::CloseSocket(*socket);
    return Error::New("tls: cannot create connection");
  }
  std::shared_ptr<TlsConn> conn(new TlsConn(ssl, *socket));
  SSL_set_fd(ssl, static_cast<int>(*socket));
  // Certificate checking is never switched off, whatever the caller's context says.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  std::string name(host);
  // SNI carries DNS names only, so an IP literal is not sent that way and is matched against the
  // certificate's address entries instead.
  if (detail::IsIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  if (auto done = conn->Handshake(true, deadline, cancel); !done) return done.error();
  return conn;
}

Result<std::shared_ptr<TlsConn>> TlsConn::Accept(TcpListener& listener, SSL_CTX* ctx, Deadline deadline) {
  auto socket = listener.AcceptSocket(deadline);
  if (!socket) return socket.error();
  return ServerHandshake(*socket, ctx, deadline);
}

// The socket belongs to this call from the start: a failure to create the SSL object closes it
// directly, and a failed handshake closes it through conn's destructor.
Result<std::shared_ptr<TlsConn>> TlsConn::ServerHandshake(detail::SocketHandle socket, SSL_CTX* ctx,
                                                         Deadline deadline, sync::StopToken cancel) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    detail::CloseSocket(socket);
    return Error::New("tls: cannot create connection");
  }
  std::shared_ptr<TlsConn> conn(new TlsConn(ssl, socket));
  SSL_set_fd(ssl, static_cast<int>(socket));
  if (auto done = conn->Handshake(false, deadline, cancel); !done) return done.error();
  return conn;
}

Result<void> TlsConn::Handshake(bool client, Deadline deadline, sync::StopToken cancel) {
  // After an unfinished SSL_write, OpenSSL by default refuses a retry from another buffer address.
  // With this mode the same bytes may be passed again from elsewhere. It stays set for the
  // connection's later writes.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (;;) {
    if (closed_.load()) return ErrClosed;
    SslFailure failure;
    {
      std::lock_guard lock(ssl_mutex_);
      ERR_clear_error();
      int rc = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (rc == 1) return {};
      failure = CollectSslFailure(ssl_, rc);
    }
    if (failure.code == SSL_ERROR_SYSCALL && failure.unexpected_eof) {
      return Error::New("tls: handshake: connection closed by peer");
    }
    if (auto handled =
            HandleSslError(failure.code, failure.text, failure.certificate_refused, deadline, "handshake", cancel);
        !handled) {
      return handled.error();
    }
  }
}

Result<void> TlsConn::HandleSslError(int ssl_error, const std::string& text, bool certificate_refused,
                                     Deadline deadline, std::string_view op, sync::StopToken cancel) {
  // A successful wait is returned as success and means: make the same SSL call again. The
  // direction comes from OpenSSL and not from op, since a read may have to send first and a write
  // to receive.
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return detail::WaitSocket(socket_, false, deadline, cancel);
    case SSL_ERROR_WANT_WRITE:
      return detail::WaitSocket(socket_, true, deadline, cancel);
    case SSL_ERROR_ZERO_RETURN:
      return ErrEOF;
    default:
      // A Close on another thread can be what made the call fail; that is reported as ErrClosed,
      // not as a TLS error.
      if (closed_.load()) return ErrClosed;
      if (certificate_refused) return Wrap("tls: " + std::string(op) + ": " + text, ErrCertificateRefused);
      return Error::New("tls: " + std::string(op) + ": " + text);
  }
}

Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (buffer.empty()) return std::size_t{0};
  int want = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
  for (;;) {
    if (closed_.load()) return ErrClosed;
    SslFailure failure;
    {
      // The lock covers the call and the reading of its failure, so that no other call on the SSL
      // object comes between. It is released before the wait, so a reader waiting for the peer
      // does not hold up a writer.
      std::lock_guard lock(ssl_mutex_);
      ERR_clear_error();
      int rc = SSL_read(ssl_, buffer.data(), want);
      if (rc > 0) return static_cast<std::size_t>(rc);
      failure = CollectSslFailure(ssl_, rc);
    }
    // A peer that drops TCP without close_notify ends the stream just the same; the framing
    // above notices a frame cut short.
    if (failure.unexpected_eof) return closed_.load() ? ErrClosed : ErrEOF;
    if (auto handled = HandleSslError(failure.code, failure.text, failure.certificate_refused, deadline, "read"); !handled) {
      return handled.error();
    }
  }
}

Result<std::size_t> TlsConn::Write(std::span<const std::uint8_t> bytes, Deadline deadline) {
  if (bytes.empty()) return std::size_t{0};
  // Held over all the chunks and the waits between them, so that two writes cannot mix their
  // bytes. Reads go on meanwhile, as ssl_mutex_ is held for one SSL call at a time.
  std::lock_guard whole(write_mutex_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (closed_.load()) return ErrClosed;
    std::size_t left = bytes.size() - written;
    // SSL_write takes an int, so a span of 3221225472 bytes is offered as 2147483647 and then
    // 1073741825.
    int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    SslFailure failure;
    {
      std::lock_guard lock(ssl_mutex_);
      ERR_clear_error();
      int rc = SSL_write(ssl_, bytes.data() + written, chunk);
      if (rc > 0) {
        written += static_cast<std::size_t>(rc);
        continue;
      }
      failure = CollectSslFailure(ssl_, rc);
    }
    if (failure.code == SSL_ERROR_ZERO_RETURN || failure.unexpected_eof) {
      return closed_.load() ? ErrClosed : Error::New("tls: write: connection closed by peer");
    }
    if (auto handled = HandleSslError(failure.code, failure.text, failure.certificate_refused, deadline, "write"); !handled) {
      if (closed_.load()) return ErrClosed;
      return handled.error();
    }
  }
  return written;
}

bool TlsConn::CanWriteNow(std::size_t bytes) {
  if (closed_.load()) return false;
  // A Write under way may be waiting for the peer while it holds the write lock. The SSL
  // lock is not asked for: it is only ever held for one SSL call, never across a wait, and
  // the reader takes it for every record it reads, so a try on it would fail at random.
  std::unique_lock whole(write_mutex_, std::try_to_lock);
  if (!whole.owns_lock()) return false;
  return detail::HasSendRoom(socket_, bytes);
}

void TlsConn::Close() {
  // The exchange lets one caller through, so the destructor may call this again after an explicit
  // Close.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(ssl_mutex_);
    ERR_clear_error();
    // One attempt at close_notify on the non-blocking socket; never waits for the peer's.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // Comes after the close_notify, which could no longer be sent otherwise. It wakes threads
  // waiting on the socket; the descriptor stays open until the destructor, so they cannot end up
  // on a reused number.
  detail::ShutdownSocket(socket_);
}

Error TlsConn::WatchForDeadPeer() { return detail::WatchForDeadPeer(socket_); }
TunnelTuning TlsConn::TuneForTunnel() { return TuneTunnelSocket(socket_); }

std::string TlsConn::String() const { return "[TlsConn local=" + local_ + " remote=" + remote_ + "]"; }

std::string TlsConn::Version() const {
  std::lock_guard lock(ssl_mutex_);
  return SSL_get_version(ssl_);
}

std::string TlsConn::Cipher() const {
  std::lock_guard lock(ssl_mutex_);
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

std::vector<std::uint8_t> TlsConn::PeerCertificate() const {
  std::lock_guard lock(ssl_mutex_);
  return PeerCertificateOf(ssl_);
}

std::string TlsConn::PeerCommonName() const {
  std::lock_guard lock(ssl_mutex_);
  return PeerCommonNameOf(ssl_);
}

std::string TlsConn::PeerFingerprint() const {
  std::lock_guard lock(ssl_mutex_);
  return PeerFingerprintOf(ssl_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host, std::uint16_t port) {
  auto socket = detail::ListenTcp(host, port);
  if (!socket) return socket.error();
  return std::unique_ptr<TcpListener>(new TcpListener(*socket));
}

// The port is read back from the bound socket, so a Listen on port 0 yields the port that the
// system chose.
TcpListener::TcpListener(detail::SocketHandle socket)
    : socket_(socket), port_(detail::LocalPort(socket)), address_(detail::LocalAddress(socket)) {}

TcpListener::~TcpListener() {
  Close();
  detail::CloseSocket(socket_);
}

Result<detail::SocketHandle> TcpListener::AcceptSocket(Deadline deadline) {
  if (closed_.load()) return ErrClosed;
  auto socket = detail::AcceptTcp(socket_, deadline);
  // Close may have come during the wait. Its shutdown makes the accept fail with a system error
  // that would mislead the caller, or a connection may have arrived just before; that one is
  // closed here, as nobody else will own it.
  if (closed_.load()) {
    if (socket) detail::CloseSocket(*socket);
    return ErrClosed;
  }
  return socket;
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  detail::ShutdownSocket(socket_);
}

}  // namespace vexlo::net
