// A loopback TLS tunnel server for the client tests.
#include "client/core/protocols/simpletunnelext/test_tunnel_server.h"

#include <openssl/ssl.h>

#include <condition_variable>

#include "common/protocols/simpletunnelext/frame_reader.h"

namespace vexlo::client::testing {

using simpletunnelext::TunnelMessage;

// Plays the server end of a tunnel for a test. A background task accepts TLS connections on
// loopback one at a time, decodes the arriving frames and queues them in received_, from which the
// test thread takes them. Answers bypass that task: Send writes from the caller's thread to the
// connection published in conn_. Closing received_ tells a waiting test that nothing more will
// come.
TestTunnelServer::TestTunnelServer(vexlo::testing::SslCtxPtr ctx, std::size_t connections)
    : ctx_(std::move(ctx)), connections_(connections) {
  SSL_CTX_set_client_hello_cb(ctx_.get(), &TestTunnelServer::OnClientHello, this);
  auto listener = net::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) {
    // No task runs yet, so these fields need no lock. Marking the accept as done and closing the
    // channel lets WaitConnected and Next return without waiting out their timeouts.
    accept_error_ = listener.error();
    accept_done_ = true;
    received_.Close();
    return;
  }
  listener_ = std::move(*listener);
  port_ = listener_->Port();
  // Started last: Serve reads listener_ without a lock, so it must be set before the task exists.
  task_ = std::jthread([this] { Serve(); });
}

TestTunnelServer::~TestTunnelServer() {
  if (listener_) listener_->Close();
  std::shared_ptr<net::TlsConn> conn;
  {
    // Under the lock that publishes a new connection: either it is published already and
    // closed here, or the server task sees stopping_ and closes it itself.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    conn = conn_;
  }
  if (conn) conn->Close();
  // Not joinable when listening failed, since no task was started then.
  if (task_.joinable()) task_.join();
}

int TestTunnelServer::OnClientHello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* server = static_cast<TestTunnelServer*>(arg);
  const unsigned char* ciphers = nullptr;
  std::size_t length = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  std::vector<std::uint16_t> offered;
  // Each suite is two bytes, high byte first: 0xC0 0x2F becomes 0xC02F and is kept, 0x13 0x01
  // becomes 0x1301 and is skipped. The bound i + 1 < length ignores an odd last byte.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    std::uint16_t id = static_cast<std::uint16_t>((ciphers[i] << 8) | ciphers[i + 1]);
    if ((id >> 8) == 0x13 || id == 0x00FF) continue;  // TLS 1.3 suites, renegotiation SCSV
    offered.push_back(id);
  }
  std::lock_guard lock(server->hello_mutex_);
  server->offered_ = std::move(offered);
  return SSL_CLIENT_HELLO_SUCCESS;
}

void TestTunnelServer::Serve() {
  for (std::size_t served = 0; served < connections_; ++served) {
    auto conn = net::TlsConn::Accept(*listener_, ctx_.get(), net::Clock::now() + std::chrono::seconds(20));
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      accept_done_ = true;
      stopping = stopping_;
      if (conn) {
        conn_ = *conn;
        ++accepted_;
      } else if (served == 0) {
        // Only the first failure is kept. A later accept that fails, for instance because the
        // client never reconnects, ends the loop without an accept error.
        accept_error_ = conn.error();
      }
    }
    connected_changed_.notify_all();
    if (!conn) break;
    if (stopping) {
      (*conn)->Close();
      break;
    }
    if (!ServeConnection(**conn)) break;
  }
  received_.Close();
}

bool TestTunnelServer::ServeConnection(net::TlsConn& conn) {
  for (;;) {
    auto body = simpletunnelext::ReadFrame(conn, std::chrono::seconds(60));
    // Any failed read counts as the end of this connection; returning true lets Serve accept the
    // next one.
    if (!body) return true;
    std::shared_ptr<const std::vector<std::uint8_t>> frame = std::move(*body);
    ReceivedMessage received;
    received.body = frame;
    received.message = simpletunnelext::DecodeMessage(frame).message;
    if (auto decoded = plist::Decode(*frame)) received.dict = decoded->root;
    // Read before received is moved into the channel below.
    const bool close = received.message.Command == simpletunnelext::TunnelCommandClose;
    if (!received_.TrySend(std::move(received))) return false;
    // The connection ends once the client has sent its close message.
    if (close) {
      conn.Close();
      return true;
    }
  }
}

std::optional<ReceivedMessage> TestTunnelServer::Next(std::chrono::milliseconds timeout) {
  return received_.RecvFor(timeout);
}

std::optional<ReceivedMessage> TestTunnelServer::NextWith(simpletunnelext::TunnelCommand command,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search: with a 10 s timeout, a ping skipped after 4 s leaves 6
    // s. Skipped messages are consumed and no later Next returns them.
    auto next = received_.RecvUntil(deadline);
    if (!next || next->message.Command == command) return next;
  }
}

bool TestTunnelServer::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // accept_done_ is also set by a failed accept, so the wait ends early then and conn_ tells the
  // two outcomes apart.
  connected_changed_.wait_for(lock, timeout, [&] { return accept_done_; });
  return conn_ != nullptr;
}

std::size_t TestTunnelServer::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

Error TestTunnelServer::Send(const TunnelMessage& message) {
  std::shared_ptr<net::TlsConn> conn;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the connection alive while Write runs without mutex_, even if Serve publishes
    // a newer one meanwhile.
    conn = conn_;
  }
  if (!conn) return Error::New("no client connected");
  std::vector<std::uint8_t> frame;
  if (Error e = simpletunnelext::EncodeFrame(message, frame)) return e;
  auto written = conn->Write(frame);
  return written ? Error() : written.error();
}

void TestTunnelServer::CloseStream() {
  std::shared_ptr<net::TlsConn> conn;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
  }
  if (conn) conn->Close();  // outside mutex_: Close takes the connection's own lock
}

std::vector<std::uint16_t> TestTunnelServer::OfferedTls12Suites() const {
  std::lock_guard lock(hello_mutex_);
  return offered_;
}

Error TestTunnelServer::AcceptError() const {
  std::lock_guard lock(mutex_);
  return accept_error_;
}

}  // namespace vexlo::client::testing
