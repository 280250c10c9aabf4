// TlsStream: OpenSSL's non-blocking calls, with partial writes from a buffer that may move.
#include "server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "common/net/ssl_failure.h"
#include "common/net/tls_conn.h"

namespace vexlo::server {
namespace {

// The most handed to one SSL_write: a few records, so that one connection's flush does not
// hold the loop for long.
constexpr std::size_t kWriteChunk = 256 * 1024;
// A drained write buffer larger than this is given back, so an idle stream stays small.
constexpr std::size_t kKeptBuffer = 64 * 1024;

}  // namespace

std::unique_ptr<TlsStream> TlsStream::OverSocket(SSL_CTX* ctx, int socket, std::size_t write_limit) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, socket) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl, write_limit);
}

TlsStream::TlsStream(SSL* ssl, std::size_t write_limit) : ssl_(ssl), write_limit_(write_limit) {
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

TlsStream::Status TlsStream::Classify(int rc, const char* op) {
  net::SslFailure failure = net::CollectSslFailure(ssl_, rc);
  switch (failure.code) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      broken_ = true;
      failure_ = Error::New(std::string("tls: ") + op + ": connection closed by peer");
      return Status::kClosed;
    default:
      break;
  }
  broken_ = true;
  if (failure.unexpected_eof) {
    failure_ = Error::New(std::string("tls: ") + op + ": connection closed by peer");
    return Status::kClosed;
  }
  certificate_refused_ = failure.certificate_refused;
  std::string text = std::string("tls: ") + op + ": " + (failure.text.empty() ? "failed" : failure.text);
  failure_ = certificate_refused_ ? Wrap(text, net::ErrCertificateRefused) : Error::New(text);
  return Status::kFailed;
}

TlsStream::Status TlsStream::Handshake() {
  if (established_) return Status::kDone;
  if (broken_) return Status::kFailed;
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    established_ = true;
    return Status::kDone;
  }
  return Classify(rc, "handshake");
}

TlsStream::ReadResult TlsStream::Read(std::span<std::uint8_t> buffer) {
  if (broken_) return {0, Status::kFailed};
  ERR_clear_error();
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  int rc = SSL_read(ssl_, buffer.data(), want);
  if (rc > 0) return {static_cast<std::size_t>(rc), Status::kDone};
  return {0, Classify(rc, "read")};
}

bool TlsStream::HasPending() const { return !broken_ && SSL_pending(ssl_) > 0; }

bool TlsStream::Queue(std::span<const std::uint8_t> bytes, bool must) {
  if (shut_down_ || broken_) return false;
  if (!must && !HasRoom(bytes.size())) return false;
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return true;
}

bool TlsStream::Send(std::span<const std::uint8_t> bytes, bool must) {
  if (shut_down_ || broken_) return false;
  if (!must && !HasRoom(bytes.size())) return false;
  if (Queued() > 0 || !established_) return Queue(bytes, true);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ERR_clear_error();
    const std::size_t chunk = std::min(bytes.size() - written, kWriteChunk);
    int rc = SSL_write(ssl_, bytes.data() + written, static_cast<int>(chunk));
    if (rc <= 0) {
      // The rest, from the first byte not reported written, is what OpenSSL expects again.
      if (Classify(rc, "write") == Status::kFailed || broken_) return true;
      break;
    }
    written += static_cast<std::size_t>(rc);
  }
  if (written < bytes.size()) out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
  return true;
}

TlsStream::Status TlsStream::Flush() {
  if (broken_) return Status::kFailed;
  while (sent_ < out_.size()) {
    ERR_clear_error();
    const std::size_t chunk = std::min(out_.size() - sent_, kWriteChunk);
    int rc = SSL_write(ssl_, out_.data() + sent_, static_cast<int>(chunk));
    if (rc <= 0) {
      // What went is dropped from the front once it is most of the buffer.
      if (sent_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
      }
      return Classify(rc, "write");
    }
    sent_ += static_cast<std::size_t>(rc);
  }
  out_.clear();
  sent_ = 0;
  if (out_.capacity() > kKeptBuffer) out_.shrink_to_fit();
  return Status::kDone;
}

TlsStream::Status TlsStream::Shutdown() {
  if (broken_) return Status::kFailed;
  shut_down_ = true;
  if (Status status = Flush(); status != Status::kDone) return status;
  ERR_clear_error();
  int rc = SSL_shutdown(ssl_);
  // 0: our alert went, the peer's has not come (nor is it waited for); 1: both.
  if (rc >= 0) return Status::kDone;
  return Classify(rc, "shutdown");
}

bool TlsStream::HeardNothing() const {
  BIO* read = SSL_get_rbio(ssl_);
  return read == nullptr || BIO_number_read(read) == 0;
}

}  // namespace vexlo::server
