// Linux integration tests: a real TUN device and real routes, inside a network namespace that
// each test makes for itself. The test re-runs itself under `unshare --net`, so the namespace
// and everything in it disappear with that child process; only 198.18.0.0/15 is used.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <future>
#include <string>
#include <vector>

#include "common/net/routingtable/routing_table.h"
#include "common/tun/counters.h"
#include "common/tun/tunnel.h"

extern char** environ;

namespace vexlo {
namespace {

using namespace std::chrono_literals;
using net::IPv4Address;

// Set only for the child. The macro below looks for it, and without it the child would start
// another child instead of running the test body.
constexpr char kChildVariable[] = "VEXLO_NETNS_CHILD";
constexpr auto kChildDeadline = 60s;
// Limits the wait for a single packet. It is well below kChildDeadline, so the child can report a
// lost packet itself before the parent kills it.
constexpr auto kWait = 10s;

// text must be a valid address, because the parse result is dereferenced unchecked.
IPv4Address Ip(std::string_view text) { return *IPv4Address::Parse(text); }

// Runs this test again in a child process inside a new network namespace and checks that it
// passed. Output is collected until the deadline; after that the child is killed.
void RunSelfInNewNamespace() {
  // A skip returns from this function only; the return in the macro is what ends the test itself.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace and a TUN device";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/unshare";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The full name selects just the calling test, which the check for "1 test" at the end relies
  // on.
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = "/proc/self/exe";
  char exe[4096] = {};
  // The link is resolved here because inside unshare /proc/self/exe would name unshare. readlink
  // adds no terminator; the zeroed buffer and the spared last byte provide it.
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::vector<std::string> args = {"/usr/bin/unshare", "--net", "--", exe, filter};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn is done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = {std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  // Pointers are taken only once env_storage is complete, since growing the vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error share one pipe, so the child's messages arrive in order for the
  // failure text.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copy of the write end, or read would never report the end of the
  // output after the child exits.
  close(fds[1]);
  ASSERT_EQ(spawned, 0);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll only goes round again; the check of the time left decides
    // when to stop.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  // Must come before waitpid, which would otherwise wait for a hanging child without limit.
  // unshare without --fork replaces itself with the test program, so pid is the test itself.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(timed_out) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit code alone is not enough: a child that skipped its test also exits with 0, but it
  // reports no passed test.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The body below runs only in the child, inside the new namespace.
#define RUN_IN_NEW_NETWORK_NAMESPACE()      \
  if (std::getenv(kChildVariable) == nullptr) { \
    RunSelfInNewNamespace();                \
    return;                                 \
  }

std::string RunIp(const os::Arguments& args) {
  auto result = os::NewProcessCommandRunner()->Run("ip", args);
  EXPECT_TRUE(result && result->ExitCode == 0) << (result ? result->Output : result.error().Message());
  return result ? result->Output : std::string();
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
// result is inverted. The words ffff and 0001 add up to 10000, fold to 0001 and give fffe. An odd
// last byte counts as the high half of a word.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (size % 2) sum += std::uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum left 0, which IPv4 allows).
tun::Packet UdpPacket(IPv4Address from, std::uint16_t from_port, IPv4Address to, std::uint16_t to_port,
                      std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the payload, so "world" makes a packet
  // of 33 bytes.
  tun::Packet p(28 + payload.size());
  std::size_t total = p.size();
  // Version 4 and a header of 5 words of 4 bytes, so there are no options and UDP starts at byte
  // 20.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  std::memcpy(&p[12], from.bytes.data(), 4);
  std::memcpy(&p[16], to.bytes.data(), 4);
  // Covers the IPv4 header only and must be computed while the checksum bytes 10 and 11 are still
  // 0.
  std::uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = static_cast<std::uint8_t>(from_port >> 8);
  p[21] = static_cast<std::uint8_t>(from_port);
  p[22] = static_cast<std::uint8_t>(to_port >> 8);
  p[23] = static_cast<std::uint8_t>(to_port);
  // The UDP length includes its own 8-byte header: 13 for "world".
  std::size_t udp_length = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(udp_length >> 8);
  p[25] = static_cast<std::uint8_t>(udp_length);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// The caller closes the descriptor. The port is given in host order, and a failed bind is recorded
// while the descriptor is still returned.
int UdpSocket(IPv4Address address, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  std::memcpy(&local.sin_addr, address.bytes.data(), 4);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  return fd;
}

TEST(NetnsTunnel, CarriesAPacketEachWayAndVanishesOnClose) {
  RUN_IN_NEW_NETWORK_NAMESPACE();
  RunIp({"link", "set", "lo", "up"});
  auto tunnel = tun::Tunnel::New(Ip("198.18.0.1"), Ip("198.18.0.2"), Ip("255.255.255.0"));
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  std::string name = (*tunnel)->Name();
  // SetMTU, WritePackets and Close return an error that is false on success, hence the FALSE
  // checks on calls that must work.
  ASSERT_FALSE((*tunnel)->SetMTU(1400));
  EXPECT_NE(RunIp({"link", "show", "dev", name}).find(" mtu 1400 "), std::string::npos);
  // The /24 is the prefix length of the mask 255.255.255.0.
  EXPECT_NE(RunIp({"addr", "show", "dev", name}).find("inet 198.18.0.2/24"), std::string::npos);
  (*tunnel)->StartBuffering();

  // Host to tunnel: a datagram to an address behind the tunnel comes out of the device.
  std::int64_t bytes_in = tun::FindCounter(tun::kBytesInCounter)->Count();
  int sender = UdpSocket(Ip("198.18.0.2"), 4000);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9999);
  inet_pton(AF_INET, "198.18.0.9", &peer.sin_addr);
  // The device also carries the host's own IPv6 chatter; read until our datagram shows up.
  auto relay = std::async(std::launch::async, [&]() -> std::optional<tun::Packet> {
    for (;;) {
      auto batch = (*tunnel)->ReadPackets();
      if (!batch || batch->empty()) return std::nullopt;
      for (auto& packet : *batch) {
        // 33 bytes are the two headers, 28, and the 5 bytes of "hello"; the version and protocol
        // checks rule out other traffic.
        if (packet.size() == 33 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP) return std::move(packet);
      }
    }
  });
  ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
  // Without this Close a lost datagram would leave the relay in ReadPackets, and get below would
  // never return.
  if (relay.wait_for(kWait) != std::future_status::ready) (void)(*tunnel)->Close();  // wakes the relay
  std::optional<tun::Packet> found = relay.get();
  ASSERT_TRUE(found) << "no datagram came out of the TUN device";
  const tun::Packet* datagram = &*found;
  EXPECT_EQ((*datagram)[0] >> 4, 4);
  // Bytes 16 to 19 of the IPv4 header hold the destination address.
  EXPECT_EQ(std::memcmp(&(*datagram)[16], Ip("198.18.0.9").bytes.data(), 4), 0);
  EXPECT_EQ(std::string(datagram->begin() + 28, datagram->end()), "hello");
  // At least, not exactly, because other packets read from the device may be counted as well.
  EXPECT_GE(tun::FindCounter(tun::kBytesInCounter)->Count() - bytes_in, 33);
  close(sender);

  // Tunnel to host: a datagram written into the device reaches a socket of the host.
  int receiver = UdpSocket(Ip("198.18.0.2"), 5555);
  ASSERT_FALSE((*tunnel)->WritePackets({UdpPacket(Ip("198.18.0.9"), 7777, Ip("198.18.0.2"), 5555, "world")}));
  pollfd pfd{receiver, POLLIN, 0};
  // Waiting with a limit first keeps the recv below from blocking forever if the packet is lost.
  ASSERT_EQ(poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1) << "nothing arrived";
  // Zeroed so that the 5 bytes received are followed by a terminator for the string comparison.
  char buffer[64] = {};
  EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "world");
  close(receiver);

  EXPECT_FALSE((*tunnel)->Close());
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << "the device outlived Close";
}

// Datagrams that queue up on the device before the reader starts all come out, whole and in
// order: the reader takes what is queued without waiting, and waits only once it has drained.
TEST(NetnsTunnel, ABurstQueuedOnTheDeviceComesOutWholeAndInOrder) {
  RUN_IN_NEW_NETWORK_NAMESPACE();
  RunIp({"link", "set", "lo", "up"});
  auto tunnel = tun::Tunnel::New(Ip("198.18.0.1"), Ip("198.18.0.2"), Ip("255.255.255.0"));
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  ASSERT_FALSE((*tunnel)->SetMTU(1400));

  constexpr std::size_t kBurst = 200;  // fewer than the device's queue of 500 holds
  const std::string filler(1000, 'x');
  int sender = UdpSocket(Ip("198.18.0.2"), 4001);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9998);
  inet_pton(AF_INET, "198.18.0.9", &peer.sin_addr);
  for (std::size_t i = 0; i < kBurst; ++i) {
    // 1000 to 1199 all have four digits, so each payload is 1004 bytes and each packet 1032, below
    // the MTU of 1400 and never fragmented. The number shows lost or swapped datagrams.
    std::string payload = std::to_string(1000 + i) + filler;
    ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              static_cast<ssize_t>(payload.size()));
  }
  close(sender);
  (*tunnel)->StartBuffering();

  // The device also carries the host's own IPv6 chatter; only our datagrams are kept.
  auto relay = std::async(std::launch::async, [&]() -> std::vector<std::string> {
    std::vector<std::string> payloads;
    while (payloads.size() < kBurst) {
      auto batch = (*tunnel)->ReadPackets();
      // Ends with what has arrived so far, so a shortfall appears as a wrong count below.
      if (!batch || batch->empty()) break;
      for (auto& packet : *batch) {
        if (packet.size() > 28 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP) {
          payloads.emplace_back(packet.begin() + 28, packet.end());
        }
      }
    }
    return payloads;
  });
  if (relay.wait_for(kWait) != std::future_status::ready) (void)(*tunnel)->Close();  // wakes the relay
  std::vector<std::string> payloads = relay.get();
  // Has to stop the test on a wrong count, since the loop below indexes payloads up to kBurst.
  ASSERT_EQ(payloads.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    EXPECT_EQ(payloads[i], std::to_string(1000 + i) + filler) << "datagram " << i;
  }
  EXPECT_FALSE((*tunnel)->Close());
}

TEST(NetnsRoutingTable, AddsRoutesFindsBestRoutesAndRemovesThemAll) {
  RUN_IN_NEW_NETWORK_NAMESPACE();
  RunIp({"link", "set", "lo", "up"});
  // A veth pair stands in for a real uplink; its far end has to be up too for uplink0 to have a
  // carrier.
  RunIp({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"});
  RunIp({"link", "set", "uplink1", "up"});
  RunIp({"addr", "add", "198.18.1.2/24", "dev", "uplink0"});
  RunIp({"link", "set", "uplink0", "up"});
  RunIp({"route", "add", "default", "via", "198.18.1.1"});

  // The best route toward the outside goes through the namespace's gateway (nothing is sent).
  auto outside = routingtable::GetBestRoute(Ip("198.19.255.1"));
  ASSERT_TRUE(outside) << outside.error().Message();
  EXPECT_EQ(outside->InterfaceName, "uplink0");
  ASSERT_TRUE(outside->Gateway);
  EXPECT_EQ(outside->Gateway->String(), "198.18.1.1");
  EXPECT_EQ(*routingtable::DefaultGateway(), "198.18.1.1");
  EXPECT_EQ(*routingtable::PrimaryInterface(), "uplink0");

  auto tunnel = tun::Tunnel::New(Ip("198.18.0.1"), Ip("198.18.0.2"), Ip("255.255.255.0"));
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  std::string tun_name = (*tunnel)->Name();

  routingtable::RoutingTable table(routingtable::NewIpRouteCommands());
  ASSERT_FALSE(table.Add({"198.19.0.7", "255.255.255.255", "198.18.1.1", "uplink0"}));
  ASSERT_FALSE(table.Add({"0.0.0.0", "0.0.0.0", "198.18.0.1", tun_name}));
  ASSERT_FALSE(table.Add({"198.19.128.0", "255.255.128.0", "198.18.0.1", tun_name}));
  std::string routes = RunIp({"route", "show"});
  for (const std::string& expected : std::vector<std::string>{"198.19.0.7 via 198.18.1.1 dev uplink0", "0.0.0.0/1 via 198.18.0.1 dev " + tun_name,
        "128.0.0.0/1 via 198.18.0.1 dev " + tun_name, "198.19.128.0/17 via 198.18.0.1 dev " + tun_name}) {
    EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
  }
  auto through_tunnel = routingtable::GetBestRoute(Ip("198.19.255.1"));
  ASSERT_TRUE(through_tunnel);
  EXPECT_EQ(through_tunnel->InterfaceName, tun_name);

  // Done while the tunnel is still open: closing the device would take its routes along, and the
  // check below would then prove nothing about RemoveAll.
  ASSERT_FALSE(table.RemoveAll());
  EXPECT_TRUE(table.Entries().empty());
  routes = RunIp({"route", "show"});
  for (const char* gone : {"198.19.0.7", "0.0.0.0/1", "128.0.0.0/1", "198.19.128.0/17"}) {
    EXPECT_EQ(routes.find(gone), std::string::npos) << gone << "\n" << routes;
  }
  EXPECT_FALSE((*tunnel)->Close());
}

}  // namespace
}  // namespace vexlo
