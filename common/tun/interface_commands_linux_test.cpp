// Tests of the Linux interface commands against the kernel: a real TUN device inside a network
// namespace that the test makes for itself on a thread of its own (unshare(CLONE_NEWNET) moves
// only the calling thread), so neither the rest of the process nor the host sees it; the
// namespace and its devices go when that thread's descriptors close. Only 198.18.0.0/15 is
// used. Creating the namespace needs root, which CI has.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "common/os/fake_command_runner.h"
#include "common/tun/network_namespace_test.h"
#include "common/tun/fake_tap_adapter.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tap_adapter.h"
#include "common/tun/tunnel.h"
#include "tests/support/log_capture.h"

namespace vexlo::tun {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using vexlo::testing::LogCapture;

net::IPv4Address Ip(std::string_view text) { return *net::IPv4Address::Parse(text); }


// What the kernel reports for an interface, read back with the classic ioctls.
struct InterfaceState {
  std::string address;
  std::string netmask;
  bool up = false;
  int mtu = 0;
};

std::string Dotted(const sockaddr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  return text;
}

InterfaceState ReadInterface(const std::string& name) {
  InterfaceState state;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFADDR, &request) == 0) state.address = Dotted(request.ifr_addr);
  if (ioctl(fd, SIOCGIFNETMASK, &request) == 0) state.netmask = Dotted(request.ifr_netmask);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) state.up = (request.ifr_flags & IFF_UP) != 0;
  if (ioctl(fd, SIOCGIFMTU, &request) == 0) state.mtu = request.ifr_mtu;
  close(fd);
  return state;
}

class NetlinkInterfaceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMakeNamespaces()) GTEST_SKIP() << "needs root and /dev/net/tun to make a namespace and a TUN device";
  }

  LogCapture log_;
  // Nothing may be spawned: the runner records any attempt.
  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  os::ScopedCommandRunner scoped_runner_{runner_};
  std::shared_ptr<InterfaceCommands> commands_ = NewPlatformInterfaceCommands();
};

TEST_F(NetlinkInterfaceCommandsTest, AppliesAddressStateAndMTUToARealDevice) {
  InNewNetworkNamespace([&] {
    auto adapter = OpenTapAdapter("198.18.7.2/24");
    ASSERT_TRUE(adapter) << adapter.error().Message();
    const std::string name = (*adapter)->Name();
    InterfaceState before = ReadInterface(name);
    EXPECT_EQ(before.address, "");
    EXPECT_FALSE(before.up);

    ASSERT_FALSE(commands_->SetAddress(name, Ip("198.18.7.1"), Ip("198.18.7.2"), Ip("255.255.255.0")));
    InterfaceState after = ReadInterface(name);
    EXPECT_EQ(after.address, "198.18.7.2");
    EXPECT_EQ(after.netmask, "255.255.255.0");
    EXPECT_TRUE(after.up);
    EXPECT_EQ(log_.Count("info", "adding address 198.18.7.2/24 to " + name + " and bringing it up"), 1);

    for (int mtu : {1400, 68, 65535}) {
      SCOPED_TRACE(mtu);
      ASSERT_FALSE(commands_->SetMTU(name, mtu));
      EXPECT_EQ(ReadInterface(name).mtu, mtu);
    }
    EXPECT_EQ(log_.Count("info", "setting MTU 1400 on " + name), 1);
    EXPECT_TRUE(runner_->Commands().empty());
    EXPECT_FALSE((*adapter)->Close());
  });
}

TEST_F(NetlinkInterfaceCommandsTest, ReportsWhatTheKernelRefusesAndChangesNothingElse) {
  InNewNetworkNamespace([&] {
    auto adapter = OpenTapAdapter("198.18.7.2/24");
    ASSERT_TRUE(adapter) << adapter.error().Message();
    const std::string name = (*adapter)->Name();
    ASSERT_FALSE(commands_->SetAddress(name, Ip("198.18.7.1"), Ip("198.18.7.2"), Ip("255.255.255.0")));
    ASSERT_FALSE(commands_->SetMTU(name, 1400));

    struct Case {
      const char* what;
      std::function<Error()> run;
      std::string message;  // the error starts with this; the kernel may add its reason
    };
    const Case cases[] = {
        {"address on a missing interface",
         [&] { return commands_->SetAddress("vexlo-none0", Ip("198.18.7.1"), Ip("198.18.7.2"), Ip("255.255.255.0")); },
         "add address 198.18.7.2/24 to vexlo-none0: No such device"},
        {"MTU on a missing interface", [&] { return commands_->SetMTU("vexlo-none0", 1400); },
         "set MTU 1400 on vexlo-none0: No such device"},
        {"the same address twice",
         [&] { return commands_->SetAddress(name, Ip("198.18.7.1"), Ip("198.18.7.2"), Ip("255.255.255.0")); },
         "add address 198.18.7.2/24 to " + name + ": File exists"},
        {"a netmask with holes",
         [&] { return commands_->SetAddress(name, Ip("198.18.7.1"), Ip("198.18.7.3"), Ip("255.0.255.0")); },
         "add address 198.18.7.3/ff00ff00 to " + name + ": the netmask is not contiguous"},
        {"an MTU below the device's minimum", [&] { return commands_->SetMTU(name, 67); },
         "set MTU 67 on " + name + ": Invalid argument"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Error error = c.run();
      ASSERT_TRUE(error);
      EXPECT_THAT(error.Message(), StartsWith(c.message));
    }
    InterfaceState state = ReadInterface(name);
    EXPECT_EQ(state.address, "198.18.7.2");
    EXPECT_EQ(state.mtu, 1400);
    EXPECT_TRUE(runner_->Commands().empty());
    EXPECT_FALSE((*adapter)->Close());
  });
}

TEST_F(NetlinkInterfaceCommandsTest, TunnelNewLogsTheFailureAndClosesTheAdapter) {
  InNewNetworkNamespace([&] {
    // An adapter whose name the kernel does not know, as when the device vanished.
    auto device = std::make_shared<FakeTapDevice>("vexlo-none0");
    auto tunnel = Tunnel::New(Ip("198.18.7.1"), Ip("198.18.7.2"), Ip("255.255.255.0"),
                              TunnelEnvironment{device->Opener(), nullptr});
    ASSERT_FALSE(tunnel);
    const std::string expected = "add address 198.18.7.2/24 to vexlo-none0: No such device";
    EXPECT_EQ(tunnel.error().Message(), expected);
    EXPECT_EQ(log_.Count("error", "ifconfig error: " + expected), 1);
    EXPECT_TRUE(device->Closed());
  });
}

}  // namespace
}  // namespace vexlo::tun
