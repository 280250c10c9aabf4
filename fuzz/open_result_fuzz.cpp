// Fuzzes the tunnel client's handling of what the server sends after the open: the open result
// (configuration checks, device, MTU, routes, leak guard, DNS, path watcher, relay) and the
// messages that follow it, with a fake TAP device, a fake command runner, a fake route query
// and a path source that stays still, so nothing touches the host.
//
// The input is a script over valid messages rather than raw frames, so that nearly every input
// reaches the configuration instead of failing the decoder (fuzz_frame covers the decoder):
//
//   byte 0       the server's address as the connection reports it (IPv4, IPv6, a name, ...)
//   byte 1       faults: bit 0 a leak guard that refuses, bit 1 one that accepts, bit 2 a DNS
//                configurator that fails, bit 3 one that works, bit 4 the route lookup fails,
//                bit 5 every command with "add" fails, bit 6 the device cannot be opened
//   then ops     each an op byte and its operands, editing the current message (a valid
//                successful open result to begin with) or starting the next one
//
// Each message is handed to ProcessMessage on this thread, as the session's receive task
// would, until the session ends; then the client is closed and disposed as the service does.
// Afterwards: the device is closed, no route is left tracked, and only packets addressed to
// the tunnel's address reached the device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/leakguard/leak_guard.h"
#include "client/core/pathwatch/fake_source.h"
#include "client/core/protocols/simpletunnelext/client.h"
#include "common/dns/dns.h"
#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/net/routingtable/routing_table.h"
#include "common/os/fake_command_runner.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tunnel.h"
#include "fuzz/script.h"

using namespace vexlo;
using vexlo::fuzz::Script;
using simpletunnelext::TunnelMessage;

namespace {

// A text field: one of these spellings, or up to 31 raw bytes of the input.
const char* const kSpellings[] = {
    "198.18.5.2", "198.18.5.1", "255.255.255.0", "255.255.255.255", "0.0.0.0", "198.19.0.0", "255.255.0.0",
    "198.018.5.2", "00.0.0.000", "127.0.0.1", "198.18.0.9", "", "1.2.3", "256.1.1.1", " 198.18.5.2",
    "198.18.5.2\n", "198.18.5.2/24", "-1", "fd00::1", "0x7f.0.0.1", "$(id)", "lab.example", "a..b",
    "255.0.255.0", "198.18.5.255",
};
std::string Text(Script& script) { return script.Pick(kSpellings, 32); }

const std::int64_t kNumbers[] = {0,    1,    2,    3,    4,     5,     6,         7,        8, -1,
                                 68,   576,  1280, 1400, 1500,  9000,  65535,     65536, INT64_MAX, INT64_MIN};
std::int64_t Number(Script& script) { return script.Number(kNumbers); }

TunnelMessage OpenResult() {
  TunnelMessage m;
  m.Identifier = 42;
  m.Command = simpletunnelext::TunnelCommandOpenResult;
  m.ResultCode = simpletunnelext::TunnelOpenResultSuccess;
  m.Version = 1;
  m.Options = 1;
  auto& ipv4 = m.Configuration.IPv4;
  ipv4.Address = "198.18.5.2";
  ipv4.Netmask = "255.255.255.0";
  ipv4.ServerAddress = "198.18.5.1";
  ipv4.Routes = {{"198.19.0.0", "255.255.0.0"}, {"0.0.0.0", "0.0.0.0"}};
  m.Configuration.DNS.Servers = {"198.18.5.1"};
  m.Configuration.MTU = 1400;
  return m;
}

// A packet to destination: an IPv4 header from the server's tunnel address, then one byte.
std::vector<std::uint8_t> Ipv4Packet(const net::IPv4Address& destination) {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 21, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 5, 1, 0, 0, 0, 0, 'x'};
  std::copy(destination.bytes.begin(), destination.bytes.end(), p.begin() + 16);
  return p;
}

// Reads the next message's edits up to the op that ends it; false when the script is done.
bool NextMessage(Script& script, TunnelMessage& m) {
  auto& ipv4 = m.Configuration.IPv4;
  while (!script.Done()) {
    switch (script.Byte() % 16) {
      case 0: m.ResultCode = static_cast<simpletunnelext::TunnelOpenResult>(Number(script)); break;
      case 1: m.Version = static_cast<std::uint64_t>(Number(script)); break;
      case 2: ipv4.Address = Text(script); break;
      case 3: ipv4.Netmask = Text(script); break;
      case 4: ipv4.ServerAddress = Text(script); break;
      case 5: ipv4.Routes.push_back({Text(script), Text(script)}); break;
      case 6: ipv4.Routes.clear(); break;
      case 7: ipv4.ExcludedRoutes.push_back({Text(script), Text(script)}); break;
      case 8: m.Configuration.DNS.Servers.push_back(Text(script)); break;
      case 9: m.Configuration.DNS.SearchDomains.push_back(Text(script)); break;
      case 10: m.Configuration.MTU = Number(script); break;
      case 11: {
        // A packet to the address named by the next text, or raw bytes when it names none.
        const std::string text = Text(script);
        auto destination = net::IPv4Address::Parse(text);
        m.Packets.push_back(simpletunnelext::MakePacket(
            destination ? Ipv4Packet(*destination) : std::vector<std::uint8_t>(text.begin(), text.end())));
        break;
      }
      case 12: m.Command = static_cast<simpletunnelext::TunnelCommand>(Number(script)); break;
      case 13: m.Reason = Text(script); break;
      default: return true;  // the message is complete
    }
  }
  return true;
}

// The server's end of the connection as the client sees it: it takes every write, never has
// anything to read, and reports the addresses the script chose.
class ScriptedConn final : public net::Conn {
 public:
  explicit ScriptedConn(std::string remote) : remote_(std::move(remote)) {}
  Result<std::size_t> Read(std::span<std::uint8_t>, net::Deadline) override { return net::ErrEOF; }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes, net::Deadline) override { return bytes.size(); }
  void Close() override {}
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return "198.18.0.2:50000"; }
  std::string String() const override { return "[ScriptedConn remote=" + remote_ + "]"; }

 private:
  const std::string remote_;
};

class FakeGuard final : public leakguard::Guard {
 public:
  explicit FakeGuard(bool refuse) : refuse_(refuse) {}
  Error Protect(const leakguard::TunnelFacts&) override {
    return refuse_ ? Error::New("leak protection could not be set up: refused") : Error();
  }
  std::string ServerAddress() const override { return std::string(); }

 private:
  const bool refuse_;
};

class FakeDns final : public dns::Configurator {
 public:
  explicit FakeDns(bool fail) : fail_(fail) {}
  Error Apply(const std::string&, const dns::Settings&) override {
    return fail_ ? Error::New("resolver refused the settings") : Error();
  }
  Error Revert() override { return Error(); }

 private:
  const bool fail_;
};

// The best route to the outside goes through 198.18.0.1 on eth-fuzz, or the lookup fails.
class FakeRouteQuery final : public routingtable::RouteQuery {
 public:
  routingtable::RouteLookup Lookup(const net::IPv4Address&) override {
    routingtable::RouteLookup lookup;
    lookup.CallFailed = fail;
    lookup.InterfaceIndex = 7;
    lookup.NextHop = net::IPv4Address{{198, 18, 0, 1}};
    return lookup;
  }
  Result<std::string> InterfaceName(std::int64_t) override { return std::string("eth-fuzz"); }
  bool fail = false;  // set before each input, read only while it runs
};

struct Fixture {
  Fixture() {
    log::SetLogLevel("panic");  // every refusal logs; keep the fuzzer's output clean
    routingtable::SetRouteQueryForTesting(query);
    pathwatch::SetSourceFactoryForTesting(host_network.Factory());
    os::SetCommandRunnerForTesting(runner);
  }
  std::shared_ptr<FakeRouteQuery> query = std::make_shared<FakeRouteQuery>();
  std::shared_ptr<os::FakeCommandRunner> runner = std::make_shared<os::FakeCommandRunner>();
  pathwatch::FakePathSource host_network;
};

const char* const kRemotes[] = {"198.18.0.9:443", "[fd00::9]:443", "vpn.example:443", "198.18.5.2:443",
                                "198.18.5.1:443", "198.18.0.9",    "",                "[fd00::9"};

// What the message after each one is, before its edits: packets most often.
const simpletunnelext::TunnelCommand kNextCommands[] = {
    simpletunnelext::TunnelCommandPackets, simpletunnelext::TunnelCommandPackets, simpletunnelext::TunnelCommandPing,
    simpletunnelext::TunnelCommandOpenResult, simpletunnelext::TunnelCommandClose, simpletunnelext::TunnelCommandOpen};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  Script script(data, size);
  const char* remote = kRemotes[script.Byte() % (sizeof(kRemotes) / sizeof(kRemotes[0]))];
  const std::uint8_t faults = script.Byte();

  auto device = std::make_shared<tun::FakeTapDevice>("tun-fuzz");
  if (faults & 0x40) device->FailOpen(Error::New("no tap"));
  tun::SetTunnelEnvironmentForTesting({device->Opener(), tun::NewToolInterfaceCommands()});
  fixture.runner = std::make_shared<os::FakeCommandRunner>();
  if (faults & 0x20) fixture.runner->ExitWith(os::FakeCommandRunner::ArgsContain("add"), 2, "RTNETLINK answers: fail");
  os::SetCommandRunnerForTesting(fixture.runner);
  fixture.query->fail = (faults & 0x10) != 0;
  leakguard::SetGuard(faults & 0x03 ? std::make_shared<FakeGuard>((faults & 0x01) != 0) : nullptr);
  dns::SetConfigurator(faults & 0x0c ? std::make_shared<FakeDns>((faults & 0x04) != 0) : nullptr);

  auto client = client::SimpleTunnelExtClient::New();
  client->Init();
  auto session = client->SessionForTesting();
  client->SetConnection(std::make_shared<ScriptedConn>(remote));
  client->SetProcessor(client);

  std::string tunnel_address;  // of the open result that configured the tunnel
  TunnelMessage message = OpenResult();
  while (session->Active() && NextMessage(script, message)) {
    const bool configures = message.Command == simpletunnelext::TunnelCommandOpenResult &&
                            message.ResultCode == simpletunnelext::TunnelOpenResultSuccess &&
                            tunnel_address.empty();
    if (configures) tunnel_address = message.Configuration.IPv4.Address;
    // As the receive task: an error ends the session with it.
    if (Error e = client->ProcessMessage(message)) client->Close(e);
    if (script.Done()) break;
    message = OpenResult();
    message.Command = kNextCommands[script.Byte() % (sizeof(kNextCommands) / sizeof(kNextCommands[0]))];
  }
  client->Close(Error());
  client->Dispose();
  client.reset();
  session.reset();

  // Whatever the server sent, the tunnel leaves nothing behind.
  const bool opened = !(faults & 0x40) && !device->OpenedNetworks().empty();
  if (opened && !device->Closed()) __builtin_trap();
  if (device->CallsAfterClose() > 1) __builtin_trap();
  if (!routingtable::ProcessTable().Entries().empty()) __builtin_trap();
  // Only packets for the tunnel's own address reached the device.
  auto local = net::IPv4Address::Parse(tunnel_address);
  for (const auto& packet : device->Written()) {
    if (!local || packet.size() < 20 || !std::equal(local->bytes.begin(), local->bytes.end(), packet.begin() + 16)) {
      __builtin_trap();
    }
  }
  leakguard::SetGuard(nullptr);
  dns::SetConfigurator(nullptr);
  return 0;
}
