// How the device's address, MTU and clean-up reach the host: netsh on Windows, netlink on Linux.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "common/os/command_runner.h"

namespace vexlo::tun {

// Argument lists, pure functions.
//   interface ip set address <name> static <local> <netmask> <gateway>
os::Arguments NetshSetAddressArguments(const std::string& name, const net::IPv4Address& gateway, const net::IPv4Address& local,
                                   const net::IPv4Address& netmask);
//   interface ipv4 delete route 0.0.0.0/0 interface=<name>
os::Arguments NetshDeleteDefaultRouteArguments(const std::string& name);
//   addr add <local>/<prefix> dev <name>; link set dev <name> up
std::vector<os::Arguments> IpSetAddressArguments(const std::string& name, const net::IPv4Address& local,
                                             const net::IPv4Address& netmask);
//   link set dev <name> mtu <mtu>
os::Arguments IpSetMTUArguments(const std::string& name, std::int64_t mtu);

// The host-side steps of a device's life. Thread-safe.
class InterfaceCommands {
 public:
  virtual ~InterfaceCommands() = default;
  // Gives the interface its address and netmask (and, where the host records one, gateway).
  virtual Error SetAddress(const std::string& name, const net::IPv4Address& gateway, const net::IPv4Address& local,
                           const net::IPv4Address& netmask) = 0;
  // Applies the MTU to the interface, or only notes it where the host is left unchanged.
  virtual Error SetMTU(const std::string& name, std::int64_t mtu) = 0;
  // Runs after the adapter is closed; the outcome is not reported.
  virtual void CleanUpAfterClose(const std::string& name) = 0;
};
// Each step as the host's tool (netsh, ip) run through os::RunCommand.
std::shared_ptr<InterfaceCommands> NewNetshInterfaceCommands();
std::shared_ptr<InterfaceCommands> NewIpInterfaceCommands();
// netsh on Windows, ip on Linux: the same steps as NewPlatformInterfaceCommands, each one a
// command that an os::FakeCommandRunner records, for tests that follow the order of host changes.
std::shared_ptr<InterfaceCommands> NewToolInterfaceCommands();
// netsh on Windows (through os::RunCommand); on Linux the routing netlink, in-process, each request
// acknowledged by the kernel within a deadline.
std::shared_ptr<InterfaceCommands> NewPlatformInterfaceCommands();

}  // namespace vexlo::tun
