// TlsStream over a socketpair against an OpenSSL client driven on the same thread: the
// handshake step by step, the bounded write buffer against a peer that stops reading, the
// close in both directions and the handshakes that cannot complete.
#include "server/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/net/tls_conn.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {
namespace {

using Status = TlsStream::Status;

constexpr std::size_t kLimit = 64 * 1024;
// Far more steps than a handshake takes; reached only when one side stalls.
constexpr int kMaxSteps = 200;

// The server's stream on one end of a socketpair, a non-blocking client on the other.
class TlsStreamTest : public ::testing::Test {
 public:
  void SetUp() override {
    // As the server does: a write to a closed peer is an error, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
    server_ctx_ = testing::NewServerContext(testing::SharedTestPki());
    stream_ = TlsStream::OverSocket(server_ctx_.get(), ends_[0], kLimit);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    stream_.reset();
    if (client_) SSL_free(client_);
    client_ = nullptr;
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[0] = ends_[1] = -1;
  }

  void MakeClient(bool with_certificate = true) {
    client_ctx_ = testing::NewClientContext(testing::SharedTestPki(), with_certificate);
    client_ = SSL_new(client_ctx_.get());
    SSL_set_fd(client_, ends_[1]);
    SSL_set_connect_state(client_);
    SSL_set_tlsext_host_name(client_, "localhost");
  }

  // Steps both handshakes until the server's is done or fails; its last status.
  Status Handshake() {
    Status status = Status::kWantRead;
    for (int i = 0; i < kMaxSteps; ++i) {
      if (client_ != nullptr && !SSL_is_init_finished(client_)) (void)SSL_do_handshake(client_);
      ERR_clear_error();
      status = stream_->Handshake();
      if (status != Status::kWantRead && status != Status::kWantWrite) break;
    }
    // The client reads the server's last flight (and a TLS 1.3 verdict on its certificate).
    if (client_ != nullptr) (void)SSL_read(client_, scratch_, 0);
    ERR_clear_error();
    return status;
  }

  // Everything the client can read now, as text; stops at close_notify (closed set then).
  std::string ClientReads(bool* closed = nullptr) {
    std::string text;
    for (;;) {
      int n = SSL_read(client_, scratch_, sizeof scratch_);
      if (n > 0) {
        text.append(scratch_, static_cast<std::size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = SSL_get_error(client_, n) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return text;
    }
  }

  std::string ServerReads(Status& last) {
    std::string text;
    std::uint8_t buffer[4096];
    for (;;) {
      TlsStream::ReadResult read = stream_->Read(buffer);
      if (read.status != Status::kDone) {
        last = read.status;
        return text;
      }
      text.append(reinterpret_cast<const char*>(buffer), read.bytes);
    }
  }

  static std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  int ends_[2] = {-1, -1};
  testing::SslCtxPtr server_ctx_;
  testing::SslCtxPtr client_ctx_;
  SSL* client_ = nullptr;
  std::unique_ptr<TlsStream> stream_;
  char scratch_[16384];
};

TEST_F(TlsStreamTest, HandshakesStepByStepAndCarriesBytesBothWays) {
  MakeClient();
  EXPECT_TRUE(stream_->HeardNothing());
  EXPECT_EQ(stream_->Handshake(), Status::kWantRead);  // nothing from the client yet
  ASSERT_EQ(Handshake(), Status::kDone);
  EXPECT_TRUE(stream_->Established());
  EXPECT_FALSE(stream_->HeardNothing());
  EXPECT_EQ(SSL_get_verify_result(stream_->Ssl()), X509_V_OK);

  ASSERT_TRUE(stream_->Queue(Bytes("hello ")));
  ASSERT_TRUE(stream_->Queue(Bytes("client")));
  EXPECT_EQ(stream_->Queued(), 12u);
  EXPECT_EQ(stream_->Flush(), Status::kDone);
  EXPECT_EQ(stream_->Queued(), 0u);
  EXPECT_EQ(ClientReads(), "hello client");

  const std::string request = "hello server";
  ASSERT_EQ(SSL_write(client_, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  Status last = Status::kDone;
  EXPECT_EQ(ServerReads(last), request);
  EXPECT_EQ(last, Status::kWantRead);
}

TEST_F(TlsStreamTest, BoundsTheWriteBufferAgainstAPeerThatStopsReading) {
  MakeClient();
  ASSERT_EQ(Handshake(), Status::kDone);
  // Frames of 16 KiB into a client that reads nothing: the socket fills, then the buffer.
  std::vector<std::string> frames;
  int queued = 0;
  int refused = 0;
  Status flushed = Status::kDone;
  for (int i = 0; i < 200; ++i) {
    std::string frame(16 * 1024, static_cast<char>('a' + i % 26));
    if (stream_->Queue(Bytes(frame))) {
      ++queued;
      frames.push_back(frame);
    } else {
      ++refused;
    }
    flushed = stream_->Flush();
  }
  EXPECT_EQ(flushed, Status::kWantWrite);
  EXPECT_GT(refused, 0);
  EXPECT_LE(stream_->Queued(), kLimit);
  EXPECT_FALSE(stream_->HasRoom(kLimit));
  // A control message goes in whatever the limit.
  const std::string control = "close";
  EXPECT_TRUE(stream_->Queue(Bytes(control), true));
  EXPECT_GT(stream_->Queued(), kLimit);

  // Once the client reads again everything queued arrives, whole and in order.
  std::string received;
  for (int i = 0; i < 10000 && flushed != Status::kDone; ++i) {
    received += ClientReads();
    flushed = stream_->Flush();
  }
  ASSERT_EQ(flushed, Status::kDone);
  received += ClientReads();
  std::string expected;
  for (const std::string& frame : frames) expected += frame;
  expected += control;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(queued, static_cast<int>(frames.size()));
}

TEST_F(TlsStreamTest, ClosesInOrderBothWays) {
  MakeClient();
  ASSERT_EQ(Handshake(), Status::kDone);
  ASSERT_TRUE(stream_->Queue(Bytes("last words")));
  ASSERT_EQ(stream_->Shutdown(), Status::kDone);
  EXPECT_FALSE(stream_->Queue(Bytes("after the end")));
  bool closed = false;
  EXPECT_EQ(ClientReads(&closed), "last words");
  EXPECT_TRUE(closed);

  // The client's close_notify reads as an orderly end.
  SSL_shutdown(client_);
  Status last = Status::kDone;
  EXPECT_EQ(ServerReads(last), "");
  EXPECT_EQ(last, Status::kClosed);
  EXPECT_EQ(stream_->Flush(), Status::kFailed);  // nothing goes after the end
}

TEST_F(TlsStreamTest, HandshakesThatCannotComplete) {
  struct Case {
    const char* name;
    std::function<void(TlsStreamTest&)> client;
    Status expected;
    std::string failure_prefix;
  };
  const std::vector<Case> cases = {
      {"no client certificate", [](TlsStreamTest& t) { t.MakeClient(false); }, Status::kFailed, "tls: handshake: "},
      {"not TLS at all",
       [](TlsStreamTest& t) {
         const std::string junk = "GET / HTTP/1.1\r\n\r\n";
         ASSERT_EQ(write(t.ends_[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
       },
       Status::kFailed, "tls: handshake: "},
      {"gone before a byte",
       [](TlsStreamTest& t) {
         close(t.ends_[1]);
         t.ends_[1] = -1;
       },
       Status::kClosed, "tls: handshake: connection closed by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.client(*this);
    EXPECT_EQ(Handshake(), c.expected);
    EXPECT_FALSE(stream_->Established());
    EXPECT_EQ(stream_->Failure().Message().rfind(c.failure_prefix, 0), 0u) << stream_->Failure().Message();
    EXPECT_FALSE(stream_->Failure().Is(net::ErrCertificateRefused));
    EXPECT_EQ(stream_->Handshake(), Status::kFailed);  // nothing more once it could not complete
  }
}

}  // namespace
}  // namespace vexlo::server
