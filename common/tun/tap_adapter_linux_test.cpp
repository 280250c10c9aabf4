// The Linux TUN device with one queue per reader, against the kernel, inside a namespace of
// the test's own (198.18.0.0/15 only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "common/os/fake_command_runner.h"
#include "common/tun/interface_commands.h"
#include "common/tun/network_namespace_test.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {
namespace {

using namespace std::chrono_literals;

net::IPv4Address Ip(std::string_view text) { return *net::IPv4Address::Parse(text); }

// One UDP datagram to destination from each of count source ports: count flows.
void SendFlows(const char* destination, int count) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, destination, &to.sin_addr);
  for (int i = 0; i < count; ++i) {
    // A new socket per flow: each gets a source port of its own.
    int flow = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(flow, 0);
    const char payload[] = "flow";
    EXPECT_EQ(sendto(flow, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof payload));
    close(flow);
  }
  close(fd);
}

class TunQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMakeNamespaces()) GTEST_SKIP() << "needs root and /dev/net/tun to make a namespace and a TUN device";
  }
  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  os::ScopedCommandRunner scoped_runner_{runner_};
};

TEST_F(TunQueuesTest, EveryQueueIsOneDeviceAndTheKernelSpreadsFlowsOverThem) {
  InNewNetworkNamespace([&] {
    constexpr std::size_t kQueues = 4;
    auto queues = OpenTapAdapterQueues("198.18.9.2/24", kQueues);
    ASSERT_TRUE(queues) << queues.error().Message();
    ASSERT_EQ(queues->size(), kQueues);
    const std::string name = (*queues)[0]->Name();
    std::set<int> handles;
    for (const auto& queue : *queues) {
      EXPECT_EQ(queue->Name(), name);
      EXPECT_TRUE(queue->HasBoundedRead());
      handles.insert(queue->ReadinessHandle());
    }
    EXPECT_EQ(handles.size(), kQueues);
    EXPECT_FALSE(handles.contains(-1));
    ASSERT_FALSE(NewPlatformInterfaceCommands()->SetAddress(name, Ip("198.18.9.1"), Ip("198.18.9.2"),
                                                            Ip("255.255.255.0")));

    constexpr int kFlows = 64;
    SendFlows("198.18.9.77", kFlows);
    // Every datagram comes out of exactly one queue; with 64 flows, out of more than one.
    std::vector<int> per_queue(kQueues, 0);
    int total = 0;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (total < kFlows && std::chrono::steady_clock::now() < give_up) {
      std::vector<pollfd> fds;
      for (const auto& queue : *queues) fds.push_back({queue->ReadinessHandle(), POLLIN, 0});
      ASSERT_GE(poll(fds.data(), fds.size(), 100), 0);
      for (std::size_t q = 0; q < kQueues; ++q) {
        if (!(fds[q].revents & POLLIN)) continue;
        std::vector<std::vector<std::uint8_t>> packets;
        ASSERT_FALSE((*queues)[q]->ReadManyFor(packets, 2048, 0ms));
        for (const auto& packet : packets) {
          // IPv4 UDP to the address sent to; anything else the kernel sends (none expected) is left out.
          if (packet.size() < 20 || packet[0] >> 4 != 4 || packet[9] != IPPROTO_UDP) continue;
          EXPECT_EQ((std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 20)),
                    (std::vector<std::uint8_t>{198, 18, 9, 77}));
          ++per_queue[q];
          ++total;
        }
      }
    }
    EXPECT_EQ(total, kFlows);
    int used = 0;
    for (int count : per_queue) used += count > 0 ? 1 : 0;
    EXPECT_GT(used, 1);

    // A read with nothing queued returns at once, empty.
    std::vector<std::vector<std::uint8_t>> none;
    EXPECT_FALSE((*queues)[0]->ReadManyFor(none, 2048, 0ms));
    EXPECT_TRUE(none.empty());

    // The device lives while any queue is open, and goes with the last.
    queues->resize(1);
    EXPECT_NE(if_nametoindex(name.c_str()), 0u);
    queues->clear();
    EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
  });
}

TEST_F(TunQueuesTest, RefusesWhatCannotBeADevice) {
  InNewNetworkNamespace([&] {
    EXPECT_FALSE(OpenTapAdapterQueues("198.18.9.2/24", 0));
    EXPECT_FALSE(OpenTapAdapterQueues("not a network", 2));
  });
}

}  // namespace
}  // namespace vexlo::tun
