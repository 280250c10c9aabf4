// Tests of the tunnel client against a loopback TLS server, with a fake TAP adapter, a fake
// command runner and a fake best-route query, so nothing touches the host's network.
#include "client/core/protocols/simpletunnelext/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "client/core/leakguard/leak_guard.h"
#include "client/core/pathwatch/fake_source.h"
#include "client/core/protocols/simpletunnelext/test_tunnel_server.h"
#include "client/core/protocols/simpletunnelext/tunnel_report.h"
#include "client/core/settings.h"
#include "common/cryptoutil/tls_identity.h"
#include "common/dns/dns.h"
#include "common/dns/netsh_dns.h"
#include "common/errors/vpn_error.h"
#include "common/log/line_format.h"
#include "common/log/log.h"
#include "common/net/routingtable/routing_table.h"
#include "common/net/tls_conn.h"
#include "common/os/fake_command_runner.h"
#include "common/profile/profile.h"
#include "common/text/value_text.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tunnel.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace vexlo::client {
namespace {

using namespace std::chrono_literals;
using event::VPNStatus;
using routingtable::RouteEntry;
using simpletunnelext::TunnelMessage;
using testing::ReceivedMessage;
using testing::TestTunnelServer;

// The longest wait for an event or a socket. A passing wait ends as soon as the thing arrives, so
// the length costs time only on failure.
constexpr auto kWait = 10s;
const std::string kPrimaryInterface = "eth-test";
const std::string kDefaultGateway = "198.18.0.1";
const std::string kDeviceName = "tun-test";

// The best route to the outside goes through kDefaultGateway on kPrimaryInterface.
// on_lookup, when given, runs at each lookup (to see what the host looked like then).
class FakeRouteQuery final : public routingtable::RouteQuery {
 public:
  explicit FakeRouteQuery(bool fail, std::function<void()> on_lookup = {})
      : fail_(fail), on_lookup_(std::move(on_lookup)) {}
  routingtable::RouteLookup Lookup(const net::IPv4Address&) override {
    if (on_lookup_) on_lookup_();
    routingtable::RouteLookup lookup;
    lookup.CallFailed = fail_;
    lookup.InterfaceIndex = 7;
    lookup.NextHop = *net::IPv4Address::Parse(kDefaultGateway);
    return lookup;
  }
  Result<std::string> InterfaceName(std::int64_t) override { return kPrimaryInterface; }

 private:
  const bool fail_;
  const std::function<void()> on_lookup_;
};

TunnelMessage OpenResult(std::uint64_t version = 1) {
  TunnelMessage m;
  m.Identifier = 42;
  m.Command = simpletunnelext::TunnelCommandOpenResult;
  m.ResultCode = simpletunnelext::TunnelOpenResultSuccess;
  m.Version = version;
  auto& ipv4 = m.Configuration.IPv4;
  ipv4.Address = "198.18.5.2";
  ipv4.Netmask = "255.255.255.0";
  ipv4.ServerAddress = "198.18.5.1";
  ipv4.Routes = {{"198.18.5.2", "255.255.255.255"},
                 {"198.19.0.0", "255.255.0.0"},
                 {"127.0.0.1", "255.255.255.255"},
                 {"0.0.0.0", "0.0.0.0"}};
  ipv4.ExcludedRoutes = {{"198.19.9.0", "255.255.255.0"}};
  m.Configuration.DNS.Servers = {"198.18.5.1"};
  m.Configuration.MTU = 1400;
  return m;
}

// An IPv4 header (no options) from the server's tunnel address to destination, then payload.
std::vector<std::uint8_t> Ipv4Packet(std::array<std::uint8_t, 4> destination, std::uint8_t payload) {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 21, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 5, 1, 0, 0, 0, 0, payload};
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  return p;
}
constexpr std::array<std::uint8_t, 4> kTunnelAddress = {198, 18, 5, 2};  // OpenResult()'s address

// A message with nothing set but its command, for commands whose other fields do not matter to the
// case.
TunnelMessage Bare(simpletunnelext::TunnelCommand command) {
  TunnelMessage m;
  m.Command = command;
  return m;
}

// The routes the client installs for OpenResult(), in order: the server route first, the
// pushed route, the pushed default route as its two halves; the own address and the pushed
// host route to the server itself are skipped.
std::vector<RouteEntry> ExpectedRoutes() {
  return {{"127.0.0.1", "255.255.255.255", kDefaultGateway, kPrimaryInterface, true},
          {"198.19.0.0", "255.255.0.0", "198.18.5.1", kDeviceName},
          {"0.0.0.0", "128.0.0.0", "198.18.5.1", kDeviceName},
          {"128.0.0.0", "128.0.0.0", "198.18.5.1", kDeviceName}};
}

// Asked at run time, so the argument forms of both systems are compiled on either one.
bool OnWindows() { return ClientOperatingSystem() == "windows"; }

os::Arguments RouteArguments(std::string_view action, const RouteEntry& entry) {
  return OnWindows() ? routingtable::NetshRouteArguments(action, entry)
                     : routingtable::IpRouteArguments(action == "delete" ? "del" : action, entry);
}

class TunnelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(log_);
    log::SetLogLevel("debug");
    registry_ = std::make_shared<core::Registry>();
    core::InstallStore(registry_);
    core::Settings.ConnectTimeout = 5;
    previous_environment_ = tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    previous_query_ = routingtable::SetRouteQueryForTesting(std::make_shared<FakeRouteQuery>(false));
    // The host's own network changes nothing here: its reports come from a fake that stays still.
    previous_path_source_ = pathwatch::SetSourceFactoryForTesting(host_network_.Factory());
    ASSERT_FALSE(routingtable::RemoveAll());
    runner_->Clear();
  }
  void TearDown() override {
    Finish();
    (void)routingtable::RemoveAll();
    pathwatch::SetSourceFactoryForTesting(previous_path_source_);
    routingtable::SetRouteQueryForTesting(previous_query_);
    tun::SetTunnelEnvironmentForTesting(previous_environment_);
    log::SetOutput(log::NewStreamWriter(stderr, false));
    log::SetLogLevel("info");
  }

  // What the service does with a client it is done with: Dispose (which closes the tunnel if
  // it still runs and waits for every task), then drop it. Then the server goes.
  void Finish() {
    if (client_) {
      // A weak reference watches the session without keeping it alive. Once the client is gone it
      // must have expired; if not, a task outlived Dispose.
      std::weak_ptr<simpletunnelext::SimpleTunnelExtProtocol> session = client_->SessionForTesting();
      client_->Dispose();
      client_.reset();
      EXPECT_TRUE(session.expired()) << "a task still holds the session";
    }
    // The server goes last, so the client's close message still has a receiver.
    server_.reset();
  }

  // By default the server's certificate comes from the shared test CA, which Configuration also
  // gives the client. Cases about trust pass a context of their own.
  void StartServer(vexlo::testing::SslCtxPtr ctx = vexlo::testing::NewServerContext(vexlo::testing::SharedTestPki())) {
    server_ = std::make_unique<TestTunnelServer>(std::move(ctx));
  }

  // Without a running server this names port 1. The host is an address, so the server's
  // certificate has to be valid for 127.0.0.1.
  core::VPNServer Server() const { return {"", "127.0.0.1", server_ ? server_->Port() : 1, "tcp", "simpletunnelext"}; }
  static core::VPNCredential Credential() {
    const auto& pki = vexlo::testing::SharedTestPki();
    core::VPNCredential credential;
    credential.Username = "alice";
    credential.Password = "wonderland";
    credential.Certificate = *cryptoutil::TlsIdentity::FromPem(pki.client.cert_pem, pki.client.key_pem);
    return credential;
  }
  core::VPNConfiguration Configuration() const { return {vexlo::testing::SharedTestPki().ca.cert_pem, no_route_}; }

  Error Connect() {
    client_ = SimpleTunnelExtClient::New(service_);
    client_->Init();
    return client_->Connect(Server(), Credential(), Configuration(), events_);
  }

  // Connects, lets the server receive the open message and answer it with open_result.
  ReceivedMessage ConnectAndOpen(const TunnelMessage& open_result = OpenResult()) {
    StartServer();
    // The checks here are EXPECT, not ASSERT, since ASSERT returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_FALSE(Connect());
    auto open = server_->NextWith(simpletunnelext::TunnelCommandOpen);
    EXPECT_TRUE(open);
    // When this returns the answer has been sent but perhaps not yet handled. A test waits for
    // Connected before it looks at the device or the routes.
    EXPECT_FALSE(server_->Send(open_result));
    return open ? *open : ReceivedMessage{};
  }

  std::optional<event::VPNStatusEvent> NextEvent() { return events_->RecvFor(kWait); }

  // Every event up to and including Shutdown (or until none comes in time).
  std::vector<event::VPNStatusEvent> EventsUntilShutdown() {
    // If no event comes within kWait the list simply ends, so a missing Shutdown shows up as a
    // course that is too short instead of a hang.
    std::vector<event::VPNStatusEvent> out;
    while (auto e = NextEvent()) {
      out.push_back(*e);
      if (e->Status == VPNStatus::Shutdown) break;
    }
    return out;
  }
  // Compares the whole list, so an extra, repeated or misplaced event fails as well as a missing
  // one.
  void ExpectCourse(const std::vector<event::VPNStatusEvent>& seen, const std::vector<VPNStatus>& expected) {
    std::vector<VPNStatus> statuses;
    for (const auto& e : seen) statuses.push_back(e.Status);
    EXPECT_EQ(statuses, expected);
  }
  void ExpectNextEvent(VPNStatus status) {
    auto e = NextEvent();
    // Leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, status);
  }

  // Route commands run so far: (action, arguments), leaving out the device's own clean-up.
  std::vector<os::Arguments> RouteCommands(std::string_view action) const {
    std::vector<os::Arguments> out;
    for (const auto& c : runner_->Commands()) {
      const auto& a = c.Args;
      bool route = OnWindows() ? (c.Program == "netsh" && a.size() >= 5 && a[1] == "ipv4" && a[3] == "route" &&
                                  a.back().rfind("interface=", 0) != 0)
                               : (c.Program == "ip" && !a.empty() && a[0] == "route");
      bool matches = OnWindows() ? a[2] == action : (a.size() > 1 && a[1] == (action == "delete" ? "del" : action));
      if (route && matches) out.push_back(a);
    }
    return out;
  }
  std::vector<os::Arguments> ExpectedRouteCommands(std::string_view action) const {
    std::vector<os::Arguments> out;
    for (const auto& entry : ExpectedRoutes()) out.push_back(RouteArguments(action, entry));
    return out;
  }

  // Public, so that the cases of a table can arrange and act on them.
 public:
  std::shared_ptr<vexlo::testing::LogLines> log_ = std::make_shared<vexlo::testing::LogLines>();
  pathwatch::FakePathSource host_network_;
  pathwatch::SourceFactory previous_path_source_;
  std::shared_ptr<core::Registry> registry_;
  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  os::ScopedCommandRunner scoped_runner_{runner_};
  std::shared_ptr<tun::FakeTapDevice> device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
  tun::TunnelEnvironment previous_environment_;
  std::shared_ptr<routingtable::RouteQuery> previous_query_;
  std::shared_ptr<core::StatusChannel> events_ = std::make_shared<core::StatusChannel>(64);
  bool no_route_ = false;
  core::IVPNService* service_ = nullptr;  // the service the client is made for, if any
  std::unique_ptr<TestTunnelServer> server_;
  std::shared_ptr<SimpleTunnelExtClient> client_;
};

// Follows one tunnel through its whole life: the open message, the configured device and routes,
// the user's close, and the clean-up. The other cases check only where they differ from this
// course.
TEST_F(TunnelClientTest, OpenedThenClosedByUser) {
  ReceivedMessage open = ConnectAndOpen();
  // The open message: exactly these keys besides the always-written ones; no token.
  EXPECT_EQ(open.message.Identifier, 0);
  EXPECT_EQ(open.message.TunnelType, simpletunnelext::TunnelLayerIP);
  EXPECT_EQ(open.message.Version, 1u);
  EXPECT_EQ(open.message.Options, 1u);
  EXPECT_EQ(open.message.Username, "alice");
  EXPECT_EQ(open.message.Password, "wonderland");
  EXPECT_EQ(open.message.ClientInfo, "os=" + std::string(ClientOperatingSystem()));
  // Has asks whether the key was written at all. A look at the value alone could not tell a
  // missing token from an empty one.
  EXPECT_FALSE(open.Has("Token"));
  EXPECT_FALSE(open.Has("packets"));
  EXPECT_TRUE(open.Has("ClientInfo"));

  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  EXPECT_EQ(client_->Status(), core::ConnectionStatusActive);
  EXPECT_EQ(device_->OpenedNetworks(), std::vector<std::string>{"198.18.5.2/24"});
  EXPECT_EQ(RouteCommands("add"), ExpectedRouteCommands("add"));
  EXPECT_EQ(log_->Count("debug", "[ignoring server-pushed route:  198.18.5.2]"), 1);
  EXPECT_EQ(log_->Count("debug", "[ignoring server-pushed route to the server itself:  127.0.0.1]"), 1);
  EXPECT_EQ(log_->Count("warning", "server pushed excluded routes! currently unsupported, ignoring..."), 1);

  client_->Disconnect(false);
  auto rest = EventsUntilShutdown();
  ExpectCourse(rest, {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown});
  // The status stays at Disconnecting after the end, which is why the second Connect below is
  // refused.
  EXPECT_EQ(client_->Status(), core::ConnectionStatusDisconnecting);
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose));
  EXPECT_TRUE(device_->Closed());
  auto removed = RouteCommands("delete");
  auto expected_removed = ExpectedRouteCommands("delete");
  // Both lists are sorted because only the set of removed routes matters here, not the order of
  // removal.
  std::sort(removed.begin(), removed.end());
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());

  // The tunnel has ended: a second Disconnect and a second Connect change nothing.
  client_->Disconnect(false);
  // No wait is needed: Disconnect queues its event before it returns, so an unwanted one would
  // already be here.
  EXPECT_FALSE(events_->TryRecv());
  EXPECT_TRUE(client_->Connect(Server(), Credential(), Configuration(), events_).Is(core::ErrInvalidStatus));
}

// What a front end asks of the running tunnel: the device and its address while it is open,
// the routes it added; nothing once the tunnel has ended.
TEST_F(TunnelClientTest, TheReportNamesTheDeviceWhileTheTunnelRuns) {
  EXPECT_EQ(ReportTunnel().Interface, "");
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  const TunnelReport running = ReportTunnel();
  EXPECT_EQ(running.Interface, kDeviceName);
  EXPECT_EQ(running.Address, "198.18.5.2/24");
  EXPECT_FALSE(running.Routes.empty());
  EXPECT_EQ(running.Routes, routingtable::ProcessTable().Entries());

  client_->Disconnect(false);
  EventsUntilShutdown();
  const TunnelReport ended = ReportTunnel();
  EXPECT_EQ(ended.Interface, "");
  EXPECT_EQ(ended.Address, "");
  EXPECT_TRUE(ended.Routes.empty());
}

TEST_F(TunnelClientTest, OpenedThenClosedByServer) {
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  ASSERT_FALSE(server_->Send(Bare(simpletunnelext::TunnelCommandClose)));
  auto rest = EventsUntilShutdown();
  // There is no Disconnecting, which only a local Disconnect sends, and no Error, since an orderly
  // close by the server has no error to report.
  ExpectCourse(rest, {VPNStatus::Disconnected, VPNStatus::Shutdown});
  EXPECT_EQ(log_->Count("info", "server requested tunnel close"), 1);
  // The client answers with its own close message.
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose));
  EXPECT_TRUE(device_->Closed());
  EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
}

TEST_F(TunnelClientTest, OpenedThenLost) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientTest&)> lose;
    std::string error;
    std::string logged;  // the error line that names the cause, if any
  };
  const Case cases[] = {
      {"stream ended", [](TunnelClientTest& t) { t.server_->CloseStream(); }, "the connection was closed", ""},
      {"device write fails",
       [](TunnelClientTest& t) {
         t.device_->FailWrite(0, Error::New("device gone"));
         TunnelMessage packets = Bare(simpletunnelext::TunnelCommandPackets);
         packets.Packets = {simpletunnelext::MakePacket(Ipv4Packet(kTunnelAddress, 0))};
         ASSERT_FALSE(t.server_->Send(packets));
       },
       "device gone", "error writing to tun device: device gone"},
      // Nothing the host sends could reach the server any more: the tunnel ends.
      {"device read fails", [](TunnelClientTest& t) { t.device_->FailReads(Error::New("tun device went away")); },
       "tun device went away", "error reading packets from tun device: tun device went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    log_->Clear();
    ConnectAndOpen();
    ExpectNextEvent(VPNStatus::Connecting);
    ExpectNextEvent(VPNStatus::Connected);
    c.lose(*this);
    auto rest = EventsUntilShutdown();
    ExpectCourse(rest, {VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown});
    if (rest.size() == 3) {
      EXPECT_EQ(rest[1].Error.Message(), c.error);
      EXPECT_NE(rest[1].Error.As<errors::VPNError>(), nullptr);
    }
    EXPECT_TRUE(device_->Closed());
    EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
    if (!c.logged.empty()) {
      EXPECT_EQ(log_->Count("error", c.logged), 1);
      // The connection still works, so the server is told in order.
      EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose));
    }
    Finish();
  }
}

// Records what the tunnel client asks of the host's resolver, and whether the device was still
// open at each step.
class RecordingDnsConfigurator final : public dns::Configurator {
 public:
  explicit RecordingDnsConfigurator(std::shared_ptr<tun::FakeTapDevice> device) : device_(std::move(device)) {}
  // Counts the settings as applied even when it returns an error, so a later Revert is still
  // recorded. That is how the refusing case can show that the client takes back settings whose
  // Apply failed.
  Error Apply(const std::string& interface, const dns::Settings& settings) override {
    std::lock_guard lock(mutex_);
    steps_.push_back("apply " + interface + " " + text::V(settings.Servers) + " " + text::V(settings.SearchDomains));
    applied_ = true;
    return apply_error_;
  }
  Error Revert() override {
    std::lock_guard lock(mutex_);
    // Stays silent when nothing is applied, so a second Revert would not appear among the steps.
    if (!applied_) return Error();
    applied_ = false;
    // The text itself records the order: a client that closed the device first would leave a
    // different step, and the comparison would fail.
    steps_.push_back(device_->Closed() ? "revert after the device closed" : "revert");
    return Error();
  }
  // Returns a copy under the lock, because the client's tasks may add steps while the test reads
  // them.
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // Set before the tunnel starts and only read afterwards, so the mutex does not guard it.
  Error apply_error_;

 private:
  const std::shared_ptr<tun::FakeTapDevice> device_;
  mutable std::mutex mutex_;  // guards steps_ and applied_
  std::vector<std::string> steps_;
  bool applied_ = false;
};

// Installs a configurator for a test's lifetime.
class ScopedDnsConfigurator {
 public:
  // SetConfigurator returns the one it replaces, which the destructor puts back, so a test that
  // leaves early does not pass its configurator on to the next.
  explicit ScopedDnsConfigurator(std::shared_ptr<dns::Configurator> c) : previous_(dns::SetConfigurator(std::move(c))) {}
  ~ScopedDnsConfigurator() { dns::SetConfigurator(previous_); }
  ScopedDnsConfigurator(const ScopedDnsConfigurator&) = delete;
  ScopedDnsConfigurator& operator=(const ScopedDnsConfigurator&) = delete;

 private:
  std::shared_ptr<dns::Configurator> previous_;
};

// With a DNS configurator installed, the checked settings are applied once the routes are in
// place, and taken back before the device closes, whichever way the tunnel ends.
TEST_F(TunnelClientTest, DnsSettingsLastAsLongAsTheTunnel) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientTest&)> end;
    std::vector<VPNStatus> course;
  };
  const Case cases[] = {
      {"closed by the user (a stop signal)", [](TunnelClientTest& t) { t.client_->Disconnect(false); },
       {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}},
      {"closed by the server (then reopened)",
       [](TunnelClientTest& t) { ASSERT_FALSE(t.server_->Send(Bare(simpletunnelext::TunnelCommandClose))); },
       {VPNStatus::Disconnected, VPNStatus::Shutdown}},
      {"connection lost", [](TunnelClientTest& t) { t.server_->CloseStream(); },
       {VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown}},
      {"device fails", [](TunnelClientTest& t) { t.device_->FailReads(Error::New("tun device went away")); },
       {VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown}},
      {"resolver refuses (the tunnel stays up)",
       [](TunnelClientTest& t) { t.client_->Disconnect(false); },
       {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    // Made for this round's device, whose state Revert looks at.
    auto configurator = std::make_shared<RecordingDnsConfigurator>(device_);
    // The refusing case is picked by its name, so a new name for it must still begin with
    // "resolver".
    if (std::string_view(c.name).starts_with("resolver")) configurator->apply_error_ = Error::New("exit status 1");
    ScopedDnsConfigurator scoped(configurator);
    log_->Clear();
    TunnelMessage open_result = OpenResult();
    // Of three servers the middle one is not an address, and of two search domains the second
    // begins with a hyphen. Those two values are left out with a warning each; the rest must
    // arrive in the pushed order.
    open_result.Configuration.DNS.Servers = {"198.18.5.53", "198.18.5.53; rm -rf /", "2001:db8::53"};
    open_result.Configuration.DNS.SearchDomains = {"corp.example", "-corp"};

    ConnectAndOpen(open_result);
    ExpectNextEvent(VPNStatus::Connecting);
    // Connected also arrives in the refusing case: a resolver that will not take the settings does
    // not end the tunnel.
    ExpectNextEvent(VPNStatus::Connected);
    // Applied before Connected was sent, with the refused values left out.
    EXPECT_EQ(configurator->Steps(), std::vector<std::string>{"apply tun-test [198.18.5.53 2001:db8::53] [corp.example]"});
    EXPECT_EQ(log_->CountLevel("warning"), 3);  // two refused values, the excluded routes
    EXPECT_EQ(log_->Count("error", "error applying DNS settings: exit status 1"), configurator->apply_error_ ? 1 : 0);

    c.end(*this);
    ExpectCourse(EventsUntilShutdown(), c.course);
    // Exactly one apply and one revert, whatever ended the tunnel.
    EXPECT_EQ(configurator->Steps(),
              (std::vector<std::string>{"apply tun-test [198.18.5.53 2001:db8::53] [corp.example]", "revert"}));
    Finish();
  }
}

// A tunnel that fails before its routes are in place never touches name resolution.
TEST_F(TunnelClientTest, DnsIsNotAppliedWhenSetUpFails) {
  auto configurator = std::make_shared<RecordingDnsConfigurator>(device_);
  ScopedDnsConfigurator scoped(configurator);
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("198.19.0.0/16"), 2, "no such device");
  ConnectAndOpen();
  ExpectCourse(EventsUntilShutdown(), {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown});
  EXPECT_TRUE(configurator->Steps().empty());
}

// The Windows program's resolver backend through the tunnel client: a tunnel that takes the
// default route has the pushed servers set on its adapter before Connected and given back when
// it ends; a split tunnel leaves the adapter's servers alone.
TEST_F(TunnelClientTest, TheAdapterGetsTheServersOfAFullTunnelOnly) {
  struct Case {
    const char* name;
    bool default_route;
    std::vector<os::Arguments> connected;
    std::vector<os::Arguments> ended;
  };
  const os::Arguments set{"interface",           "ipv4",          "set",
                           "dnsservers",          "name=tun-test", "source=static",
                           "address=198.18.5.53", "register=none", "validate=no"};
  const os::Arguments reset{"interface", "ipv4", "set", "dnsservers", "name=tun-test", "source=dhcp"};
  const Case cases[] = {
      {"full tunnel", true, {set}, {set, reset}},
      {"split tunnel", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    runner_->Clear();
    ScopedDnsConfigurator scoped(dns::NewNetshConfigurator());
    TunnelMessage open_result = OpenResult();
    open_result.Configuration.DNS.Servers = {"198.18.5.53", "198.18.5.53 name=other"};
    if (!c.default_route) open_result.Configuration.IPv4.Routes.pop_back();  // the pushed 0.0.0.0/0
    auto dns_commands = [&] {
      std::vector<os::Arguments> out;
      for (const auto& a : runner_->ArgumentLists("netsh")) {
        if (a.size() > 3 && a[3] == "dnsservers") out.push_back(a);
      }
      return out;
    };

    ConnectAndOpen(open_result);
    ExpectNextEvent(VPNStatus::Connecting);
    ExpectNextEvent(VPNStatus::Connected);
    EXPECT_EQ(dns_commands(), c.connected);
    client_->Disconnect(false);
    ExpectCourse(EventsUntilShutdown(), {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown});
    EXPECT_EQ(dns_commands(), c.ended);
    EXPECT_EQ(log_->Count("error", "error applying DNS settings: exit status 1"), 0);
    Finish();
  }

  // A netsh that refuses the servers is logged and the tunnel stays up.
  device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
  tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
  runner_->Clear();
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("dnsservers"), 1,
                    "The filename, directory name, or volume label syntax is incorrect.");
  ScopedDnsConfigurator scoped(dns::NewNetshConfigurator());
  log_->Clear();
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  EXPECT_EQ(log_->Count("error", "error applying DNS settings: exit status 1"), 1);
  EXPECT_EQ(client_->Status(), core::ConnectionStatusActive);
}

// Records what the tunnel client tells the leak guard, and how many routes stood by then.
class RecordingGuard final : public leakguard::Guard {
 public:
  explicit RecordingGuard(std::function<std::size_t()> routes_added) : routes_added_(std::move(routes_added)) {}
  Error Protect(const leakguard::TunnelFacts& facts) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({facts, routes_added_()});
    return refusal_;
  }
  std::string ServerAddress() const override { return server_address_; }
  struct Call {
    leakguard::TunnelFacts facts;
    std::size_t routes_before;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  Error refusal_;
  std::string server_address_;

 private:
  const std::function<std::size_t()> routes_added_;
  mutable std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

// The leak guard hears of each tunnel once its device exists and before any route or the
// Connected event; whether the tunnel takes the default route is its to weigh, and a refusal
// ends the tunnel before it carries anything.
TEST_F(TunnelClientTest, TheLeakGuardComesBeforeTheRoutesAndMayEndTheTunnel) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientTest&, TunnelMessage&, RecordingGuard&)> arrange;
    bool default_route;
    std::vector<VPNStatus> course;
  };
  const std::vector<VPNStatus> connected = {VPNStatus::Connecting, VPNStatus::Connected};
  const Case cases[] = {
      {"default route pushed", [](TunnelClientTest&, TunnelMessage&, RecordingGuard&) {}, true, connected},
      {"split tunnel",
       [](TunnelClientTest&, TunnelMessage& m, RecordingGuard&) { m.Configuration.IPv4.Routes.pop_back(); }, false,
       connected},
      {"routes left alone", [](TunnelClientTest& t, TunnelMessage&, RecordingGuard&) { t.no_route_ = true; }, false,
       connected},
      {"guard refuses",
       [](TunnelClientTest&, TunnelMessage&, RecordingGuard& g) {
         g.refusal_ = Error::New("leak protection could not be set up: Operation not permitted");
       },
       true,
       {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    runner_ = std::make_shared<os::FakeCommandRunner>();
    os::SetCommandRunnerForTesting(runner_);
    no_route_ = false;
    events_ = std::make_shared<core::StatusChannel>(64);  // none left from the case before
    auto guard = std::make_shared<RecordingGuard>([this] { return RouteCommands("add").size(); });
    auto previous = leakguard::SetGuard(guard);
    auto dns = std::make_shared<RecordingDnsConfigurator>(device_);
    ScopedDnsConfigurator scoped(dns);
    TunnelMessage open_result = OpenResult();
    c.arrange(*this, open_result, *guard);

    ConnectAndOpen(open_result);
    std::vector<event::VPNStatusEvent> events;
    for (std::size_t i = 0; i < c.course.size(); ++i) {
      if (auto e = NextEvent()) events.push_back(*e);
    }
    ExpectCourse(events, c.course);
    auto calls = guard->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].facts.device, kDeviceName);
    EXPECT_EQ(calls[0].facts.address, "198.18.5.2");
    EXPECT_EQ(calls[0].facts.server_address, "127.0.0.1");
    EXPECT_EQ(calls[0].facts.server_port, server_->Port());
    EXPECT_EQ(calls[0].facts.default_route, c.default_route);
    EXPECT_EQ(calls[0].routes_before, 0u);
    if (guard->refusal_) {
      EXPECT_EQ(events.at(1).Error.Message(), guard->refusal_.Message());
      EXPECT_TRUE(RouteCommands("add").empty());
      EXPECT_TRUE(dns->Steps().empty());
      EXPECT_TRUE(device_->Closed());
    }
    Finish();
    leakguard::SetGuard(previous);
  }
  no_route_ = false;
}

// While a block stands, a dial goes to the address it lets through rather than resolving the
// server's name, which it still checks the certificate against.
TEST_F(TunnelClientTest, ADialGoesToTheAddressTheBlockLetsThrough) {
  StartServer();
  auto guard = std::make_shared<RecordingGuard>([] { return std::size_t{0}; });
  auto previous = leakguard::SetGuard(guard);
  core::VPNServer server = Server();
  server.Host = "localhost";

  guard->server_address_ = "127.0.0.2";  // the test server listens on 127.0.0.1 only
  client_ = SimpleTunnelExtClient::New();
  client_->Init();
  Error refused = client_->Connect(server, Credential(), Configuration(), events_);
  EXPECT_TRUE(refused.Message().starts_with("dial tcp 127.0.0.2:")) << refused.Message();
  Finish();

  StartServer();
  server = Server();
  server.Host = "localhost";
  guard->server_address_ = "127.0.0.1";
  client_ = SimpleTunnelExtClient::New();
  client_->Init();
  EXPECT_FALSE(client_->Connect(server, Credential(), Configuration(), events_));
  EXPECT_EQ(log_->Count("info", "dialling the server at 127.0.0.1, the address leak protection lets through"), 1);
  leakguard::SetGuard(previous);
}

// A refusal in the open result must end the tunnel before a device or a route exists, and must
// tell a failed login from the other reasons, because front ends show different texts for them.
TEST_F(TunnelClientTest, RefusedByServer) {
  struct Case {
    std::int64_t code;
    const char* logged;
    const char* error;  // empty: ErrAuthFail
  };
  const Case cases[] = {
      {1, "authentication failed, code: 1", ""},
      {5, "tunnel refused, code: 5", "the server refused the tunnel: this user has too many tunnels open (code 5)"},
      {2, "tunnel refused, code: 2", "the server refused the tunnel: no tunnel address is free (code 2)"},
      {42, "tunnel refused, code: 42", "the server refused the tunnel (code 42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    log_->Clear();
    TunnelMessage refusal = Bare(simpletunnelext::TunnelCommandOpenResult);
    refusal.Identifier = 42;
    // The cast lets the table carry any number. 42 has no explanation of its own, so its message
    // gives the code alone.
    refusal.ResultCode = static_cast<simpletunnelext::TunnelOpenResult>(c.code);
    ConnectAndOpen(refusal);
    auto events = EventsUntilShutdown();
    // Error comes twice for a refusal. OnClose reports the reason once more at the close, so a
    // receiver has to accept the same error a second time.
    ExpectCourse(events, {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Error, VPNStatus::Shutdown});
    ASSERT_EQ(events.size(), 4u);
    // Both events are held to the same checks, so the one sent at the close must have kept the
    // error's identity and type.
    for (const auto& e : {events[1], events[2]}) {
      if (*c.error == 0) {
        EXPECT_TRUE(e.Error.Is(core::ErrAuthFail));
      } else {
        EXPECT_FALSE(e.Error.Is(core::ErrAuthFail));
        EXPECT_EQ(e.Error.Message(), c.error);
        ASSERT_NE(e.Error.As<errors::VPNError>(), nullptr);
        EXPECT_EQ(e.Error.As<errors::VPNError>()->Type, "open_refused");
      }
    }
    EXPECT_EQ(log_->Count("warning", c.logged), 1);
    // Nothing was built, so there is nothing for the close handling to take down.
    EXPECT_TRUE(device_->OpenedNetworks().empty());
    EXPECT_TRUE(RouteCommands("add").empty());
    Finish();
  }
}

TEST_F(TunnelClientTest, SetUpFailureEndsTheTunnelWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientTest&, TunnelMessage&)> arrange;
    std::string error;
    std::size_t devices_opened;
    std::size_t routes_added;
  };
  const Case cases[] = {
      {"device cannot be opened", [](TunnelClientTest& t, TunnelMessage&) { t.device_->FailOpen(Error::New("no tap")); },
       "no tap", 1, 0},
      {"MTU 0", [](TunnelClientTest&, TunnelMessage& m) { m.Configuration.MTU = 0; }, "invalid tunnel MTU", 1, 0},
      {"address not dotted IPv4", [](TunnelClientTest&, TunnelMessage& m) { m.Configuration.IPv4.Address = "198.18.5.x"; },
       "invalid tunnel address: \"198.18.5.x\"", 0, 0},
      {"netmask missing", [](TunnelClientTest&, TunnelMessage& m) { m.Configuration.IPv4.Netmask.clear(); },
       "invalid tunnel netmask: \"\"", 0, 0},
      {"no primary interface",
       [](TunnelClientTest&, TunnelMessage&) {
         routingtable::SetRouteQueryForTesting(std::make_shared<FakeRouteQuery>(true));
       },
       "GetBestRoute failed", 1, 0},
      {"pushed route refused by the host",
       [](TunnelClientTest& t, TunnelMessage&) {
         t.runner_->ExitWith(os::FakeCommandRunner::ArgsContain("198.19.0.0/16"), 2, "no such device");
       },
       "exit status 2", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    routingtable::SetRouteQueryForTesting(std::make_shared<FakeRouteQuery>(false));
    runner_ = std::make_shared<os::FakeCommandRunner>();
    os::SetCommandRunnerForTesting(runner_);
    TunnelMessage open_result = OpenResult();
    c.arrange(*this, open_result);

    ConnectAndOpen(open_result);
    auto events = EventsUntilShutdown();
    ExpectCourse(events, {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown});
    if (events.size() == 3) {
      EXPECT_EQ(events[1].Error.Message(), c.error);
    }
    EXPECT_EQ(device_->OpenedNetworks().size(), c.devices_opened);
    if (c.devices_opened > 0 && c.error != "no tap") {
      EXPECT_TRUE(device_->Closed());
    }
    // Routes added before the failure (the server route, for one) are all taken out again.
    EXPECT_EQ(RouteCommands("add").size(), c.routes_added);
    EXPECT_EQ(RouteCommands("delete").size(), c.routes_added == 0 ? 0u : c.routes_added - 1);
    EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
    Finish();
  }
}

// Giving the adapter its address (with the tunnel's gateway) makes Windows add a default route
// through the tunnel. The way to the server must come from the host's own default route, so it
// is looked up before the adapter is opened, and that default route is deleted right after the
// address is set, before any route of the tunnel is added. (A failed lookup is still reported
// after the adapter's own errors: see SetUpFailureEndsTheTunnelWithItsCause.)
TEST_F(TunnelClientTest, PhysicalGatewayIsLookedUpBeforeTheAdapterGetsItsAddress) {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // (devices opened, commands run) per lookup
  routingtable::SetRouteQueryForTesting(std::make_shared<FakeRouteQuery>(false, [&] {
    // The lookup runs on one of the client's tasks while the test has its own thread, so the list
    // is guarded.
    std::lock_guard lock(mutex);
    seen.emplace_back(device_->OpenedNetworks().size(), runner_->Commands().size());
  }));
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  {
    std::lock_guard lock(mutex);
    // Without this check the loop below would pass even if no lookup had been made.
    ASSERT_FALSE(seen.empty());
    for (const auto& [devices, commands] : seen) {
      // Zero devices and zero commands at each lookup prove that the answer came from the host's
      // untouched routing table.
      EXPECT_EQ(devices, 0u);
      EXPECT_EQ(commands, 0u);
    }
  }
  // Then: the address, (Windows) the default route's removal, then the routes, server route first.
  std::vector<std::string> steps;
  // Reduces the commands to named steps, so that one expectation can describe the order on both
  // systems although their argument forms differ.
  for (const auto& c : runner_->Commands()) {
    const auto& a = c.Args;
    auto has = [&](std::string_view word) { return std::find(a.begin(), a.end(), word) != a.end(); };
    if (has("address") || (has("addr") && has("add"))) {
      steps.push_back("address");
    } else if (has("0.0.0.0/0") && has("delete")) {
      steps.push_back("delete default route");
    } else if (has("route") && has("add") && (steps.empty() || steps.back() != "routes")) {
      // A run of adds counts as one step. If another step came between two adds, "routes" would
      // appear twice and the comparison would fail.
      steps.push_back("routes");
    }
  }
  std::vector<std::string> expected = {"address", "delete default route", "routes"};
  if (!OnWindows()) expected = {"address", "routes"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(RouteCommands("add").front(), RouteArguments("add", ExpectedRoutes().front()));
}

TEST_F(TunnelClientTest, ClosedByUserBeforeOpenResult) {
  StartServer();
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
  // Passes true where other cases pass false: the argument makes no difference.
  client_->Disconnect(true);
  // The server has not answered yet, so the tunnel never counted as connected and no Disconnected
  // is sent.
  ExpectCourse(EventsUntilShutdown(), {VPNStatus::Connecting, VPNStatus::Disconnecting, VPNStatus::Shutdown});
  EXPECT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandClose));
  // An open result that still arrives finds the session closed and creates nothing.
  EXPECT_TRUE(device_->OpenedNetworks().empty());
  EXPECT_TRUE(runner_->Commands().empty());
}

TEST_F(TunnelClientTest, StreamEndedBeforeOpenResult) {
  StartServer();
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
  server_->CloseStream();
  auto events = EventsUntilShutdown();
  // The same loss as in OpenedThenLost, but before the open result, so the course lacks Connected
  // and Disconnected.
  ExpectCourse(events, {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown});
  if (events.size() == 3) {
    EXPECT_EQ(events[1].Error.Message(), "the connection was closed");
  }
}

TEST_F(TunnelClientTest, NoRouteLeavesTheRoutingTableAlone) {
  // Set before ConnectAndOpen, which copies it into the configuration.
  no_route_ = true;
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  // The device is still opened and Connected still sent; only the routes are left out.
  EXPECT_TRUE(RouteCommands("add").empty());
  EXPECT_EQ(log_->Count("info", "not modifying routing table"), 1);
  // Even the pushed excluded routes go unmentioned, since the whole route step is skipped.
  EXPECT_EQ(log_->Count("warning", "server pushed excluded routes! currently unsupported, ignoring..."), 0);
  client_->Disconnect(false);
  ExpectCourse(EventsUntilShutdown(), {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown});
}

// The service the client is made for: what it learns at TunnelReady, where on_ready looks at
// the host as it is then.
class RecordingService final : public core::IVPNService {
 public:
  void Emit(std::shared_ptr<const core::VPNEvent>) override {}
  Error TunnelReady(const core::TunnelFacts& facts) override {
    facts_ = facts;
    on_ready_();
    ready_.set_value();
    return error_;
  }
  // Waits for TunnelReady; false at the timeout.
  bool WaitReady() { return ready_.get_future().wait_for(kWait) == std::future_status::ready; }

  Error error_;
  std::function<void()> on_ready_;
  core::TunnelFacts facts_;
  std::promise<void> ready_;
};

// The service hears of the tunnel once every route is in place and before Connected, with the
// facts that its leak protection needs; its refusal ends the tunnel with the refusal's cause.
TEST_F(TunnelClientTest, TellsTheServiceBetweenTheRoutesAndConnected) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientTest&, TunnelMessage&)> arrange;
    Error refusal;
    bool default_route;
  };
  const Case cases[] = {
      {"full tunnel", [](TunnelClientTest&, TunnelMessage&) {}, Error(), true},
      {"split tunnel", [](TunnelClientTest&, TunnelMessage& m) { m.Configuration.IPv4.Routes.pop_back(); }, Error(),
       false},
      {"routing table left alone", [](TunnelClientTest& t, TunnelMessage&) { t.no_route_ = true; }, Error(), false},
      {"refused", [](TunnelClientTest&, TunnelMessage&) {},
       Error::New("leak protection could not be set up: FwpmEngineOpen0: error 0x00000005"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    runner_->Clear();
    events_ = std::make_shared<core::StatusChannel>(64);
    no_route_ = false;
    RecordingService service;
    service.error_ = c.refusal;
    std::vector<os::Arguments> routes_then;  // the routes added by TunnelReady
    std::vector<VPNStatus> statuses_then;     // the events sent by then
    service.on_ready_ = [&] {
      routes_then = RouteCommands("add");
      while (auto e = events_->TryRecv()) statuses_then.push_back(e->Status);
    };
    service_ = &service;
    TunnelMessage open_result = OpenResult();
    open_result.Configuration.DNS.Servers = {"198.18.5.1", "not an address"};
    c.arrange(*this, open_result);

    ConnectAndOpen(open_result);
    ASSERT_TRUE(service.WaitReady());
    EXPECT_EQ(service.facts_.Interface, kDeviceName);
    EXPECT_EQ(service.facts_.DefaultRoute, c.default_route);
    EXPECT_EQ(service.facts_.DNSServers, std::vector<std::string>{"198.18.5.1"});
    EXPECT_EQ(statuses_then, std::vector<VPNStatus>{VPNStatus::Connecting});
    std::vector<os::Arguments> routes;
    if (!no_route_) {
      routes = ExpectedRouteCommands("add");
      if (!c.default_route) routes.resize(2);  // the server route and the pushed one
    }
    EXPECT_EQ(routes_then, routes);

    if (c.refusal) {
      auto rest = EventsUntilShutdown();
      ExpectCourse(rest, {VPNStatus::Error, VPNStatus::Shutdown});
      if (!rest.empty()) {
        EXPECT_EQ(rest[0].Error.Message(), c.refusal.Message());
      }
      EXPECT_TRUE(device_->Closed());
      EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
    } else {
      ExpectNextEvent(VPNStatus::Connected);
    }
    Finish();
    service_ = nullptr;
  }
}

TEST_F(TunnelClientTest, RelaysPacketsBothWays) {
  struct Case {
    std::uint64_t version;
    bool with_protocols;
  };
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.version);
    log_->Clear();
    device_ = std::make_shared<tun::FakeTapDevice>(kDeviceName);
    tun::SetTunnelEnvironmentForTesting({device_->Opener(), tun::NewToolInterfaceCommands()});
    StartServer();
    ASSERT_FALSE(Connect());
    ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
    // Packets before the open result find no device: dropped, the session goes on.
    TunnelMessage early = Bare(simpletunnelext::TunnelCommandPackets);
    early.Packets = {simpletunnelext::MakePacket({0x45, 9})};
    ASSERT_FALSE(server_->Send(early));
    ASSERT_FALSE(server_->Send(OpenResult(c.version)));
    ExpectNextEvent(VPNStatus::Connecting);
    ExpectNextEvent(VPNStatus::Connected);

    const std::vector<std::vector<std::uint8_t>> sent = {{0x45, 1, 2}, {0x45, 3}, std::vector<std::uint8_t>(60, 0x45)};
    for (const auto& p : sent) device_->Inject(p);
    std::vector<std::vector<std::uint8_t>> relayed;
    while (relayed.size() < sent.size()) {
      auto m = server_->NextWith(simpletunnelext::TunnelCommandPackets);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->message.Identifier, 42);
      EXPECT_EQ(m->Has("protocols"), c.with_protocols);
      EXPECT_EQ(m->Has("Options"), !c.with_protocols);
      if (c.with_protocols) {
        EXPECT_EQ(m->message.Protocols, std::vector<std::uint64_t>(m->message.Packets.size(), 2));
      } else {
        EXPECT_EQ(m->message.Options, 1u);
      }
      for (const auto& p : m->message.Packets) relayed.emplace_back(p.bytes().begin(), p.bytes().end());
    }
    EXPECT_EQ(relayed, sent);

    TunnelMessage inbound = Bare(simpletunnelext::TunnelCommandPackets);
    const std::vector<std::vector<std::uint8_t>> received = {Ipv4Packet(kTunnelAddress, 7), Ipv4Packet(kTunnelAddress, 8)};
    for (const auto& p : received) inbound.Packets.push_back(simpletunnelext::MakePacket(std::vector<std::uint8_t>(p)));
    ASSERT_FALSE(server_->Send(inbound));
    // A ping is answered by nothing; an open command from the server is logged and ignored.
    TunnelMessage ping = Bare(simpletunnelext::TunnelCommandPing);
    ping.Reason = "keepalive";
    ASSERT_FALSE(server_->Send(ping));
    ASSERT_FALSE(server_->Send(Bare(simpletunnelext::TunnelCommandOpen)));
    // A second open result is ignored: still one device.
    ASSERT_FALSE(server_->Send(OpenResult(c.version)));
    ASSERT_TRUE(log_->WaitFor("warning", "ignoring a second open result: the tunnel is already configured"));
    EXPECT_EQ(device_->Written(), received);
    EXPECT_EQ(device_->OpenedNetworks().size(), 1u);
    EXPECT_EQ(log_->Count("debug", "[received a ping (keepalive) from server]"), 1);
    EXPECT_EQ(log_->Count("error", "unknown tunnel command: TunnelCommand[6]"), 1);

    client_->Disconnect(false);
    ExpectCourse(EventsUntilShutdown(), {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown});
    // Nothing but the close message followed: no answer to the ping.
    auto next = server_->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message.Command, simpletunnelext::TunnelCommandClose);
    Finish();
  }
}

// The server may only send what is for the tunnel's address: anything else is dropped,
// counted, and logged once for the tunnel.
TEST_F(TunnelClientTest, DropsServerPacketsNotForTheTunnelAddress) {
  ConnectAndOpen();
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  std::vector<std::uint8_t> ipv6(40, 0);
  ipv6[0] = 0x60;
  std::vector<std::uint8_t> short_header = Ipv4Packet(kTunnelAddress, 0);
  short_header.resize(19);
  const struct {
    std::vector<std::uint8_t> packet;
    bool kept;
  } cases[] = {
      {Ipv4Packet(kTunnelAddress, 1), true},
      {Ipv4Packet({198, 18, 1, 2}, 2), false},  // another address of this host (the uplink)
      {Ipv4Packet({198, 18, 5, 1}, 3), false},  // the server's own tunnel address
      {Ipv4Packet({198, 18, 5, 255}, 4), false},
      {ipv6, false},
      {short_header, false},
      {{}, false},
      {Ipv4Packet(kTunnelAddress, 5), true},
  };
  TunnelMessage inbound = Bare(simpletunnelext::TunnelCommandPackets);
  std::vector<std::vector<std::uint8_t>> kept;
  for (const auto& c : cases) {
    inbound.Packets.push_back(simpletunnelext::MakePacket(std::vector<std::uint8_t>(c.packet)));
    if (c.kept) kept.push_back(c.packet);
  }
  ASSERT_FALSE(server_->Send(inbound));
  // A second batch of foreign packets only: nothing written, counted, not logged again.
  TunnelMessage foreign = Bare(simpletunnelext::TunnelCommandPackets);
  foreign.Packets = {simpletunnelext::MakePacket(Ipv4Packet({198, 18, 1, 2}, 6))};
  ASSERT_FALSE(server_->Send(foreign));
  TunnelMessage last = Bare(simpletunnelext::TunnelCommandPackets);
  last.Packets = {simpletunnelext::MakePacket(Ipv4Packet(kTunnelAddress, 7))};
  kept.push_back(Ipv4Packet(kTunnelAddress, 7));
  ASSERT_FALSE(server_->Send(last));
  // Messages are handled in order: once the ping is seen, the packets before it were.
  TunnelMessage ping = Bare(simpletunnelext::TunnelCommandPing);
  ping.Reason = "after the packets";
  ASSERT_FALSE(server_->Send(ping));
  ASSERT_TRUE(log_->WaitFor("debug", "[received a ping (after the packets) from server]"));
  EXPECT_EQ(device_->Written(), kept);
  EXPECT_EQ(client_->ForeignPacketsDropped(), 7u);
  EXPECT_EQ(log_->Count("warning",
                        "dropping packets from the server that are not addressed to 198.18.5.2 (first: to "
                        "198.18.1.2); logged once per tunnel"),
            1);
  EXPECT_EQ(client_->Status(), core::ConnectionStatusActive);
}

// Another spelling of an address (leading zeros) is the same address: the routes the client
// skips and the halves of a default route are recognised, and what it installs is written
// canonically. A route that is no address at all is refused, and the tunnel ends.
TEST_F(TunnelClientTest, PushedRoutesAreComparedAsAddresses) {
  TunnelMessage open_result = OpenResult();
  open_result.Configuration.IPv4.Routes = {{"198.018.005.2", "255.255.255.255"},
                                           {"198.19.000.0", "255.255.0.00"},
                                           {"127.000.0.01", "255.255.255.255"},
                                           {"00.0.0.000", "0.0.0.0"}};
  ConnectAndOpen(open_result);
  ExpectNextEvent(VPNStatus::Connecting);
  ExpectNextEvent(VPNStatus::Connected);
  EXPECT_EQ(RouteCommands("add"), ExpectedRouteCommands("add"));
  EXPECT_EQ(log_->Count("debug", "[ignoring server-pushed route:  198.018.005.2]"), 1);
  EXPECT_EQ(log_->Count("debug", "[ignoring server-pushed route to the server itself:  127.000.0.01]"), 1);
  client_->Disconnect(false);
  ExpectCourse(EventsUntilShutdown(), {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown});
  EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
  Finish();

  for (const char* bad : {"198.18.0.256", "198.18.0.0001", "198.18.0", "0x7f.0.0.1"}) {
    SCOPED_TRACE(bad);
    runner_->Clear();
    TunnelMessage refused = OpenResult();
    refused.Configuration.IPv4.Routes = {{"198.19.0.0", "255.255.0.0"}, {bad, "255.255.255.255"}};
    ConnectAndOpen(refused);
    auto events = EventsUntilShutdown();
    ExpectCourse(events, {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown});
    if (events.size() == 3) {
      EXPECT_EQ(events[1].Error.Message(), std::string("invalid route destination: ") + bad);
    }
    EXPECT_EQ(RouteCommands("add").size(), 2u);  // the server route and 198.19.0.0/16, both taken out again
    EXPECT_TRUE(routingtable::ProcessTable().Entries().empty());
    Finish();
  }
}

// TLS and the checks made before anything is dialled.

TEST_F(TunnelClientTest, ServerNotSignedByTheProfilesCaFailsConnect) {
  // The server's certificate is not signed by the shared test CA, which is the one Configuration
  // gives the client.
  StartServer(vexlo::testing::NewServerContextWith(vexlo::testing::UntrustedServerCertificate()));
  Error err = Connect();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
  EXPECT_FALSE(server_->Next());  // no open message reached the server
  EXPECT_FALSE(events_->TryRecv());
  // Connect sets Active only after the dial and the open message, so a failed handshake leaves the
  // status as it was.
  EXPECT_EQ(client_->Status(), core::ConnectionStatusIdle);
}

// Enterprise PKI: the profile may carry only the CA that issues server certificates.
TEST_F(TunnelClientTest, EveryCertificateOfTheProfilesCaIsATrustAnchor) {
  namespace t = vexlo::testing;
  const t::CertAndKey& root = t::SharedTestPki().ca;
  const t::CertAndKey issuing = t::IssueIntermediateCa(root, "Vexlo Test Issuing CA");
  const t::CertAndKey server = t::IssueCertificateBy(issuing, "localhost", false, {"localhost"}, {"127.0.0.1"});
  // Signed by the same root as the real issuer. When the profile holds only this one, the shared
  // root must not help, because the profile does not contain it.
  const t::CertAndKey other_issuing = t::IssueIntermediateCa(root, "Vexlo Other Issuing CA");
  struct Case {
    const char* name;
    std::string profile_ca;
    // When this is empty the client has to build the path from the server's certificate and the
    // profile alone.
    std::string chain_sent;  // certificates the server sends after its own
    bool connects;
  };
  const Case cases[] = {
      {"only the issuing CA, server sends its chain", issuing.cert_pem, issuing.cert_pem, true},
      {"only the issuing CA, server sends its own certificate only", issuing.cert_pem, "", true},
      {"only the root, server sends its chain", root.cert_pem, issuing.cert_pem, true},
      {"root and issuing CA", root.cert_pem + issuing.cert_pem, "", true},
      {"a sibling issuing CA only", other_issuing.cert_pem, issuing.cert_pem, false},
      {"an unrelated root", t::GenerateCa("Unrelated Test CA").cert_pem, issuing.cert_pem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(t::NewServerContextWith(server, c.chain_sent));
    client_ = SimpleTunnelExtClient::New();
    client_->Init();
    // Calls the client directly instead of the fixture's Connect, because the CA differs from row
    // to row.
    Error err = client_->Connect(Server(), Credential(), {c.profile_ca, false}, events_);
    if (c.connects) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
      client_->Disconnect(false);
      // The server never sends an open result here; a received open message is proof enough that
      // the handshake succeeded.
      ExpectCourse(EventsUntilShutdown(), {VPNStatus::Connecting, VPNStatus::Disconnecting, VPNStatus::Shutdown});
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
      EXPECT_FALSE(server_->Next());  // no open message reached the server
      EXPECT_FALSE(events_->TryRecv());
    }
    Finish();
  }
}

// Reads the suites from the client's handshake as the server saw them, so the check covers what is
// really offered, including the order.
TEST_F(TunnelClientTest, OffersTheCipherSuitesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> setting;
    std::vector<std::uint16_t> offered;
  };
  const Case cases[] = {
      {"unset", {}, {0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC02B, 0xC02F}},
      {"configured, duplicate offered once",
       {"TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
        "TLS_RSA_WITH_AES_128_GCM_SHA256"},
       {0x009C, 0xC013}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves the setting untouched and sees the defaults. It must stay first, since
    // a value set in the registry remains there for the later rows.
    if (!c.setting.empty()) registry_->Set("vpn.tls.cipher_suites", c.setting);
    StartServer();
    ASSERT_FALSE(Connect());
    ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
    // In the second row four names become two suites: the unavailable one is left out and the
    // repeated one is offered at its first place only.
    EXPECT_EQ(server_->OfferedTls12Suites(), c.offered);
    client_->Disconnect(false);
    ExpectCourse(EventsUntilShutdown(), {VPNStatus::Connecting, VPNStatus::Disconnecting, VPNStatus::Shutdown});
    Finish();
  }
}

// Each row must fail on its own check before a connection is tried, with the status still Idle, so
// the mistake is reported by its cause and not as a network error.
TEST_F(TunnelClientTest, RefusedBeforeDialling) {
  const std::string ca = vexlo::testing::SharedTestPki().ca.cert_pem;
  // Parsed from a real profile, to show what the client receives when the key is there but has no
  // content.
  auto empty_ca_profile = profile::VPNProfile::Parse(R"({"ca": "", "server": "127.0.0.1:1"})");
  ASSERT_TRUE(empty_ca_profile);
  struct Case {
    const char* name;
    std::string ca;
    std::vector<std::string> ciphers;
    std::string error;
  };
  const Case cases[] = {
      {"no CA", "", {}, "CA certificate is missing"},
      // A profile whose "ca" is present but empty yields an empty CERTIFICATE block.
      {"profile with an empty CA", empty_ca_profile->VPNConfiguration().CA, {}, "unable to parse certificate"},
      {"CA without a certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", {},
       "unable to parse certificate"},
      {"lower-case cipher name",
       ca,
       {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "tls_ecdhe_rsa_with_aes_256_gcm_sha384"},
       "invalid cipher: tls_ecdhe_rsa_with_aes_256_gcm_sha384"},
      {"only unavailable ciphers",
       ca,
       {"TLS_RSA_WITH_RC4_128_SHA"},
       "no configured cipher suite is available: [TLS_RSA_WITH_RC4_128_SHA]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every row, so a bad list from one row cannot decide the next.
    registry_->Set("vpn.tls.cipher_suites", c.ciphers);
    // A local client: it is destroyed at the end of the round, and its destructor disposes of it.
    auto client = SimpleTunnelExtClient::New();
    client->Init();
    // Port 1 on loopback has no listener: a dial would fail with a different error.
    Error err = client->Connect({"", "127.0.0.1", 1, "tcp", "simpletunnelext"}, Credential(), {c.ca, false}, events_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(client->Status(), core::ConnectionStatusIdle);
  }
  // One look after the loop is enough, since all rows share the queue.
  EXPECT_FALSE(events_->TryRecv());
}

// Calls Disconnect both before Init, when there is no session yet, and after it. Neither call may
// send an event or change the status.
TEST_F(TunnelClientTest, DisconnectBeforeConnectDoesNothing) {
  auto client = SimpleTunnelExtClient::New();
  client->Disconnect(false);
  client->Init();
  client->Disconnect(true);
  EXPECT_EQ(client->Status(), core::ConnectionStatusIdle);
  EXPECT_FALSE(events_->TryRecv());
  // Details can be read before a tunnel exists and gives an empty record.
  EXPECT_TRUE(client->Details().TunnelInterface.empty());
  EXPECT_EQ(client->Log(), "");
}

// A server that accepts TCP but never answers the TLS handshake: the dial hangs until the
// user's Disconnect ends it. Nothing is started and no event is sent; the time-out is off, so
// only the cancellation can end it.
TEST_F(TunnelClientTest, DisconnectDuringAStalledHandshakeEndsTheDial) {
  core::Settings.ConnectTimeout = 0;
  auto listener = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  client_ = SimpleTunnelExtClient::New();
  // Finished before the second thread starts, because that thread uses client_ through a
  // reference.
  client_->Init();
  core::VPNServer server{"", "127.0.0.1", (*listener)->Port(), "tcp", "simpletunnelext"};
  // Connect blocks in the handshake, so it runs on a thread of its own and leaves this one free to
  // call Disconnect.
  auto connecting = std::async(std::launch::async, [&] {
    return client_->Connect(server, Credential(), Configuration(), events_);
  });
  auto socket = (*listener)->AcceptSocket(net::Clock::now() + kWait);
  ASSERT_TRUE(socket);
  // The ClientHello has arrived: the client now waits for an answer that never comes.
  ASSERT_TRUE(net::detail::WaitSocket(*socket, false, net::Clock::now() + kWait));
  // No tunnel runs yet, so this does nothing but request the stop that ends the dial.
  client_->Disconnect(false);
  ASSERT_EQ(connecting.wait_for(kWait), std::future_status::ready) << "the dial was not cancelled";
  EXPECT_TRUE(connecting.get().Is(net::ErrCanceled));
  EXPECT_EQ(client_->Status(), core::ConnectionStatusIdle);
  EXPECT_FALSE(events_->TryRecv());
  // Held open until now. Closing it earlier would end the handshake with an error and hide whether
  // the cancellation worked.
  net::detail::CloseSocket(*socket);
}

TEST_F(TunnelClientTest, ConnectOnlyWhenIdle) {
  StartServer();
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(server_->NextWith(simpletunnelext::TunnelCommandOpen));
  // Connecting is already queued when Connect returns; no Connected before an open result.
  ExpectNextEvent(VPNStatus::Connecting);
  // The server has received the open message but not answered, so anything in the queue now would
  // have been sent too early.
  EXPECT_FALSE(events_->TryRecv());
  EXPECT_TRUE(client_->Connect(Server(), Credential(), Configuration(), events_).Is(core::ErrInvalidStatus));
  auto never_initialised = SimpleTunnelExtClient::New();
  // Status None is refused just like Active: Connect accepts Idle and nothing else.
  EXPECT_TRUE(never_initialised->Connect(Server(), Credential(), Configuration(), events_).Is(core::ErrInvalidStatus));
  client_->Disconnect(false);
  // Connecting was already taken from the queue above, so the course begins with Disconnecting.
  ExpectCourse(EventsUntilShutdown(), {VPNStatus::Disconnecting, VPNStatus::Shutdown});
}

}  // namespace
}  // namespace vexlo::client
