// Fuzzes the server's open handling end to end. Each input starts a server of its own (an
// in-memory device, a pool of five addresses, a users file of three users at a low iteration
// count that all inputs share) and is a script of up to three clients that connect over TLS
// at the same time, send their messages, read what the server answers and leave; then the
// server stops, so that every task has ended with the input.
//
// The script edits valid open messages rather than raw frames, so that nearly every input gets
// past the decoder into the checks, the login and the address pool (fuzz_frame covers the
// decoder):
//
//   byte 0     how many clients (1 to 3)
//   then       a byte per client, whose bit 0 leaves out its client certificate
//   then       each client's messages in turn: each a valid open request edited by ops (an
//              op byte and its operands), ended by an op of 12 or more; a zero byte after a
//              message ends that client's messages
//
// What must hold whatever the clients send: a tunnel is accepted only for a right name and
// password, with a pool address other than the server's and the pool's netmask; once the
// clients have gone the server holds no session, no tunnel and no address.
//
// The server listens on 127.0.0.1 inside a network namespace of the fuzzer's own when it may
// make one (as root), and on the host's loopback as the unit tests do otherwise.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/net/tls_conn.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/tun/fake_tap_adapter.h"
#include "fuzz/script.h"
#include "server/server.h"
#include "server/users.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

using namespace vexlo;
using vexlo::fuzz::Script;
namespace ste = simpletunnelext;
using std::chrono::seconds;

namespace {

constexpr std::size_t kMaxClients = 3;
constexpr std::size_t kMaxMessages = 4;  // per client

// The users of the server's file; the shared test PKI's client certificate carries the third.
struct User {
  const char* name;
  const char* password;
};
constexpr User kUsers[] = {{"alice", "s3cret"}, {"bob", "b0b"}, {"vexlo-test-client", "c3rt"}};

const char* const kNames[] = {"alice", "bob", "vexlo-test-client", "mallory", "", "alice\n", "al ice", "ALICE",
                              "alice\x00", "\xc3\xa9milie", "-alice", "alice:s3cret"};
const char* const kPasswords[] = {"s3cret", "b0b", "c3rt", "wrong", "", "s3cret\n", "S3CRET", "s3cre"};
const char* const kTexts[] = {"os=linux", "os=windows", "", "os=linux\nos=windows", "os="};

const std::int64_t kNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 1000, INT64_MAX, INT64_MIN};
std::int64_t Number(Script& script) { return script.Number(kNumbers); }

ste::TunnelMessage Open() {
  ste::TunnelMessage m;
  m.Command = ste::TunnelCommandOpen;
  m.Username = "alice";
  m.Password = "s3cret";
  m.TunnelType = ste::TunnelLayerIP;
  m.Version = 1;
  m.Options = 1;
  m.ClientInfo = "os=linux";
  return m;
}

// An IPv4 header from source to 198.18.9.9, then one byte.
std::vector<std::uint8_t> Ipv4Packet(std::uint8_t last) {
  return {0x45, 0, 0, 21, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 7, last, 198, 18, 9, 9, 'x'};
}

// Reads one message's edits, up to the op that ends it.
ste::TunnelMessage NextMessage(Script& script) {
  ste::TunnelMessage m = Open();
  while (!script.Done()) {
    switch (script.Byte() % 16) {
      case 0: m.Username = script.Pick(kNames, 64); break;
      case 1: m.Password = script.Pick(kPasswords, 64); break;
      case 2: m.TunnelType = static_cast<ste::TunnelLayer>(Number(script)); break;
      case 3: m.Version = static_cast<std::uint64_t>(Number(script)); break;
      case 4: m.Options = static_cast<ste::Option>(Number(script)); break;
      case 5: m.ClientInfo = script.Pick(kTexts, 64); break;
      case 6: m.Token = script.Pick(kTexts, 64); break;
      case 7: m.Command = static_cast<ste::TunnelCommand>(Number(script)); break;
      case 8: m.Packets.push_back(ste::MakePacket(Ipv4Packet(script.Byte() % 8))); break;
      case 9: m.Command = ste::TunnelCommandPackets; break;
      case 10: m.Command = ste::TunnelCommandClose; break;
      case 11: m.Identifier = Number(script); break;
      default: return m;
    }
  }
  return m;
}

bool RightLogin(const ste::TunnelMessage& open) {
  for (const User& user : kUsers) {
    if (open.Username == user.name && open.Password == user.password) return true;
  }
  return false;
}

// A private network namespace with its loopback up, when the process may make one.
bool OwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// What every input's server shares: the namespace, the users file, the TLS contexts.
struct Fixture {
  Fixture() {
    log::SetLogLevel("panic");  // every refusal logs; keep the fuzzer's output clean
    if (!OwnNetwork()) std::fprintf(stderr, "fuzz_open_request: no network namespace of its own; on the loopback\n");
    options.listen_host = "127.0.0.1";
    options.listen_port = 0;
    options.users_file = folder.File("users");
    options.pool = *net::ParseCidr("198.18.7.0/29");
    options.routes = {{"0.0.0.0", "0.0.0.0"}};
    options.dns_servers = {"198.18.7.1"};
    options.max_sessions_per_user = 2;
    options.log_lines_per_client = 0;
    options.workers = 2;  // two loops: the sessions are dealt out over both
    for (const User& user : kUsers) {
      if (Error e = server::AddUser(options.users_file, user.name, user.password, 16)) std::abort();
    }
    netmask = options.pool.mask;
    for (std::size_t i = 0; i < 4; ++i) network.bytes[i] = options.pool.address.bytes[i] & netmask.bytes[i];
  }
  // A server of its own for each input, so that no input depends on those before (rate
  // windows, sessions still closing) and every task has ended when the input does.
  std::unique_ptr<server::Server> StartServer() {
    auto started = server::Server::Start(
        options, server::SslCtxPtr(testing::NewServerContext(testing::SharedTestPki()).release()),
        tun::TunnelEnvironment{std::make_shared<tun::FakeTapDevice>("srv-fuzz")->Opener(),
                               std::make_shared<tun::NoInterfaceCommands>()});
    if (!started) {
      std::fprintf(stderr, "fuzz_open_request: %s\n", started.error().Message().c_str());
      std::abort();
    }
    return std::move(*started);
  }
  testing::TempFolder folder{"vexlo-fuzz-open-"};
  server::ServerOptions options;
  testing::SslCtxPtr with_certificate = testing::NewClientContext(testing::SharedTestPki());
  testing::SslCtxPtr without_certificate = testing::NewClientContext(testing::SharedTestPki(), false);
  net::IPv4Address netmask, network;
};

struct Client {
  std::shared_ptr<net::TlsConn> conn;
  bool opened = false;  // an open request was sent
  bool right = false;   // the first one with a right name and password
  bool ip = false;      // for an IP tunnel
};

// Whether address is a host address of the pool other than the server's own (its first).
bool PoolAddress(const Fixture& f, const std::string& text) {
  auto address = net::IPv4Address::Parse(text);
  if (!address) return false;
  bool in_network = true;
  for (std::size_t i = 0; i < 4; ++i) {
    in_network = in_network && (address->bytes[i] & f.netmask.bytes[i]) == f.network.bytes[i];
  }
  const std::uint8_t host = address->bytes[3] & static_cast<std::uint8_t>(~f.netmask.bytes[3]);
  return in_network && host != 0 && host != 1 && host != static_cast<std::uint8_t>(~f.netmask.bytes[3]);
}

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before the fuzzer's loop, on its main thread: a new network namespace is the calling
  // thread's, and the server's tasks inherit it.
  (void)TheFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  const std::unique_ptr<server::Server> server = f.StartServer();
  Script script(data, size);
  std::vector<Client> clients(1 + script.Byte() % kMaxClients);
  // All of them connect (side by side: the handshakes are most of an input's time) and send
  // first, so that they compete for the pool and the user limits.
  std::vector<bool> certificate(clients.size());
  std::vector<std::future<Result<std::shared_ptr<net::TlsConn>>>> dials;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    certificate[i] = (script.Byte() & 1) == 0;
    SSL_CTX* ctx = (certificate[i] ? f.with_certificate : f.without_certificate).get();
    dials.push_back(std::async(std::launch::async, [&server, ctx] {
      return net::TlsConn::Dial("127.0.0.1", server->Port(), ctx, net::Clock::now() + seconds(10));
    }));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& client = clients[i];
    auto conn = dials[i].get();
    if (!conn) {
      if (certificate[i]) __builtin_trap();  // a client with a certificate is always let in
      continue;
    }
    client.conn = *conn;
    for (std::size_t i = 0; i < kMaxMessages && !script.Done(); ++i) {
      ste::TunnelMessage message = NextMessage(script);
      if (message.Command == ste::TunnelCommandOpen && !client.opened) {
        client.opened = true;
        client.right = RightLogin(message);
        client.ip = message.TunnelType == ste::TunnelLayerIP;
      }
      std::vector<std::uint8_t> frame;
      if (ste::EncodeFrame(message, frame)) continue;  // too large for a frame
      if (!client.conn->Write(frame)) break;           // the server has ended the connection
      if (script.Byte() == 0) break;
    }
  }
  for (Client& client : clients) {
    if (!client.conn || !client.opened) continue;
    // The answer to the first open request, unless the server ended the connection first.
    for (;;) {
      auto body = ste::ReadFrame(*client.conn, seconds(10));
      if (!body) break;
      auto decoded = ste::DecodeMessage(std::move(*body));
      if (decoded.error) __builtin_trap();  // the server's own frames always decode
      const ste::TunnelMessage& m = decoded.message;
      if (m.Command != ste::TunnelCommandOpenResult) continue;
      if (m.ResultCode == ste::TunnelOpenResultSuccess) {
        if (!client.right || !client.ip) __builtin_trap();
        if (!PoolAddress(f, m.Configuration.IPv4.Address)) __builtin_trap();
        if (m.Configuration.IPv4.Netmask != f.netmask.String()) __builtin_trap();
      }
      break;
    }
  }
  for (Client& client : clients) {
    if (client.conn) client.conn->Close();
  }
  // The clients have gone: within bounds their sessions end and are reaped (their tasks
  // joined), and their addresses go back to the pool.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  for (;;) {
    const server::CounterSnapshot now = server->Snapshot();
    if (now.clients == 0 && now.sessions == 0 && now.addresses == 0) break;
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server->Stop();
  return 0;
}
