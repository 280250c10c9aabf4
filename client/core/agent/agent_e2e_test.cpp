// End to end through the agent: the tunnel client of the default protocol table against a
// loopback TLS tunnel server, with fake TAP adapters, a fake command runner, a fake best-route
// query and a recording host firewall, so nothing touches the host's network.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/agent/agent.h"
#include "client/core/agent/default_protocols.h"
#include "client/core/firewall/firewall.h"
#include "client/core/pathwatch/fake_source.h"
#include "client/core/protocols/simpletunnelext/client.h"
#include "client/core/protocols/simpletunnelext/test_tunnel_server.h"
#include "client/core/settings.h"
#include "client/tray/connection_state.h"
#include "common/cryptoutil/test_identity.h"
#include "common/event/event.h"
#include "common/net/routingtable/routing_table.h"
#include "common/os/fake_command_runner.h"
#include "common/text/value_text.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tunnel.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace vexlo::agent {
namespace {

using namespace std::chrono_literals;
using event::VPNStatus;
using routingtable::RouteEntry;
using simpletunnelext::TunnelMessage;
namespace identity = cryptoutil::testing;

constexpr auto kWait = 10s;
const std::string kPrimaryInterface = "eth-test";
const std::string kDefaultGateway = "198.18.0.1";
const std::string kDeviceName = "tun-e2e";
const std::string kUsername = "alice";
const std::string kPassword = "wonderland-e2e";
const std::string kArchivePassword = "archive-secret-e2e";

// The best route to the outside goes through kDefaultGateway on kPrimaryInterface.
class FakeRouteQuery final : public routingtable::RouteQuery {
 public:
  routingtable::RouteLookup Lookup(const net::IPv4Address&) override {
    routingtable::RouteLookup lookup;
    lookup.InterfaceIndex = 7;
    lookup.NextHop = *net::IPv4Address::Parse(kDefaultGateway);
    return lookup;
  }
  Result<std::string> InterfaceName(std::int64_t) override { return kPrimaryInterface; }
};

// Opens a fresh fake device for every tunnel, as the host's adapter is opened anew on each
// connection, and keeps them so that each tunnel's device can be checked on its own.
class FakeDevices {
 public:
  tun::AdapterOpener Opener() {
    return [this](std::string_view network) {
      auto device = std::make_shared<tun::FakeTapDevice>(kDeviceName);
      {
        std::lock_guard lock(mutex_);
        opened_.push_back(device);
      }
      return device->Opener()(network);
    };
  }
  std::vector<std::shared_ptr<tun::FakeTapDevice>> Opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;  // guards opened_
  std::vector<std::shared_ptr<tun::FakeTapDevice>> opened_;
};

identity::CertPtr CertificateFromPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return identity::CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

identity::KeyPtr KeyFromPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return identity::KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A profile for the loopback server: the test CA, the test client's identity in a PKCS#12
// archive, and a user name and password.
profile::VPNProfile LoopbackProfile(std::uint16_t port) {
  const auto& pki = vexlo::testing::SharedTestPki();
  auto ca = CertificateFromPem(pki.ca.cert_pem);
  auto certificate = CertificateFromPem(pki.client.cert_pem);
  auto key = KeyFromPem(pki.client.key_pem);
  EXPECT_TRUE(ca && certificate && key);
  profile::VPNProfile profile;
  profile.EncodedCA = identity::Base64(identity::ToDer(ca.get()));
  profile.EncodedClientPKCS12 =
      identity::Base64(identity::NewPkcs12(key.get(), {certificate.get(), ca.get()}, kArchivePassword));
  profile.ClientPKCS12Password = kArchivePassword;
  profile.Username = kUsername;
  profile.Password = kPassword;
  profile.Server = "127.0.0.1:" + std::to_string(port);
  return profile;
}

// The server's answer: its own address as a route (skipped by the client), one network and
// the default route (installed as its two halves).
TunnelMessage OpenResult() {
  TunnelMessage m;
  m.Identifier = 42;
  m.Command = simpletunnelext::TunnelCommandOpenResult;
  m.ResultCode = simpletunnelext::TunnelOpenResultSuccess;
  m.Version = 1;
  auto& ipv4 = m.Configuration.IPv4;
  ipv4.Address = "198.18.5.2";
  ipv4.Netmask = "255.255.255.0";
  ipv4.ServerAddress = "198.18.5.1";
  ipv4.Routes = {{"198.18.5.2", "255.255.255.255"}, {"198.19.0.0", "255.255.0.0"}, {"0.0.0.0", "0.0.0.0"}};
  m.Configuration.MTU = 1400;
  return m;
}

TunnelMessage Bare(simpletunnelext::TunnelCommand command) {
  TunnelMessage m;
  m.Command = command;
  return m;
}

// The routes one tunnel of OpenResult() installs, in order: the server route first.
std::vector<RouteEntry> RoutesOfOneTunnel() {
  return {{"127.0.0.1", "255.255.255.255", kDefaultGateway, kPrimaryInterface, true},
          {"198.19.0.0", "255.255.0.0", "198.18.5.1", kDeviceName},
          {"0.0.0.0", "128.0.0.0", "198.18.5.1", kDeviceName},
          {"128.0.0.0", "128.0.0.0", "198.18.5.1", kDeviceName}};
}

bool OnWindows() { return client::ClientOperatingSystem() == "windows"; }

// A route command as the runner saw it: add or delete, and the arguments without the action,
// which are the same for the add and the delete of one route up to its attributes (the ip
// tool's add of the server route ends with some, its delete does not).
struct RouteCommand {
  bool add = false;
  os::Arguments route;
};

std::vector<RouteCommand> RouteCommands(const os::FakeCommandRunner& runner) {
  std::vector<RouteCommand> out;
  for (const auto& c : runner.Commands()) {
    auto args = c.Args;
    std::size_t action = 0;
    if (c.Program == "ip" && args.size() > 2 && args[0] == "route") {
      action = 1;
    } else if (c.Program == "netsh" && args.size() > 4 && args[1] == "ipv4" && args[3] == "route" &&
               args.back().rfind("interface=", 0) != 0) {  // not the adapter's own clean-up
      action = 2;
    } else {
      continue;
    }
    RouteCommand command{args[action] == "add", {}};
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(action));
    command.route = std::move(args);
    out.push_back(std::move(command));
  }
  return out;
}

os::Arguments RouteWithoutAction(const RouteEntry& entry) {
  auto args =
      OnWindows() ? routingtable::NetshRouteArguments("add", entry) : routingtable::IpRouteArguments("add", entry);
  args.erase(args.begin() + (OnWindows() ? 2 : 1));
  return args;
}

std::vector<os::Arguments> ExpectedAdds(int tunnels) {
  std::vector<os::Arguments> out;
  for (int i = 0; i < tunnels; ++i) {
    for (const auto& entry : RoutesOfOneTunnel()) out.push_back(RouteWithoutAction(entry));
  }
  return out;
}

std::vector<os::Arguments> Adds(const std::vector<RouteCommand>& commands) {
  std::vector<os::Arguments> out;
  for (const auto& c : commands) {
    if (c.add) out.push_back(c.route);
  }
  return out;
}

// The route's identity: for the ip tool, its arguments up to "dev <interface>".
os::Arguments RouteIdentity(os::Arguments route) {
  auto dev = std::find(route.begin(), route.end(), "dev");
  if (!OnWindows() && dev != route.end() && dev + 1 != route.end()) route.erase(dev + 2, route.end());
  return route;
}

// Replays the commands: every delete must remove an installed route; returns what is left.
std::vector<os::Arguments> StillInstalled(const std::vector<RouteCommand>& commands) {
  std::vector<os::Arguments> installed;
  for (const auto& c : commands) {
    if (c.add) {
      installed.push_back(RouteIdentity(c.route));
      continue;
    }
    auto it = std::find(installed.begin(), installed.end(), RouteIdentity(c.route));
    EXPECT_NE(it, installed.end()) << "deleted a route that was not installed: " << ::testing::PrintToString(c.route);
    if (it != installed.end()) installed.erase(it);
  }
  return installed;
}

// Statuses by name, so that a failure reads as words.
std::vector<std::string> Names(std::initializer_list<VPNStatus> statuses) {
  std::vector<std::string> out;
  for (auto status : statuses) out.push_back(event::ToText(status));
  return out;
}

// True when every object is gone. Tasks never own what they run in, so once the owner has
// let an object go, nothing else may still hold it.
template <typename T>
bool AllGone(const std::vector<std::weak_ptr<T>>& objects) {
  return std::all_of(objects.begin(), objects.end(), [](const auto& o) { return o.expired(); });
}

// The host as the watcher of a tunnel of OpenResult() sees it: two uplinks, the fake route
// query's the preferred one, and the server route through its gateway.
pathwatch::Snapshot TwoUplinks() {
  auto a = [](const char* text) { return *net::IPv4Address::Parse(text); };
  pathwatch::Snapshot host;
  host.Links = {{7, kPrimaryInterface, true}, {8, "eth-two", true}, {9, kDeviceName, true}};
  host.Addresses = {{7, "127.0.0.1"}, {8, "198.18.0.6"}, {9, "198.18.5.2"}};
  host.Routes = {{a("0.0.0.0"), 0, a(kDefaultGateway.c_str()), 7, 10},
                 {a("0.0.0.0"), 0, a("198.18.0.5"), 8, 20},
                 {a("127.0.0.1"), 32, a(kDefaultGateway.c_str()), 7, 0},
                 {a("0.0.0.0"), 1, a("198.18.5.1"), 9, 0},
                 {a("128.0.0.0"), 1, a("198.18.5.1"), 9, 0}};
  return host;
}
// The host firewall as the whole stack drives it: each call with the tunnel's facts and the
// route commands the host had run by then.
class WatchingFirewall final : public firewall::Backend {
 public:
  explicit WatchingFirewall(std::shared_ptr<os::FakeCommandRunner> runner) : runner_(std::move(runner)) {}
  Error Apply(const core::TunnelFacts& facts) override {
    std::lock_guard lock(mutex_);
    steps_.push_back("apply " + facts.Interface + (facts.DefaultRoute ? " default route " : " split ") +
                     text::V(facts.DNSServers) + " after " + std::to_string(Adds(RouteCommands(*runner_)).size()) +
                     " routes");
    return Error();
  }
  void Remove() override {
    std::lock_guard lock(mutex_);
    steps_.push_back("remove");
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  const std::shared_ptr<os::FakeCommandRunner> runner_;
  std::mutex mutex_;  // guards steps_
  std::vector<std::string> steps_;
};

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_store_ = core::Store;
    core::InstallStore(std::make_shared<core::Registry>());
    previous_max_retries_ = core::Settings.MaxRetries;
    core::Settings.MaxRetries = 0;
    previous_environment_ = tun::SetTunnelEnvironmentForTesting({devices_.Opener(), tun::NewToolInterfaceCommands()});
    previous_query_ = routingtable::SetRouteQueryForTesting(std::make_shared<FakeRouteQuery>());
    // The host's reports come from a fake (the host's own network changes nothing here).
    host_network_.SetHost(TwoUplinks());
    previous_path_source_ = pathwatch::SetSourceFactoryForTesting(host_network_.Factory());
    previous_firewall_ = firewall::SetBackend(firewall_);
    ASSERT_FALSE(routingtable::RemoveAll());
    runner_->Clear();

    server_ = std::make_unique<client::testing::TestTunnelServer>(
        vexlo::testing::NewServerContext(vexlo::testing::SharedTestPki()), /*connections=*/2);
    service::ServiceOptions options;
    // The default table makes the clients; the test only keeps an eye on them.
    options.protocols = [this](std::string_view protocol, core::IVPNService& service) {
      auto made = DefaultProtocols(protocol, service);
      std::lock_guard lock(clients_mutex_);
      clients_.push_back(std::dynamic_pointer_cast<client::SimpleTunnelExtClient>(made));
      return made;
    };
    agent_ = New(std::move(options));
  }

  void TearDown() override {
    agent_.reset();  // joins the service loop
    EXPECT_TRUE(AllGone(Clients())) << "a tunnel client outlived the agent";
    EXPECT_TRUE(AllGone(sessions_)) << "a session outlived its client";
    server_.reset();
    (void)routingtable::RemoveAll();
    pathwatch::SetSourceFactoryForTesting(previous_path_source_);
    routingtable::SetRouteQueryForTesting(previous_query_);
    firewall::SetBackend(previous_firewall_);
    tun::SetTunnelEnvironmentForTesting(previous_environment_);
    core::Settings.MaxRetries = previous_max_retries_;
    core::InstallStore(previous_store_);
  }

  std::vector<std::weak_ptr<client::SimpleTunnelExtClient>> Clients() {
    std::lock_guard lock(clients_mutex_);
    return clients_;
  }

  // Remembers the session of the newest client (alive while its tunnel runs).
  void TrackNewestSession() {
    auto clients = Clients();
    ASSERT_FALSE(clients.empty());
    auto newest = clients.back().lock();
    ASSERT_TRUE(newest);
    sessions_.push_back(newest->SessionForTesting());
  }

  // The statuses of the next n events on the application's queue, by name.
  std::vector<std::string> NextEvents(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = agent_->EventChan()->RecvFor(kWait);
      if (!e) break;
      out.push_back(event::ToText(e->Status));
    }
    return out;
  }

  // The server takes the client's open message and accepts it.
  void OpenTunnel() {
    auto open = server_->NextWith(simpletunnelext::TunnelCommandOpen);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->message.Username, kUsername);
    EXPECT_EQ(open->message.Password, kPassword);
    ASSERT_FALSE(server_->Send(OpenResult()));
  }

  vexlo::testing::LogCapture log_;
  FakeDevices devices_;
  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  os::ScopedCommandRunner scoped_runner_{runner_};
  std::shared_ptr<core::ConfigStore> previous_store_;
  std::int64_t previous_max_retries_ = 0;
  tun::TunnelEnvironment previous_environment_;
  std::shared_ptr<routingtable::RouteQuery> previous_query_;
  pathwatch::FakePathSource host_network_;
  pathwatch::SourceFactory previous_path_source_;
  std::shared_ptr<WatchingFirewall> firewall_ = std::make_shared<WatchingFirewall>(runner_);
  std::shared_ptr<firewall::Backend> previous_firewall_;
  std::unique_ptr<client::testing::TestTunnelServer> server_;
  std::mutex clients_mutex_;  // guards clients_
  std::vector<std::weak_ptr<client::SimpleTunnelExtClient>> clients_;
  std::vector<std::weak_ptr<simpletunnelext::SimpleTunnelExtProtocol>> sessions_;
  std::unique_ptr<ClientAgent> agent_;
};

TEST_F(AgentEndToEndTest, ServerCloseReconnectsAndUserDisconnectEndsTheTunnel) {
  ASSERT_FALSE(agent_->Start(platform::StartInfo{}));
  ASSERT_FALSE(agent_->ConnectProfile(LoopbackProfile(server_->Port())));

  // First tunnel: opened, then closed by the server's close message while the service still
  // wants the connection, so the client's Disconnected reaches the application as Reasserting.
  OpenTunnel();
  ASSERT_EQ(NextEvents(2), Names({VPNStatus::Connecting, VPNStatus::Connected}));
  // Leak protection came on once the tunnel's four routes were in, before Connected.
  const std::string apply = "apply " + kDeviceName + " default route [] after ";
  EXPECT_EQ(firewall_->Steps(), std::vector<std::string>{apply + "4 routes"});
  TrackNewestSession();
  ASSERT_FALSE(server_->Send(Bare(simpletunnelext::TunnelCommandClose)));
  ASSERT_EQ(NextEvents(2), Names({VPNStatus::Reasserting, VPNStatus::Shutdown}));
  // A reconnect follows: the block stays.
  EXPECT_EQ(firewall_->Steps(), std::vector<std::string>{apply + "4 routes"});
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose)) << "the client did not say goodbye";
  {
    // The client removed its routes and closed its device before its Shutdown.
    auto commands = RouteCommands(*runner_);
    EXPECT_EQ(Adds(commands), ExpectedAdds(1));
    EXPECT_TRUE(StillInstalled(commands).empty());
    auto devices = devices_.Opened();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0]->Closed());
  }

  // The service reopens the same request at once, on a second connection and a new device.
  OpenTunnel();
  ASSERT_EQ(NextEvents(2), Names({VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(firewall_->Steps(), (std::vector<std::string>{apply + "4 routes", apply + "8 routes"}));
  TrackNewestSession();
  EXPECT_EQ(server_->Accepted(), 2u);
  auto devices = devices_.Opened();
  ASSERT_EQ(devices.size(), 2u);
  // The new tunnel carries traffic: a packet the host sends into the new device reaches the server.
  const std::vector<std::uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3, 4};
  devices[1]->Inject(packet);
  auto relayed = server_->NextWith(simpletunnelext::TunnelCommandPackets);
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->message.Packets.size(), 1u);
  auto bytes = relayed->message.Packets[0].bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), packet);

  // The user's Disconnect: no more reconnecting, so Disconnected reaches the application as is.
  agent_->Disconnect(false);
  ASSERT_EQ(NextEvents(3), Names({VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  // The service stopped trying: the block went before the application heard of it.
  EXPECT_EQ(firewall_->Steps(), (std::vector<std::string>{apply + "4 routes", apply + "8 routes", "remove"}));
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose)) << "the client did not say goodbye";
  EXPECT_FALSE(server_->Next()) << "the server saw more than its two connections";

  // The service dropped the client after its Shutdown and started nothing after it.
  EXPECT_TRUE(AllGone(Clients()));
  EXPECT_EQ(Clients().size(), 2u);
  EXPECT_EQ(agent_->Status(), core::ConnectionStatusNone);
  EXPECT_FALSE(agent_->EventChan()->TryRecv());

  auto commands = RouteCommands(*runner_);
  EXPECT_EQ(Adds(commands), ExpectedAdds(2));
  EXPECT_TRUE(StillInstalled(commands).empty());
  EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
  for (const auto& device : devices) {
    EXPECT_TRUE(device->Closed());
    EXPECT_EQ(device->CallsAfterClose(), 0u);
  }
  for (const auto& line : log_.Lines()) {
    for (const std::string& secret : {kPassword, kArchivePassword}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret reached the log: " << line;
    }
  }
}

// The course the tray shows when the host reports a wake from sleep and then the preferred
// uplink going down, the host's reports coming from the fake that stands in for the
// operating system's notifications.
TEST_F(AgentEndToEndTest, AWakeSendsAPingAndAChangedPathReconnectsInOrder) {
  pathwatch::FakePathSource& host = host_network_;
  tray::ConnectionState tray_state(nullptr);
  std::vector<std::string> notifications;
  // The next n events through the tray's table: their statuses, and the tray's texts kept.
  auto next_through_tray = [&](std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = agent_->EventChan()->RecvFor(kWait);
      if (!e) break;
      out.push_back(event::ToText(e->Status));
      if (auto text = tray_state.OnStatusEvent(*e)) notifications.push_back(*text);
    }
    return out;
  };

  ASSERT_FALSE(agent_->Start(platform::StartInfo{}));
  ASSERT_FALSE(agent_->ConnectProfile(LoopbackProfile(server_->Port())));
  OpenTunnel();
  ASSERT_EQ(next_through_tray(2), Names({VPNStatus::Connecting, VPNStatus::Connected}));
  TrackNewestSession();
  for (int i = 0; i < 100 && host.Watching() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host.Watching(), 1);

  // A wake: one ping at once (the session's own pings come every two minutes), nothing else.
  host.NotifyResume();
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandPing)) << "no ping after the wake";
  EXPECT_TRUE(tray_state.Connected());

  // The preferred uplink goes down: the kernel drops its routes, the server route among them.
  pathwatch::Snapshot down = TwoUplinks();
  down.Links[0].Up = false;
  std::erase_if(down.Routes, [](const pathwatch::Route& r) { return r.InterfaceIndex == 7; });
  host.SetHost(down);
  host.NotifyChange();
  ASSERT_EQ(next_through_tray(2), Names({VPNStatus::Reasserting, VPNStatus::Shutdown}));
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose)) << "the client did not say goodbye";
  EXPECT_TRUE(tray_state.Connected()) << "the tray must keep offering Disconnect while it reconnects";
  host.SetHost(TwoUplinks());
  OpenTunnel();
  ASSERT_EQ(next_through_tray(2), Names({VPNStatus::Connecting, VPNStatus::Connected}));
  TrackNewestSession();
  EXPECT_EQ(notifications, (std::vector<std::string>{"Establishing VPN connection...", "VPN is now connected",
                                                      "VPN connection lost, reconnecting...",
                                                      "Establishing VPN connection...", "VPN is now connected"}));
  // The server route the host dropped was not deleted again; the new tunnel's are in place.
  EXPECT_EQ(routingtable::ProcessTable().Entries(), RoutesOfOneTunnel());
  const auto lines = log_.Lines();
  const std::string logged = "network path changed (interface " + kPrimaryInterface + " down), reconnecting";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(logged) != l.npos; }));

  agent_->Disconnect(false);
  ASSERT_EQ(next_through_tray(3), Names({VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  EXPECT_FALSE(tray_state.Connected());
  EXPECT_EQ(host.Watching(), 0);
}

}  // namespace
}  // namespace vexlo::agent
