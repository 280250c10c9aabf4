// TlsStream: the server's end of one TLS connection as an event loop drives it. No call
// waits: each says whether it needs the socket readable or writable before it can go on.
//
// The handshake runs step by step (Handshake, again on each readiness). Bytes to send are
// queued whole into a bounded write buffer and written by Flush as far as the socket takes
// them; a unit that does not fit under the limit is refused (the caller drops and counts it),
// except one queued as must (control messages, which are small and never dropped). OpenSSL's
// own buffers are given back while the connection is idle, so an idle stream holds little
// more than its SSL object.
//
// One thread at a time (the loop's); the SSL object is the stream's own from construction.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::server {

class TlsStream {
 public:
  enum class Status {
    kDone,       // finished (a read: bytes were read)
    kWantRead,   // call again once the socket is readable
    kWantWrite,  // call again once the socket is writable
    kClosed,     // the peer closed the connection (close_notify, or the end of the stream)
    kFailed,     // Failure() says why
  };

  // Server side over a non-blocking socket (not owned: the caller closes it after the stream).
  // Null when OpenSSL cannot make the connection.
  static std::unique_ptr<TlsStream> OverSocket(SSL_CTX* ctx, int socket, std::size_t write_limit);
  // Over an SSL object whose transport is already set (memory BIOs in tests); owns ssl.
  TlsStream(SSL* ssl, std::size_t write_limit);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of the server handshake: kDone once complete, kFailed ("tls: handshake: ...")
  // or kClosed when it cannot complete.
  Status Handshake();
  bool Established() const { return established_; }

  struct ReadResult {
    std::size_t bytes = 0;
    Status status = Status::kDone;  // kDone with bytes > 0; otherwise why nothing was read
  };
  // Decrypted bytes into buffer (not empty).
  ReadResult Read(std::span<std::uint8_t> buffer);
  // Whether decrypted bytes wait inside OpenSSL (the socket may not turn readable for them).
  bool HasPending() const;

  // Queues bytes to be sent as one piece: false when they do not fit under the write limit
  // (nothing queued). must queues them whatever the limit.
  bool Queue(std::span<const std::uint8_t> bytes, bool must = false);
  // As Queue, but with nothing queued before them the bytes are written at once as far as the
  // socket takes them, and only the rest is queued (one copy less on a connection that keeps
  // up). A write that fails leaves the stream Broken().
  bool Send(std::span<const std::uint8_t> bytes, bool must = false);
  // Whether bytes would be taken by Queue now.
  bool HasRoom(std::size_t bytes) const { return Queued() + bytes <= write_limit_; }
  // Writes what is queued: kDone when all of it went, kWantWrite / kWantRead when the socket
  // must be ready first, kFailed on an error (the connection is unusable then).
  Status Flush();
  std::size_t Queued() const { return out_.size() - sent_; }

  // Sends the TLS close alert after what is queued: kDone once it went, kWantWrite / kWantRead
  // to be called again (it writes the rest of the queue first). Nothing is queued after it.
  // kFailed after a failure, when no alert may be sent.
  Status Shutdown();

  // A call failed for good: the connection is unusable.
  bool Broken() const { return broken_; }
  // Why the last call failed ("tls: read: ...", "tls: write: ...", "tls: handshake: ...").
  const Error& Failure() const { return failure_; }
  // Whether the peer's alert refused this end's certificate (net::ErrCertificateRefused's case).
  bool CertificateRefused() const { return certificate_refused_; }
  // Whether no byte has come from the peer yet.
  bool HeardNothing() const;
  SSL* Ssl() const { return ssl_; }

 private:
  // The status of a call that returned rc; records the failure for op.
  Status Classify(int rc, const char* op);

  SSL* const ssl_;
  const std::size_t write_limit_;
  bool established_ = false;
  bool shut_down_ = false;
  bool broken_ = false;  // a fatal error: no more calls into OpenSSL but freeing it
  std::vector<std::uint8_t> out_;  // queued bytes; [0, sent_) are written
  std::size_t sent_ = 0;
  Error failure_;
  bool certificate_refused_ = false;
};

}  // namespace vexlo::server
