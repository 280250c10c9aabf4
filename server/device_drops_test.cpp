// The device's drop counters: read from a table as the kernel writes it, and from a real TUN
// device in a network namespace the test makes for itself on a thread of its own (only that
// thread moves), with addresses from 198.18.0.0/15.
#include "server/device_drops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tun/network_namespace_test.h"

namespace vexlo::server {
namespace {

constexpr const char* kTable =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0"
    "          0\n"
    "  tun10:  5000      50    0    7    0     0          0         0    90000     900    0  321    0     0       0"
    "          0\n"
    "  tun1: 200 2 0 4 0 0 0 0 300 3 0 5 0 0 0 0\n"
    "  tun2: 200 2 0 4 0 0\n";

TEST(DeviceDrops, ReadFromTheKernelsDeviceTable) {
  struct Case {
    const char* device;
    bool found;
    std::uint64_t tx, rx;
  };
  const Case cases[] = {
      {"tun10", true, 321, 7}, {"tun1", true, 5, 4},   // not the line of tun10
      {"lo", true, 0, 0},      {"tun2", false, 0, 0},  // a line cut short
      {"tun", false, 0, 0},    {"face |bytes", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto drops = ParseDeviceDrops(kTable, c.device);
    ASSERT_EQ(static_cast<bool>(drops), c.found) << c.device;
    if (!drops) continue;
    EXPECT_EQ(drops->tx, c.tx) << c.device;
    EXPECT_EQ(drops->rx, c.rx) << c.device;
  }
  EXPECT_FALSE(ParseDeviceDrops("", "tun0"));
}

bool Ioctl(int fd, unsigned long request, ifreq& r) { return ioctl(fd, request, &r) == 0; }

void SetAddress(sockaddr& field, const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  std::memcpy(&field, &a, sizeof a);
}

// A TUN device that nobody reads: the kernel drops what its queue has no room for, and what is
// written into it that is not IP.
void DropsOfAnUnreadDevice() {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tun, 0) << std::strerror(errno);
  ifreq r{};
  std::strncpy(r.ifr_name, "vxdrop0", IFNAMSIZ - 1);
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_TRUE(Ioctl(tun, TUNSETIFF, r)) << std::strerror(errno);
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(control, 0);
  SetAddress(r.ifr_addr, "198.18.7.1");
  ASSERT_TRUE(Ioctl(control, SIOCSIFADDR, r)) << std::strerror(errno);
  SetAddress(r.ifr_netmask, "255.255.255.0");
  ASSERT_TRUE(Ioctl(control, SIOCSIFNETMASK, r)) << std::strerror(errno);
  ASSERT_TRUE(Ioctl(control, SIOCGIFFLAGS, r));
  r.ifr_flags |= IFF_UP;
  ASSERT_TRUE(Ioctl(control, SIOCSIFFLAGS, r)) << std::strerror(errno);

  auto before = ReadDeviceDrops("vxdrop0");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->tx, 0u);
  EXPECT_EQ(before->rx, 0u);

  // Far more datagrams than the device's queue holds (500 by default).
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.18.7.9", &to.sin_addr);
  const char payload[64] = {};
  int sent = 0;
  for (int i = 0; i < 2000; ++i) {
    if (sendto(control, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
  }
  const std::uint8_t not_ip[20] = {0x10};
  for (int i = 0; i < 3; ++i) EXPECT_LT(write(tun, not_ip, sizeof not_ip), 0);

  auto after = ReadDeviceDrops("vxdrop0");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_GE(after->tx, static_cast<std::uint64_t>(sent - 1000)) << sent << " sent";
  EXPECT_EQ(after->rx, 3u);
  close(control);
  close(tun);
}

TEST(DeviceDrops, CountedByTheKernelOnARealDevice) {
  if (!tun::CanMakeNamespaces()) GTEST_SKIP() << "needs root and /dev/net/tun to make a namespace and a TUN device";
  tun::InNewNetworkNamespace(DropsOfAnUnreadDevice);
}

}  // namespace
}  // namespace vexlo::server
