// A loopback TLS tunnel server for the client tests: accepts one connection on 127.0.0.1,
// decodes every frame the client sends and lets a test answer with messages of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/net/tls_conn.h"
#include "common/plist/plist.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/sync/channel.h"
#include "tests/support/test_pki.h"

namespace vexlo::client::testing {

// One frame as the server received it: the decoded message and its raw dictionary (to see
// which keys were sent). Both refer into body, which this record keeps alive.
struct ReceivedMessage {
  std::shared_ptr<const std::vector<std::uint8_t>> body;
  simpletunnelext::TunnelMessage message;
  plist::Value dict;
  bool Has(std::string_view key) const { return dict.Find(key) != nullptr; }
};

class TestTunnelServer {
 public:
  // Listens on 127.0.0.1 on a port the OS picks and accepts one connection with ctx.
  explicit TestTunnelServer(vexlo::testing::SslCtxPtr ctx);
  ~TestTunnelServer();  // closes everything and joins the server task
  TestTunnelServer(const TestTunnelServer&) = delete;
  TestTunnelServer& operator=(const TestTunnelServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // The next message from the client; nullopt at the timeout or once the connection ended
  // and every message was taken.
  std::optional<ReceivedMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message with this command, skipping others (pings, packets).
  std::optional<ReceivedMessage> NextWith(simpletunnelext::TunnelCommand command,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a client is connected; false at the timeout or when the handshake failed.
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Error Send(const simpletunnelext::TunnelMessage& message);
  // Ends the TLS stream (close_notify and shutdown) without a close message.
  void CloseStream();
  // The TLS 1.2 cipher suites of the client's ClientHello, in order (TLS 1.3 suites and the
  // renegotiation signalling value left out).
  std::vector<std::uint16_t> OfferedTls12Suites() const;
  Error AcceptError() const;

 private:
  void Serve();
  static int OnClientHello(SSL* ssl, int* alert, void* arg);

  vexlo::testing::SslCtxPtr ctx_;
  std::unique_ptr<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  sync::Channel<ReceivedMessage> received_{1024};

  mutable std::mutex mutex_;  // guards conn_, accept_done_ and accept_error_
  std::condition_variable connected_changed_;
  std::shared_ptr<net::TlsConn> conn_;
  bool accept_done_ = false;
  Error accept_error_;
  // Taken inside the handshake (under the connection's lock), so never together with mutex_.
  mutable std::mutex hello_mutex_;  // guards offered_
  std::vector<std::uint16_t> offered_;

  std::jthread task_;  // last: joined before the members it uses are destroyed
};

}  // namespace vexlo::client::testing
