// The server over loopback TLS with an in-memory device: open answers, relaying, stop.
#include "server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/test_log_capture.h"
#include "server/users.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {
namespace {

namespace ste = simpletunnelext;
using std::chrono::seconds;

class NoCommands final : public tun::InterfaceCommands {
 public:
  Error SetAddress(const std::string&, const tun::IPv4Address&, const tun::IPv4Address&,
                   const tun::IPv4Address&) override {
    return Error();
  }
  Error SetMTU(const std::string&, std::int64_t) override { return Error(); }
  void CleanUpAfterClose(const std::string&) override {}
};

std::vector<std::uint8_t> Packet(const char* source, const char* destination) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  auto src = tun::IPv4Address::Parse(source)->bytes, dst = tun::IPv4Address::Parse(destination)->bytes;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A hand-driven client speaking frames over TLS.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, bool with_certificate = true) {
    auto ctx = testing::NewClientContext(testing::SharedTestPki(), with_certificate);
    auto conn = net::TlsConn::Dial("127.0.0.1", port, ctx.get(), net::Clock::now() + seconds(5));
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
      auto body = ste::ReadFrame(*conn_, seconds(5));
      if (!body) return std::nullopt;
      auto decoded = ste::DecodeMessage(std::move(*body));
      if (decoded.error) return std::nullopt;
      if (decoded.message.Command != ste::TunnelCommandPing) return decoded.message;
    }
  }
  std::optional<ste::TunnelMessage> Open(const std::string& user, const std::string& password) {
    ste::TunnelMessage open;
    open.Command = ste::TunnelCommandOpen;
    open.TunnelType = ste::TunnelLayerIP;
    open.Version = 1;
    open.Options = 1;
    open.ClientInfo = "os=linux";
    open.Username = user;
    open.Password = password;
    Send(open);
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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.listen_host = "127.0.0.1";
    options_.listen_port = 0;
    options_.users_file = dir_.File("users");
    options_.pool = *tun::ParseCidr("198.18.1.0/24");
    options_.routes = {{"0.0.0.0", "0.0.0.0"}};
    options_.dns_servers = {"198.18.1.53"};
    ASSERT_FALSE(AddUser(options_.users_file, "alice", "s3cret", 1000));
  }
  void TearDown() override { server_.reset(); }
  void StartServer() {
    auto ctx = testing::NewServerContext(testing::SharedTestPki());
    auto server = Server::Start(options_, SslCtxPtr(ctx.release()),
                                tun::TunnelEnvironment{device_->Opener(), std::make_shared<NoCommands>()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  template <typename F>
  static bool Eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool DeviceReceived(const std::vector<std::uint8_t>& packet) {
    return Eventually([&] {
      for (const auto& w : device_->Written()) {
        if (w == packet) return true;
      }
      return false;
    });
  }

  vexlo::testing::TempFolder dir_{"vexlo-server-test-"};
  ServerOptions options_;
  std::shared_ptr<tun::FakeTapDevice> device_ = std::make_shared<tun::FakeTapDevice>("srv0");
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersOpenRequests) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::int64_t refuse_code;
    std::uint64_t version;
    std::int64_t expected_code;
  };
  const Case cases[] = {
      {"good credentials", "alice", "s3cret", 0, 1, 0},
      {"version 0 server", "alice", "s3cret", 0, 0, 0},
      {"wrong password", "alice", "S3cret", 0, 1, kResultAuthenticationFailed},
      {"unknown user", "mallory", "s3cret", 0, 1, kResultAuthenticationFailed},
      {"name with a newline", "alice\nlevel=fatal", "s3cret", 0, 1, kResultAuthenticationFailed},
      {"refusing server", "alice", "s3cret", 7, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");  // the last server closed the one before
    options_.refuse_code = c.refuse_code;
    options_.protocol_version = c.version;
    StartServer();
    TestClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    auto result = client.Open(c.user, c.password);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Command, ste::TunnelCommandOpenResult);
    EXPECT_EQ(result->ResultCode, c.expected_code);
    EXPECT_EQ(result->Version, c.version);
    if (c.expected_code == 0) {
      const auto& config = result->Configuration;
      EXPECT_EQ(config.IPv4.Address, "198.18.1.2");
      EXPECT_EQ(config.IPv4.Netmask, "255.255.255.0");
      EXPECT_EQ(config.IPv4.ServerAddress, "198.18.1.1");
      EXPECT_EQ(config.IPv4.Routes, options_.routes);
      EXPECT_EQ(config.DNS.Servers, options_.dns_servers);
      EXPECT_EQ(config.MTU, 1400);
      EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 1; }));
    } else {
      EXPECT_TRUE(result->Configuration.IPv4.Address.empty());
      EXPECT_EQ(server_->OpenTunnels(), 0u);
    }
    server_.reset();
  }
}

TEST_F(ServerTest, RelaysPacketsByAddressInBothDirections) {
  for (std::uint64_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    options_.protocol_version = version;
    StartServer();
    TestClient client(server_->Port());
    auto result = client.Open("alice", "s3cret");
    ASSERT_TRUE(result && result->ResultCode == 0);

    auto up = Packet("198.18.1.2", "198.18.1.1");
    auto spoofed = Packet("198.18.1.3", "198.18.1.1");
    client.SendPackets(result->Identifier, {spoofed, up});
    EXPECT_TRUE(DeviceReceived(up));
    for (const auto& w : device_->Written()) EXPECT_NE(w, spoofed);

    auto down = Packet("198.18.1.1", "198.18.1.2");
    device_->Inject(Packet("198.18.1.1", "198.18.1.77"));  // nobody's: dropped
    device_->Inject(down);
    auto message = client.Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Command, ste::TunnelCommandPackets);
    EXPECT_EQ(message->Identifier, result->Identifier);
    ASSERT_EQ(message->Packets.size(), 1u);
    EXPECT_TRUE(std::equal(down.begin(), down.end(), message->Packets[0].bytes().begin(),
                           message->Packets[0].bytes().end()));
    if (version == 0) {
      EXPECT_EQ(message->Protocols, std::vector<std::uint64_t>{2});
      EXPECT_EQ(message->Options, 0u);
    } else {
      EXPECT_TRUE(message->Protocols.empty());
      EXPECT_EQ(message->Options, 1u);
    }
    server_.reset();
  }
}

TEST_F(ServerTest, BadFrameEndsOnlyThatClient) {
  StartServer();
  TestClient bad(server_->Port()), good(server_->Port());
  ASSERT_TRUE(bad.Open("alice", "s3cret"));
  auto result = good.Open("alice", "s3cret");
  ASSERT_TRUE(result && result->ResultCode == 0);
  ASSERT_TRUE(Eventually([&] { return server_->OpenTunnels() == 2; }));

  const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(bad.Conn().Write(huge));
  auto last = bad.Receive();
  EXPECT_TRUE(!last || last->Command == ste::TunnelCommandClose);
  EXPECT_FALSE(bad.Receive()) << "the bad client's stream ends";
  EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 1; }));

  auto down = Packet("198.18.1.1", result->Configuration.IPv4.Address.c_str());
  device_->Inject(down);
  auto message = good.Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Command, ste::TunnelCommandPackets);
}

TEST_F(ServerTest, ReleasedAddressIsReused) {
  StartServer();
  {
    TestClient first(server_->Port());
    auto result = first.Open("alice", "s3cret");
    ASSERT_TRUE(result && result->Configuration.IPv4.Address == "198.18.1.2");
    ste::TunnelMessage close;
    close.Command = ste::TunnelCommandClose;
    first.Send(close);
    EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 0; }));
  }
  TestClient second(server_->Port());
  auto result = second.Open("alice", "s3cret");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Configuration.IPv4.Address, "198.18.1.2");
}

TEST_F(ServerTest, StopAndCloseAfterSendCloseMessages) {
  options_.close_after = seconds(1);
  StartServer();
  TestClient timed(server_->Port());
  ASSERT_TRUE(timed.Open("alice", "s3cret"));
  auto closed = timed.Receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Command, ste::TunnelCommandClose);
  server_.reset();

  device_ = std::make_shared<tun::FakeTapDevice>("srv0");  // the server before closed the first one
  options_.close_after = seconds(0);
  StartServer();
  TestClient a(server_->Port()), b(server_->Port());
  ASSERT_TRUE(a.Open("alice", "s3cret"));
  ASSERT_TRUE(b.Open("alice", "s3cret"));
  server_->Stop();
  for (TestClient* c : {&a, &b}) {
    auto message = c->Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Command, ste::TunnelCommandClose);
  }
  EXPECT_TRUE(device_->Closed());
}

TEST_F(ServerTest, DeviceReadFailureClosesEveryTunnelAndRefusesNewOnes) {
  tun::testing::LogCapture log;
  StartServer();
  TestClient a(server_->Port()), b(server_->Port());
  ASSERT_TRUE(a.Open("alice", "s3cret"));
  ASSERT_TRUE(b.Open("alice", "s3cret"));
  device_->FailReads(Error::New("read tun0: File descriptor in bad state"));
  for (TestClient* c : {&a, &b}) {
    auto message = c->Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Command, ste::TunnelCommandClose);
  }
  EXPECT_EQ(
      log.Count("error", "tun device cannot be read, closing every tunnel: read tun0: File descriptor in bad state"),
      1);
  EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 0; }));

  TestClient late(server_->Port());
  auto refused = late.Open("alice", "s3cret");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Command, ste::TunnelCommandOpenResult);
  EXPECT_EQ(refused->ResultCode, kResultDeviceFailed);
  EXPECT_EQ(server_->OpenTunnels(), 0u);
}

TEST_F(ServerTest, ClientWithoutCertificateGetsNoTunnel) {
  StartServer();
  TestClient anonymous(server_->Port(), /*with_certificate=*/false);
  if (anonymous.Connected()) {
    // With TLS 1.3 the refusal arrives after the client's side of the handshake.
    ste::TunnelMessage open;
    open.Command = ste::TunnelCommandOpen;
    open.TunnelType = ste::TunnelLayerIP;
    open.Username = "alice";
    open.Password = "s3cret";
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(ste::EncodeFrame(open, frame));
    (void)anonymous.Conn().Write(frame);
    EXPECT_FALSE(anonymous.Receive());
  }
  EXPECT_EQ(server_->OpenTunnels(), 0u);
}

}  // namespace
}  // namespace vexlo::server
