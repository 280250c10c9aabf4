// Test helpers for the server over loopback TLS: a fixture that starts it on an in-memory
// device, and a hand-driven client speaking frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tls_conn.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/interface_commands.h"
#include "server/server.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {

namespace ste = simpletunnelext;

// Whether done() comes true within 10 s, asked every 10 ms.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}


// A hand-driven client speaking frames over TLS.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, bool with_certificate = true)
      : TestClient(port, testing::NewClientContext(testing::SharedTestPki(), with_certificate).get()) {}
  TestClient(std::uint16_t port, SSL_CTX* ctx) {
    auto conn = net::TlsConn::Dial("127.0.0.1", port, ctx, net::Clock::now() + std::chrono::seconds(5));
    if (conn) conn_ = *conn;
  }
  bool Connected() const { return conn_ != nullptr; }
  net::Conn& Conn() { return *conn_; }

  void Send(const ste::TunnelMessage& message) {
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(ste::EncodeFrame(message, frame));
    ASSERT_TRUE(conn_->Write(frame));
  }
  // The next message other than a ping, or nullopt when the stream ends or stays silent.
  std::optional<ste::TunnelMessage> Receive() {
    for (;;) {
      auto body = ste::ReadFrame(*conn_, std::chrono::seconds(5));
      if (!body) return std::nullopt;
      auto decoded = ste::DecodeMessage(std::move(*body));
      if (decoded.error) return std::nullopt;
      if (decoded.message.Command != ste::TunnelCommandPing) return decoded.message;
    }
  }
  void SendOpen(const std::string& user, const std::string& password) {
    ste::TunnelMessage open;
    open.Command = ste::TunnelCommandOpen;
    open.TunnelType = ste::TunnelLayerIP;
    open.Version = 1;
    open.Options = 1;
    open.ClientInfo = "os=linux";
    open.Username = user;
    open.Password = password;
    Send(open);
  }
  std::optional<ste::TunnelMessage> Open(const std::string& user, const std::string& password) {
    SendOpen(user, password);
    return Receive();
  }
  void SendPackets(std::int64_t id, std::vector<std::vector<std::uint8_t>> packets) {
    ste::TunnelMessage m;
    m.Identifier = id;
    m.Command = ste::TunnelCommandPackets;
    m.Options = 1;
    for (auto& p : packets) m.Packets.push_back(ste::MakePacket(std::move(p)));
    Send(m);
  }

 private:
  std::shared_ptr<net::TlsConn> conn_;
};

// A server on 127.0.0.1 (any port) with the pool 198.18.1.0/24 and an in-memory device; set
// options_ further before StartServer.
class LoopbackServerTest : public ::testing::Test {
 protected:
  static ServerOptions LoopbackOptions() {
    ServerOptions o;
    o.listen_host = "127.0.0.1";
    o.listen_port = 0;
    o.pool = *net::ParseCidr("198.18.1.0/24");
    return o;
  }
  void TearDown() override { server_.reset(); }
  void StartServer() { StartServerWith(SslCtxPtr(testing::NewServerContext(testing::SharedTestPki()).release())); }
  void StartServerWith(SslCtxPtr ctx) {
    auto server = Server::Start(options_, std::move(ctx),
                                tun::TunnelEnvironment{device_->Opener(), std::make_shared<tun::NoInterfaceCommands>()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  ServerOptions options_ = LoopbackOptions();
  std::shared_ptr<tun::FakeTapDevice> device_ = std::make_shared<tun::FakeTapDevice>("srv0");
  std::unique_ptr<Server> server_;
};

}  // namespace vexlo::server
