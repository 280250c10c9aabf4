// The server over loopback TLS with an in-memory device: open answers, relaying, stop.
#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <span>
#include <thread>

#include "common/log/log.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/tun/fake_tap_adapter.h"
#include "server/client_session.h"
#include "server/packets.h"
#include "server/server_test_client.h"
#include "server/users.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {
namespace {

using std::chrono::seconds;

std::vector<std::uint8_t> Packet(const char* source, const char* destination) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  auto src = net::IPv4Address::Parse(source)->bytes, dst = net::IPv4Address::Parse(destination)->bytes;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A TCP connection from the given loopback address that never starts TLS; -1 on failure.
int IdleConnection(const char* from, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection (end of stream or reset) within the wait.
bool EndedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}


class ServerTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    options_.users_file = dir_.File("users");
    options_.routes = {{"0.0.0.0", "0.0.0.0"}};
    options_.dns_servers = {"198.18.1.53"};
    // Every test client presents the shared test certificate; a test of one user's tunnels
    // replacing each other says so.
    options_.duplicate_certificates = true;
    ASSERT_FALSE(AddUser(options_.users_file, "alice", "s3cret", 1000));
    ASSERT_FALSE(AddUser(options_.users_file, "bob", "b0b", 1000));
    // The name the shared test PKI's client certificate carries.
    ASSERT_FALSE(AddUser(options_.users_file, "vexlo-test-client", "c3rt", 1000));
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
};

TEST_F(ServerTest, AnswersOpenRequests) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::int64_t refuse_code;
    std::uint64_t version;
    std::int64_t expected_code;
    bool match_cn = false;
  };
  const Case cases[] = {
      {"good credentials", "alice", "s3cret", 0, 1, 0},
      {"version 0 server", "alice", "s3cret", 0, 0, 0},
      {"wrong password", "alice", "S3cret", 0, 1, kResultAuthenticationFailed},
      {"unknown user", "mallory", "s3cret", 0, 1, kResultAuthenticationFailed},
      {"name with a newline", "alice\nlevel=fatal", "s3cret", 0, 1, kResultAuthenticationFailed},
      {"refusing server", "alice", "s3cret", 7, 1, 7},
      {"certificate of another user", "alice", "s3cret", 0, 1, kResultAuthenticationFailed, true},
      {"certificate of the user", "vexlo-test-client", "c3rt", 0, 1, 0, true},
      {"certificate of the user, wrong password", "vexlo-test-client", "s3cret", 0, 1, kResultAuthenticationFailed,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");  // the last server closed the one before
    options_.refuse_code = c.refuse_code;
    options_.protocol_version = c.version;
    options_.match_cn = c.match_cn;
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
    EXPECT_EQ(server_->Snapshot().dropped_no_tunnel, 1u);  // read before the one delivered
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

// Per-user files: alice's fixed address is kept for her from the start, her routes, DNS
// server and MTU replace the server's; bob has no file and gets the defaults; a bad file
// refuses only its user; the file is read again at each login.
TEST_F(ServerTest, PerUserSettingsShapeEachUsersTunnel) {
  options_.pool = *net::ParseCidr("198.18.1.0/29");
  options_.user_config_dir = dir_.File("users.d");
  std::filesystem::create_directory(options_.user_config_dir);
  const auto alice_file = dir_ / "users.d" / "alice";
  std::ofstream(alice_file) << "address 198.18.1.2\nroute 198.18.7.0/24\nroute 198.18.8.0/24\ndns 198.18.0.53\nmtu 1300\n";
  std::ofstream(dir_ / "users.d" / "vexlo-test-client") << "address 198.18.1.5\nmtu 9000\n";
  vexlo::testing::LogCapture log;
  StartServer();

  TestClient bob(server_->Port());
  auto defaults = bob.Open("bob", "b0b");
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->ResultCode, 0);
  EXPECT_EQ(defaults->Configuration.IPv4.Address, "198.18.1.3") << "198.18.1.2 is alice's";
  EXPECT_EQ(defaults->Configuration.IPv4.Routes, options_.routes);
  EXPECT_EQ(defaults->Configuration.DNS.Servers, options_.dns_servers);
  EXPECT_EQ(defaults->Configuration.MTU, 1400);

  TestClient bad(server_->Port());
  auto refused = bad.Open("vexlo-test-client", "c3rt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResultCode, kResultNoAddress);
  const std::string why = (dir_ / "users.d" / "vexlo-test-client").string() +
                          " line 2: mtu: expected a number from 576 to 1400";
  EXPECT_TRUE(Eventually([&] { return log.Text().find("refusing tunnel for user vexlo-test-client from 127.0.0.1:") !=
                                      std::string::npos; }));
  EXPECT_NE(log.Text().find(why), std::string::npos) << log.Text();
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kUserConfig), 1u);

  {
    TestClient alice(server_->Port());
    auto own = alice.Open("alice", "s3cret");
    ASSERT_TRUE(own);
    ASSERT_EQ(own->ResultCode, 0);
    const auto& config = own->Configuration;
    EXPECT_EQ(config.IPv4.Address, "198.18.1.2");
    EXPECT_EQ(config.IPv4.Routes,
              (std::vector<net::Route>{{"198.18.7.0", "255.255.255.0"}, {"198.18.8.0", "255.255.255.0"}}));
    EXPECT_EQ(config.DNS.Servers, std::vector<std::string>{"198.18.0.53"});
    EXPECT_EQ(config.MTU, 1300);

    auto up = Packet("198.18.1.2", "198.18.1.1");
    alice.SendPackets(own->Identifier, {up});
    EXPECT_TRUE(DeviceReceived(up));

    TestClient again(server_->Port());
    auto second = again.Open("alice", "s3cret");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ResultCode, kResultNoAddress);
    EXPECT_TRUE(Eventually([&] { return log.Text().find("its fixed address 198.18.1.2 is in use") != std::string::npos; }));

    ste::TunnelMessage close;
    close.Command = ste::TunnelCommandClose;
    alice.Send(close);
    ASSERT_TRUE(Eventually([&] { return server_->OpenTunnels() == 1; }));
  }

  // Read again at the next login: a new route list, and the address given up.
  std::ofstream(alice_file, std::ios::trunc) << "route 198.18.9.0/24\n";
  TestClient alice(server_->Port());
  auto changed = alice.Open("alice", "s3cret");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->ResultCode, 0);
  EXPECT_EQ(changed->Configuration.IPv4.Address, "198.18.1.2") << "the lowest free address, no longer kept";
  EXPECT_EQ(changed->Configuration.IPv4.Routes, (std::vector<net::Route>{{"198.18.9.0", "255.255.255.0"}}));
  EXPECT_EQ(changed->Configuration.DNS.Servers, options_.dns_servers);
  EXPECT_EQ(changed->Configuration.MTU, 1400);
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
}

TEST_F(ServerTest, AnUnreadableUserConfigFolderStopsTheStart) {
  options_.user_config_dir = dir_.File("absent");
  auto server = Server::Start(options_, SslCtxPtr(testing::NewServerContext(testing::SharedTestPki()).release()),
                              tun::TunnelEnvironment{device_->Opener(), std::make_shared<tun::NoInterfaceCommands>()});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message().rfind("user-config: " + dir_.File("absent"), 0), 0u) << server.error().Message();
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
  vexlo::testing::LogCapture log;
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

// What the server cannot take now is answered with the close message before any open result,
// which every client takes as "try again later"; only a wrong login and an empty pool get a
// result code. Either way the refusal is counted under its reason.
TEST_F(ServerTest, LimitsCloseTheSessionAndOnlyRefusalsGetACode) {
  constexpr std::int64_t kClose = -1;  // the close message instead of an open result
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> limit;
    std::vector<std::pair<std::string, std::string>> accepted;  // opened first, kept open
    std::pair<std::string, std::string> refused;
    std::int64_t code;
    Refusal counter;
  };
  const Case cases[] = {
      {"the user's share of tunnels", [](ServerOptions& o) { o.max_sessions_per_user = 2; },
       {{"alice", "s3cret"}, {"bob", "b0b"}, {"alice", "s3cret"}}, {"alice", "s3cret"}, kClose,
       Refusal::kSessionsPerUser},
      {"logins of one user per minute", [](ServerOptions& o) { o.logins_per_user = 2; },
       {{"alice", "s3cret"}, {"bob", "b0b"}, {"alice", "s3cret"}}, {"alice", "s3cret"}, kClose,
       Refusal::kLoginsPerUser},
      {"logins from one source per minute", [](ServerOptions& o) { o.logins_per_source = 2; },
       {{"alice", "s3cret"}, {"bob", "b0b"}}, {"vexlo-test-client", "c3rt"}, kClose, Refusal::kLoginsPerSource},
      {"an empty pool", [](ServerOptions& o) { o.pool = *net::ParseCidr("198.18.1.0/30"); },
       {{"alice", "s3cret"}}, {"bob", "b0b"}, kResultNoAddress, Refusal::kNoAddress},
      {"a wrong password", [](ServerOptions&) {}, {}, {"alice", "s3cret?"}, kResultAuthenticationFailed,
       Refusal::kAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_ = LoopbackOptions();
    SetUp();
    c.limit(options_);
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    StartServer();
    std::vector<std::unique_ptr<TestClient>> open;
    for (const auto& [user, password] : c.accepted) {
      open.push_back(std::make_unique<TestClient>(server_->Port()));
      auto result = open.back()->Open(user, password);
      ASSERT_TRUE(result && result->ResultCode == 0) << user;
    }
    TestClient refused(server_->Port());
    auto result = refused.Open(c.refused.first, c.refused.second);
    ASSERT_TRUE(result);
    if (c.code == kClose) {
      EXPECT_EQ(result->Command, ste::TunnelCommandClose);
    } else {
      EXPECT_EQ(result->Command, ste::TunnelCommandOpenResult);
      EXPECT_EQ(result->ResultCode, c.code);
      EXPECT_TRUE(result->Configuration.IPv4.Address.empty());
    }
    const CounterSnapshot counters = server_->Snapshot();
    EXPECT_EQ(counters.Refused(c.counter), 1u);
    EXPECT_EQ(counters.sessions, c.accepted.size());
    EXPECT_EQ(counters.addresses, c.accepted.size());
    server_.reset();
    std::filesystem::remove(dir_.File("users"));
  }
}

// One worker busy with a slow hash, a queue of 4 (one waiting login per source): a second
// login of the source waits its turn, and a third finds the source's share taken and is closed
// at once, not refused.
TEST_F(ServerTest, AFullLoginQueueClosesTheSession) {
  ASSERT_FALSE(AddUser(options_.users_file, "slow", "sl0w", 3000000));
  options_.login_workers = 1;
  options_.login_queue = 4;
  StartServer();
  TestClient running(server_->Port()), waiting(server_->Port()), turned_away(server_->Port());
  running.SendOpen("slow", "sl0w");
  ASSERT_TRUE(Eventually([&] { return server_->Snapshot().login_checks == 1; }));
  waiting.SendOpen("alice", "s3cret");
  ASSERT_TRUE(Eventually([&] { return server_->Snapshot().login_queue == 1; }));
  auto answer = turned_away.Open("bob", "b0b");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Command, ste::TunnelCommandClose);
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kLoginBusy), 1u);
  for (TestClient* served : {&running, &waiting}) {
    auto result = served->Receive();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Command, ste::TunnelCommandOpenResult);
    EXPECT_EQ(result->ResultCode, 0);
  }
}

// A name the users file does not hold takes no window in the per-user rate table: made-up
// names cannot fill it, and each is answered as a failed login, never as a rate limit.
TEST_F(ServerTest, UnknownNamesTakeNoLoginWindow) {
  options_.logins_per_user = 1;
  StartServer();
  for (int i = 0; i < 3; ++i) {
    TestClient client(server_->Port());
    auto result = client.Open("mallory", "guess");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Command, ste::TunnelCommandOpenResult) << i;
    EXPECT_EQ(result->ResultCode, kResultAuthenticationFailed) << i;
  }
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kLoginsPerUser), 0u);
  TestClient known(server_->Port()), again(server_->Port());
  EXPECT_EQ(known.Open("alice", "wrong")->ResultCode, kResultAuthenticationFailed);
  auto limited = again.Open("alice", "s3cret");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Command, ste::TunnelCommandClose) << "a known name has its window";
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kLoginsPerUser), 1u);
}

// A new tunnel of the same certificate and user replaces the older one at once (the device
// moved): the older client gets the close message and its address and user slot are freed,
// even with the user at its share of tunnels. Another user of the certificate, or
// --duplicate-certificates, keeps both.
TEST_F(ServerTest, ANewTunnelOfACertificateAndUserReplacesTheOlder) {
  struct Case {
    const char* name;
    bool duplicates;
    const char* second_user;
    const char* second_password;
    bool replaced;
  };
  const Case cases[] = {
      {"same certificate and user", false, "alice", "s3cret", true},
      {"same certificate, another user", false, "bob", "b0b", false},
      {"--duplicate-certificates", true, "alice", "s3cret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    options_.max_sessions_per_user = 1;
    options_.duplicate_certificates = c.duplicates;
    StartServer();
    TestClient older(server_->Port()), newer(server_->Port());
    auto first = older.Open("alice", "s3cret");
    ASSERT_TRUE(first && first->ResultCode == 0);
    auto second = newer.Open(c.second_user, c.second_password);
    ASSERT_TRUE(second);
    if (c.duplicates) {
      EXPECT_EQ(second->Command, ste::TunnelCommandClose) << "the user's one tunnel stays; the newcomer waits";
      EXPECT_EQ(server_->Snapshot().Refused(Refusal::kSessionsPerUser), 1u);
      EXPECT_EQ(server_->OpenTunnels(), 1u);
      server_.reset();
      continue;
    }
    ASSERT_EQ(second->ResultCode, 0);
    if (c.replaced) {
      auto closed = older.Receive();
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->Command, ste::TunnelCommandClose);
      EXPECT_EQ(second->Configuration.IPv4.Address, first->Configuration.IPv4.Address) << "the address was freed";
      EXPECT_TRUE(Eventually([&] { return server_->Snapshot().connected == 1; })) << "the older session ended";
    }
    const std::size_t expected = c.replaced ? 1 : 2;
    EXPECT_EQ(server_->OpenTunnels(), expected);
    EXPECT_EQ(server_->Snapshot().addresses, expected);
    // The newer tunnel carries traffic.
    const std::string& address = second->Configuration.IPv4.Address;
    device_->Inject(Packet("198.18.1.1", address.c_str()));
    auto delivered = newer.Receive();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->Command, ste::TunnelCommandPackets);
    server_.reset();
  }
}

// A session that ends at any moment of its login gives back its address and is reaped.
TEST_F(ServerTest, ASessionClosedDuringItsLoginGivesEverythingBack) {
  for (auto stage : {Server::OpenStage::kPasswordChecked, Server::OpenStage::kAddressAllocated}) {
    SCOPED_TRACE(static_cast<int>(stage));
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    StartServer();
    std::atomic<int> closed{0};
    server_->SetOpenHook([&](ClientSession& session, Server::OpenStage at, const ste::TunnelMessage&) {
      if (at != stage) return;
      ++closed;
      // Another task ends the session, as a stop or a lost connection would.
      std::thread([&] { session.Shutdown(std::chrono::steady_clock::now() + seconds(1)); }).join();
    });
    TestClient client(server_->Port());
    auto answer = client.Open("alice", "s3cret");
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(!answer || answer->Command == ste::TunnelCommandClose) << "no tunnel for a closed session";
    EXPECT_TRUE(Eventually([&] {
      auto s = server_->Snapshot();
      return s.clients == 0 && s.addresses == 0 && s.sessions == 0 && s.connected == 0;
    })) << "address or session kept";

    server_->SetOpenHook(nullptr);
    TestClient next(server_->Port());
    auto result = next.Open("alice", "s3cret");
    ASSERT_TRUE(result && result->ResultCode == 0);
    EXPECT_EQ(result->Configuration.IPv4.Address, "198.18.1.2") << "the first address is free again";
    server_.reset();
  }
}

// The open request's password, and the frame it came in, are overwritten once the login is
// over.
TEST_F(ServerTest, TheOpenRequestIsWipedOnceUsed) {
  StartServer();
  std::shared_ptr<const std::vector<std::uint8_t>> frame;
  std::string seen_password;
  server_->SetOpenHook([&](ClientSession&, Server::OpenStage at, const ste::TunnelMessage& open) {
    if (at != Server::OpenStage::kAddressAllocated) return;
    frame = open.frame;  // kept alive past the message, to be looked at after the server stopped
    seen_password = open.Password;
  });
  TestClient client(server_->Port());
  auto result = client.Open("alice", "s3cret");
  ASSERT_TRUE(result && result->ResultCode == 0);
  server_.reset();  // every task joined: what they wrote is settled
  EXPECT_EQ(seen_password, "s3cret") << "the hook saw the request before the wipe";
  ASSERT_TRUE(frame);
  const std::string secret = "s3cret";
  EXPECT_EQ(std::search(frame->begin(), frame->end(), secret.begin(), secret.end()), frame->end());
  EXPECT_EQ(std::count(frame->begin(), frame->end(), 0), static_cast<std::ptrdiff_t>(frame->size()));
}

// 100 clients of one process at once, each with traffic both ways; then all gone, by a close
// message or by a dropped connection, and nothing is left allocated.
TEST_F(ServerTest, HundredSessionsCarryTrafficAndLeaveNothingBehind) {
  constexpr int kClients = 100;
  options_.max_sessions_per_user = kClients;
  options_.logins_per_user = kClients;
  options_.logins_per_source = kClients;
  vexlo::testing::LogCapture log;
  StartServer();

  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<ste::TunnelMessage> results;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(server_->Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    auto result = clients.back()->Open("alice", "s3cret");
    ASSERT_TRUE(result && result->ResultCode == 0) << i;
    results.push_back(*result);
  }
  EXPECT_EQ(server_->OpenTunnels(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server_->Snapshot().addresses, static_cast<std::uint64_t>(kClients));
  server_->LogCounters();  // with every tunnel open

  std::vector<std::vector<std::uint8_t>> ups;
  for (int i = 0; i < kClients; ++i) {
    const std::string& address = results[i].Configuration.IPv4.Address;
    ups.push_back(Packet(address.c_str(), "198.18.1.1"));
    clients[i]->SendPackets(results[i].Identifier, {ups.back()});
    device_->Inject(Packet("198.18.1.1", address.c_str()));
  }
  for (int i = 0; i < kClients; ++i) {
    auto message = clients[i]->Receive();
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(message->Command, ste::TunnelCommandPackets);
    ASSERT_EQ(message->Packets.size(), 1u);
    auto destination = DestinationAddress(message->Packets[0].bytes());
    ASSERT_TRUE(destination);
    EXPECT_EQ(net::IPv4Address::FromUint32(*destination).String(), results[i].Configuration.IPv4.Address);
  }
  ASSERT_TRUE(Eventually([&] { return device_->Written().size() >= ups.size(); }));
  auto written = device_->Written();
  for (const auto& up : ups) EXPECT_NE(std::find(written.begin(), written.end(), up), written.end());

  for (int i = 0; i < kClients; ++i) {
    if (i % 2 == 0) {
      ste::TunnelMessage close;
      close.Command = ste::TunnelCommandClose;
      clients[i]->Send(close);
    }
  }
  clients.clear();  // the others just drop their connections
  EXPECT_TRUE(Eventually([&] {
    auto s = server_->Snapshot();
    return s.clients == 0 && s.sessions == 0 && s.addresses == 0 && s.connected == 0 && s.handshakes == 0;
  }));
  server_->LogCounters();
  const CounterSnapshot counters = server_->Snapshot();
  EXPECT_EQ(counters.packets_in, static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(counters.packets_out, static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(counters.bytes_in, kClients * 28u);
  for (std::size_t r = 0; r < counters.refused.size(); ++r) EXPECT_EQ(counters.refused[r], 0u) << r;
  for (const auto& line : log.Lines()) {
    if (line.find("msg=counters ") != std::string::npos) std::cout << line;
  }
}

// A packet to a client numbered in its payload, size bytes long (at least 32).
std::vector<std::uint8_t> Numbered(const char* destination, std::uint32_t number, std::size_t size) {
  auto p = Packet("198.18.1.1", destination);
  p.resize(size, 0);
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(number >> (8 * i));
  return p;
}

std::uint32_t NumberOf(std::span<const std::uint8_t> packet) {
  std::uint32_t number = 0;
  for (int i = 0; i < 4; ++i) number |= static_cast<std::uint32_t>(packet[28 + i]) << (8 * i);
  return number;
}

// Small and large batches to one client arrive whole and in the order the device gave them,
// whether a small one was written at once or had to wait behind a large one still queued.
TEST_F(ServerTest, SmallAndLargeBatchesToOneClientKeepTheirOrder) {
  StartServer();
  TestClient client(server_->Port());
  auto result = client.Open("alice", "s3cret");
  ASSERT_TRUE(result && result->ResultCode == 0);
  const std::string address = result->Configuration.IPv4.Address;
  std::uint32_t sent = 0;
  for (int round = 0; round < 40; ++round) {
    // A burst of large packets, then single small ones right behind it.
    for (int i = 0; i < 8; ++i) device_->Inject(Numbered(address.c_str(), sent++, 1400));
    for (int i = 0; i < 3; ++i) {
      device_->Inject(Numbered(address.c_str(), sent++, 64));
      ASSERT_TRUE(device_->WaitUntilDrained(std::chrono::milliseconds(5000)));
    }
  }
  std::uint32_t expected = 0;
  while (expected < sent) {
    auto message = client.Receive();
    ASSERT_TRUE(message) << "missing from packet " << expected;
    ASSERT_EQ(message->Command, ste::TunnelCommandPackets);
    for (const ste::Packet& packet : message->Packets) ASSERT_EQ(NumberOf(packet.bytes()), expected++);
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader's pace
  }
  EXPECT_EQ(server_->Snapshot().dropped_out, 0u);
}

// A client that stopped reading fills its connection and then its queue; small batches to it
// are then dropped without a wait, and they never hold up the device reader: another client
// gets each of its small packets, in order, while the stalled one is still being sent to.
TEST_F(ServerTest, AClientThatStoppedReadingNeverHoldsUpSmallBatchesToOthers) {
  StartServer();
  TestClient stalled(server_->Port()), good(server_->Port());
  auto stalled_open = stalled.Open("alice", "s3cret");
  auto good_open = good.Open("bob", "b0b");
  ASSERT_TRUE(stalled_open && stalled_open->ResultCode == 0 && good_open && good_open->ResultCode == 0);
  const std::string stalled_address = stalled_open->Configuration.IPv4.Address;
  const std::string good_address = good_open->Configuration.IPv4.Address;
  // Large packets until the stalled client's batches are being dropped: its connection and
  // its queue are full.
  std::uint32_t flooded = 0;
  while (server_->Snapshot().dropped_out == 0 && flooded < 40000) {
    for (int i = 0; i < 64; ++i) device_->Inject(Numbered(stalled_address.c_str(), flooded++, 1400));
    ASSERT_TRUE(device_->WaitUntilDrained(std::chrono::milliseconds(5000)));
  }
  ASSERT_GT(server_->Snapshot().dropped_out, 0u) << "the stalled client never fell behind";
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 50; ++i) {
    device_->Inject(Numbered(stalled_address.c_str(), flooded++, 64));
    device_->Inject(Numbered(good_address.c_str(), i, 64));
    auto message = good.Receive();
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(message->Packets.size(), 1u);
    EXPECT_EQ(NumberOf(message->Packets[0].bytes()), i);
  }
  // Far less than a wait for the stalled client in each round would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

// Connections that do not finish TLS: each source gets its share of handshake slots; a
// newcomer past its source's share ends that source's longest-waiting handshake that has sent
// nothing (many users may share one address), and when every slot is taken the oldest
// handshake makes room, so a real client still gets through.
TEST_F(ServerTest, HandshakeSlotsAreSharedOutAndTheOldestMakesRoom) {
  options_.max_handshakes = 3;
  options_.max_handshakes_per_source = 2;
  StartServer();
  const std::uint16_t port = server_->Port();
  std::vector<int> fds;
  auto idle = [&](const char* from) {
    fds.push_back(IdleConnection(from, port));
    EXPECT_GE(fds.back(), 0) << from;
    return fds.back();
  };
  auto handshakes = [&](std::uint64_t n) { return Eventually([&] { return server_->Snapshot().handshakes == n; }); };
  // The start of a ClientHello: a record and a handshake header that promise more bytes.
  const std::uint8_t hello_start[] = {0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00, 0xc4};
  const int spoke = idle("127.0.0.2");
  ASSERT_EQ(send(spoke, hello_start, sizeof hello_start, 0), static_cast<ssize_t>(sizeof hello_start));
  ASSERT_TRUE(handshakes(1));
  const int silent = idle("127.0.0.2");
  ASSERT_TRUE(handshakes(2));
  const int a3 = idle("127.0.0.2");
  EXPECT_TRUE(EndedByServer(silent, std::chrono::seconds(5))) << "the source's silent handshake made room";
  EXPECT_FALSE(EndedByServer(spoke, std::chrono::milliseconds(0))) << "older, but it has spoken";
  EXPECT_FALSE(EndedByServer(a3, std::chrono::milliseconds(0))) << "the newcomer was let in";
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kHandshakesPerSource), 0u);
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kEvicted), 1u);
  ASSERT_TRUE(handshakes(2));

  const int b1 = idle("127.0.0.3");
  ASSERT_TRUE(handshakes(3));
  idle("127.0.0.4");
  EXPECT_TRUE(EndedByServer(spoke, std::chrono::seconds(5))) << "every slot taken: the oldest made room";
  EXPECT_FALSE(EndedByServer(a3, std::chrono::milliseconds(0)));
  EXPECT_FALSE(EndedByServer(b1, std::chrono::milliseconds(0)));
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kEvicted), 2u);

  TestClient client(port);
  ASSERT_TRUE(client.Connected());
  auto result = client.Open("alice", "s3cret");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ResultCode, 0);
  EXPECT_TRUE(EndedByServer(a3, std::chrono::seconds(5))) << "the next oldest made room for it";

  for (int fd : fds) close(fd);
  EXPECT_TRUE(Eventually([&] { return server_->Snapshot().handshakes == 0; }));
}

// Runs the client's TLS handshake on an open connection and returns every byte the server
// sends until it closes (at most 5 s of silence); nullopt when the handshake fails.
std::optional<std::vector<std::uint8_t>> HandshakeAndReadToEnd(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto ctx = testing::NewClientContext(testing::SharedTestPki());
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (SSL_connect(ssl) == 1) {
    bytes.emplace();
    std::uint8_t buffer[4096];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) bytes->insert(bytes->end(), buffer, buffer + n);
  }
  SSL_free(ssl);
  return bytes;
}

// Past the session limit a connection is closed before its handshake, and one whose handshake
// ends only once the last slot is gone gets the close message (which a client takes as "try
// again later"); a freed slot serves the next one.
TEST_F(ServerTest, SessionSlotsAreBounded) {
  options_.max_sessions = 1;
  StartServer();
  const int late = IdleConnection("127.0.0.1", server_->Port());  // admitted: a slot is free
  ASSERT_GE(late, 0);
  ASSERT_TRUE(Eventually([&] { return server_->Snapshot().handshakes == 1; }));
  auto first = std::make_unique<TestClient>(server_->Port());
  auto result = first->Open("alice", "s3cret");
  ASSERT_TRUE(result && result->ResultCode == 0);
  auto answer = HandshakeAndReadToEnd(late);
  close(late);
  ASSERT_TRUE(answer);
  ste::TunnelMessage close_message;
  close_message.Command = ste::TunnelCommandClose;
  std::vector<std::uint8_t> expected;
  ASSERT_FALSE(ste::EncodeFrame(close_message, expected));
  EXPECT_EQ(*answer, expected) << "the close message, and nothing else";
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kSessions), 1u);

  const int refused = IdleConnection("127.0.0.1", server_->Port());
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(EndedByServer(refused, std::chrono::seconds(5)));
  close(refused);
  EXPECT_EQ(server_->Snapshot().Refused(Refusal::kSessions), 2u);

  first.reset();
  ASSERT_TRUE(Eventually([&] { return server_->Snapshot().connected == 0; }));
  TestClient next(server_->Port());
  result = next.Open("bob", "b0b");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ResultCode, 0);
}

// A client that completes its handshake and then says nothing does not keep its session.
TEST_F(ServerTest, ASilentClientIsClosedAfterTheHandshakeTimeout) {
  options_.handshake_timeout = seconds(1);
  StartServer();
  TestClient silent(server_->Port());
  ASSERT_TRUE(silent.Connected());
  auto message = silent.Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Command, ste::TunnelCommandClose);
  EXPECT_TRUE(Eventually([&] { return server_->Snapshot().clients == 0; }));
}

TEST_F(ServerTest, LinesAboutOneClientAreBudgeted) {
  options_.log_lines_per_client = 3;
  vexlo::testing::LogCapture log;
  log::SetLogLevel("info");  // the lines a server writes at its usual level
  StartServer();
  TestClient client(server_->Port());
  ASSERT_TRUE(client.Connected());
  for (int i = 0; i < 10; ++i) client.SendOpen("alice", "wrong");
  ste::TunnelMessage odd;
  odd.Command = static_cast<ste::TunnelCommand>(99);
  for (int i = 0; i < 10; ++i) client.Send(odd);
  auto answer = client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ResultCode, kResultAuthenticationFailed);
  ste::TunnelMessage close;
  close.Command = ste::TunnelCommandClose;
  client.Send(close);
  ASSERT_TRUE(Eventually([&] { return server_->Snapshot().clients == 0; }));
  int about = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("listening on") == std::string::npos && line.find("127.0.0.1:") != std::string::npos) ++about;
  }
  EXPECT_EQ(about, 3);
}

// With no descriptor to be had, accept fails again and again: the server waits longer each
// time, says so once, and serves again once descriptors are free.
// Whether the sanitizers' runtime is linked in: its checks of object types open a pipe of their
// own, so with the process out of descriptors they report false faults everywhere.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerRuntime = true;
#else
constexpr bool kSanitizerRuntime = false;
#endif
#else
constexpr bool kSanitizerRuntime = false;
#endif

TEST_F(ServerTest, AcceptFailuresBackOffQuietly) {
  vexlo::testing::LogCapture log;
  StartServer();
  // Running the process out of descriptors is for the plain build only (see above); the
  // sanitizer builds check the rest of the server with the other cases.
  if (kSanitizerRuntime) return;
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (int fd : waiting) ASSERT_GE(fd, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A new descriptor takes the lowest free number, which must be below the limit: with the
  // limit at that number, no descriptor can be had.
  const int lowest_free = dup(waiting[0]);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(server_->Port());
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  for (int fd : waiting) {
    // The kernel completes the connection into the listener's backlog.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  }
  const bool failing = Eventually([&] { return server_->Snapshot().accept_errors >= 5; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failing);
  EXPECT_EQ(log.Count("warning", "accept error: accept: Too many open files; retrying with back-off"), 1);

  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : log.Lines()) {
      if (line.find("level=info msg=\"accepting again after ") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(log.Count("warning", "accept error: accept: Too many open files; retrying with back-off"), 1);
  for (int fd : waiting) close(fd);
  TestClient client(server_->Port());
  auto result = client.Open("alice", "s3cret");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ResultCode, 0);
}

// The threads of this process now (the kernel's count).
long ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A session takes no thread of its own: the server's threads are the same with no client and
// with many tunnels open (the test's clients hold none while they wait).
TEST_F(ServerTest, SessionsNeedNoThreadOfTheirOwn) {
  constexpr int kClients = 40;
  options_.max_sessions_per_user = kClients;
  options_.logins_per_user = kClients;
  options_.logins_per_source = kClients;
  StartServer();
  const long idle = ThreadsOfThisProcess();
  ASSERT_GT(idle, 0);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(server_->Port()));
    auto result = clients.back()->Open("alice", "s3cret");
    ASSERT_TRUE(result && result->Command == ste::TunnelCommandOpenResult && result->ResultCode == 0) << i;
  }
  EXPECT_EQ(server_->OpenTunnels(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(ThreadsOfThisProcess(), idle);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server_->Snapshot().clients == 0; }));
  EXPECT_EQ(ThreadsOfThisProcess(), idle);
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

// One client's packets to another client's tunnel address stop at the server unless clients
// may reach each other; packets to the server's own address and beyond the pool go on.
TEST_F(ServerTest, ClientsReachEachOtherOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--client-to-client" : "by default");
    options_.client_to_client = allowed;
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    StartServer();
    TestClient a(server_->Port()), b(server_->Port());
    auto opened_a = a.Open("alice", "s3cret");
    auto opened_b = b.Open("bob", "b0b");
    ASSERT_TRUE(opened_a && opened_b);
    const std::string address_a = opened_a->Configuration.IPv4.Address;
    const std::string address_b = opened_b->Configuration.IPv4.Address;
    a.SendPackets(opened_a->Identifier, {Packet(address_a.c_str(), address_b.c_str()),
                                         Packet(address_a.c_str(), "198.18.1.1"),
                                         Packet(address_a.c_str(), "198.18.7.7")});
    EXPECT_TRUE(DeviceReceived(Packet(address_a.c_str(), "198.18.7.7")));
    EXPECT_TRUE(DeviceReceived(Packet(address_a.c_str(), "198.18.1.1")));
    const auto written = device_->Written();
    const bool reached = std::find(written.begin(), written.end(), Packet(address_a.c_str(), address_b.c_str())) !=
                         written.end();
    EXPECT_EQ(reached, allowed);
    const CounterSnapshot counters = server_->Snapshot();
    EXPECT_EQ(counters.dropped_client_to_client, allowed ? 0u : 1u);
    EXPECT_EQ(counters.packets_in, allowed ? 3u : 2u);
    EXPECT_EQ(counters.Fields().count("dropped_client_to_client"), 1u);
    server_.reset();
  }
}

// A CRL that comes to revoke a certificate closes the tunnels opened with it, and only those,
// and keeps it out from then on.
TEST_F(ServerTest, TheOperatorSeesKicksAndReloads) {
  StartServer();
  TestClient a(server_->Port()), b(server_->Port());
  auto opened_a = a.Open("alice", "s3cret");
  auto opened_b = b.Open("bob", "b0b");
  ASSERT_TRUE(opened_a && opened_b);
  ASSERT_EQ(opened_a->ResultCode, 0);
  ASSERT_EQ(opened_b->ResultCode, 0);
  a.SendPackets(opened_a->Identifier, {Packet("198.18.1.2", "198.18.1.1")});
  ASSERT_TRUE(DeviceReceived(Packet("198.18.1.2", "198.18.1.1")));

  const auto sessions = server_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].user, "alice");
  EXPECT_EQ(sessions[1].user, "bob");
  for (const SessionFacts& s : sessions) {
    EXPECT_EQ(s.common_name, "vexlo-test-client");
    EXPECT_TRUE(s.remote.starts_with("127.0.0.1:")) << s.remote;
    EXPECT_TRUE(s.tls_version.starts_with("TLSv1.")) << s.tls_version;
    EXPECT_FALSE(s.tls_cipher.empty());
    EXPECT_GT(s.connected_since, 0);
  }
  EXPECT_EQ(sessions[0].address->String(), "198.18.1.2");
  EXPECT_EQ(sessions[1].address->String(), "198.18.1.3");
  EXPECT_EQ(sessions[0].packets_in, 1u);
  EXPECT_EQ(sessions[0].bytes_in, 28u);
  EXPECT_EQ(sessions[1].packets_in, 0u);

  // By tunnel address, then by user; a target nobody has closes nothing.
  EXPECT_EQ(server_->Kick("mallory"), 0u);
  EXPECT_EQ(server_->Kick("198.18.1.4"), 0u);
  EXPECT_EQ(server_->Kick("198.18.1.3"), 1u);
  auto closed = b.Receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Command, ste::TunnelCommandClose);
  EXPECT_TRUE(Eventually([&] { return server_->Sessions().size() == 1; }));
  EXPECT_EQ(server_->Kick("alice"), 1u);
  closed = a.Receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Command, ste::TunnelCommandClose);
  EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 0; }));

  EXPECT_FALSE(server_->Reload());
  // A users file that can no longer be read: the reload says why, and nobody gets in.
  ASSERT_EQ(std::filesystem::remove(options_.users_file), true);
  Error failed = server_->Reload();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("users"), std::string::npos) << failed.Message();
  TestClient c(server_->Port());
  auto refused = c.Open("alice", "s3cret");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ResultCode, kResultAuthenticationFailed);
}

TEST_F(ServerTest, ARevokedCertificateLosesItsRunningTunnel) {
  const auto& pki = testing::SharedTestPki();
  const auto revoked = testing::IssueCertificate(pki, "alice", true);
  const auto kept = testing::IssueCertificate(pki, "bob", true);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_.File(name + ".new")) << text;
    ASSERT_EQ(rename(dir_.File(name + ".new").c_str(), dir_.File(name).c_str()), 0);
  };
  write("server.pem", pki.server.cert_pem);
  write("server.key", pki.server.key_pem);
  write("ca.pem", pki.ca.cert_pem);
  write("crl.pem", testing::IssueCrl(pki.ca, {}, 86400));
  auto ctx = NewServerTlsContext(
      {dir_.File("server.pem"), dir_.File("server.key"), dir_.File("ca.pem"), "", "", dir_.File("crl.pem"), false});
  ASSERT_TRUE(ctx) << ctx.error().Message();
  StartServerWith(std::move(*ctx));
  auto revoked_ctx = testing::NewClientContextWith(pki, revoked);
  auto kept_ctx = testing::NewClientContextWith(pki, kept);
  TestClient a(server_->Port(), revoked_ctx.get()), b(server_->Port(), kept_ctx.get());
  auto opened_a = a.Open("alice", "s3cret");
  auto opened_b = b.Open("bob", "b0b");
  ASSERT_TRUE(opened_a && opened_b);
  ASSERT_EQ(opened_a->ResultCode, 0);
  ASSERT_EQ(opened_b->ResultCode, 0);

  testing::LogCapture log;
  write("crl.pem", testing::IssueCrl(pki.ca, {revoked.cert_pem}, 86400));
  auto closed = a.Receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Command, ste::TunnelCommandClose);
  EXPECT_TRUE(Eventually([&] { return server_->OpenTunnels() == 1; }));
  EXPECT_NE(log.Text().find("its certificate is revoked"), std::string::npos) << log.Text();
  b.SendPackets(opened_b->Identifier, {Packet("198.18.1.3", "198.18.1.1")});
  EXPECT_TRUE(DeviceReceived(Packet("198.18.1.3", "198.18.1.1")));

  // With TLS 1.3 the refusal arrives after the client's side of the handshake.
  TestClient again(server_->Port(), revoked_ctx.get());
  if (again.Connected()) {
    EXPECT_FALSE(again.Receive());
  }
  EXPECT_EQ(server_->OpenTunnels(), 1u);
}

}  // namespace
}  // namespace vexlo::server
