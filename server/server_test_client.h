// Test helpers for the server over loopback TLS: a device that needs no commands and a
// hand-driven client speaking frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/tls_conn.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/tun/interface_commands.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {

namespace ste = simpletunnelext;

class NoCommands final : public tun::InterfaceCommands {
 public:
  Error SetAddress(const std::string&, const tun::IPv4Address&, const tun::IPv4Address&,
                   const tun::IPv4Address&) override {
    return Error();
  }
  Error SetMTU(const std::string&, std::int64_t) override { return Error(); }
  void CleanUpAfterClose(const std::string&) override {}
};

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

}  // namespace vexlo::server
