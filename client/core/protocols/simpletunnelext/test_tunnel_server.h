// A loopback TLS tunnel server for the tests of the tunnel client and of the layers above it:
// accepts connections on 127.0.0.1 one after another, decodes every frame the client sends and
// lets a test answer with messages of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Listens on 127.0.0.1 on a port the OS picks and accepts up to connections connections
  // with ctx, each once the one before it has ended (a reconnecting client dials the same port).
  explicit TestTunnelServer(vexlo::testing::SslCtxPtr ctx, std::size_t connections = 1);
  ~TestTunnelServer();  // closes everything and joins the server task
  TestTunnelServer(const TestTunnelServer&) = delete;
  TestTunnelServer& operator=(const TestTunnelServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // The next message from the client, of whichever connection; nullopt at the timeout or once
  // the last connection ended and every message was taken.
  std::optional<ReceivedMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message with this command, skipping others (pings, packets).
  std::optional<ReceivedMessage> NextWith(simpletunnelext::TunnelCommand command,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the first client is connected; false at the timeout or when the handshake failed.
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connections accepted so far.
  std::size_t Accepted() const;
  // Sends to the current (latest accepted) connection.
  Error Send(const simpletunnelext::TunnelMessage& message);
  // Ends the current TLS stream (close_notify and shutdown) without a close message.
  void CloseStream();
  // The TLS 1.2 cipher suites of the client's ClientHello, in order (TLS 1.3 suites and the
  // renegotiation signalling value left out).
  std::vector<std::uint16_t> OfferedTls12Suites() const;
  Error AcceptError() const;

 private:
  void Serve();
  // Reads the frames of conn until it ends or the client says goodbye; false when the test
  // stopped taking messages.
  bool ServeConnection(net::TlsConn& conn);
  static int OnClientHello(SSL* ssl, int* alert, void* arg);

  vexlo::testing::SslCtxPtr ctx_;
  const std::size_t connections_;
  std::unique_ptr<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  sync::Channel<ReceivedMessage> received_{1024};

  mutable std::mutex mutex_;  // guards conn_, accepted_, accept_done_, accept_error_ and stopping_
  std::condition_variable connected_changed_;
  std::shared_ptr<net::TlsConn> conn_;  // the latest accepted connection
  std::size_t accepted_ = 0;
  bool accept_done_ = false;  // the first accept has ended, either way
  bool stopping_ = false;     // the destructor runs: a connection accepted now is closed at once
  Error accept_error_;
  // Taken inside the handshake (under the connection's lock), so never together with mutex_.
  mutable std::mutex hello_mutex_;  // guards offered_
  std::vector<std::uint16_t> offered_;

  std::jthread task_;  // last: joined before the members it uses are destroyed
};

}  // namespace vexlo::client::testing
