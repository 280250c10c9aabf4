// Linux: the TUN device's address, state and MTU through the routing netlink, in-process.
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/os/system_error.h"
#include "common/tun/interface_commands.h"
#include "common/tun/netlink_linux.h"

namespace vexlo::tun {
namespace {

// The index of the named interface, or the error of what was to be done to it.
Result<int> InterfaceIndex(const std::string& name, const std::string& what) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return os::SystemError(what, errno);
  return static_cast<int>(index);
}

// The link message that names the interface; by itself it changes nothing.
ifinfomsg Link(int index) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  return link;
}

class NetlinkInterfaceCommands final : public InterfaceCommands {
 public:
  // The same as `ip addr add <local>/<prefix> dev <name>` then `ip link set dev <name> up`.
  Error SetAddress(const std::string& name, const net::IPv4Address&, const net::IPv4Address& local,
                   const net::IPv4Address& netmask) override {
    const std::string cidr = net::CidrText(local, netmask);
    const std::string add = "add address " + cidr + " to " + name;
    std::optional<int> prefix = net::PrefixLength(netmask);
    if (!prefix) return Error::New(add + ": the netmask is not contiguous");
    auto index = InterfaceIndex(name, add);
    if (!index) return index.error();
    auto netlink = RouteNetlink::Open();
    if (!netlink) return netlink.error();

    log::Info("adding address " + cidr + " to " + name + " and bringing it up");
    ifaddrmsg address{};
    address.ifa_family = AF_INET;
    address.ifa_prefixlen = static_cast<unsigned char>(*prefix);
    address.ifa_scope = RT_SCOPE_UNIVERSE;
    address.ifa_index = static_cast<unsigned>(*index);
    const NetlinkAttribute attributes[] = {{IFA_LOCAL, local.bytes}, {IFA_ADDRESS, local.bytes}};
    if (Error error =
            (*netlink)->Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, NetlinkBytes(address), attributes, add)) {
      return error;
    }
    ifinfomsg up = Link(*index);
    up.ifi_flags = IFF_UP;
    up.ifi_change = IFF_UP;
    return (*netlink)->Request(RTM_NEWLINK, 0, NetlinkBytes(up), {}, "bring up " + name);
  }

  // The same as `ip link set dev <name> mtu <mtu>`.
  Error SetMTU(const std::string& name, std::int64_t mtu) override {
    const std::string what = "set MTU " + std::to_string(mtu) + " on " + name;
    auto index = InterfaceIndex(name, what);
    if (!index) return index.error();
    auto netlink = RouteNetlink::Open();
    if (!netlink) return netlink.error();
    log::Info("setting MTU " + std::to_string(mtu) + " on " + name);
    const auto value = static_cast<std::uint32_t>(mtu);
    const NetlinkAttribute attributes[] = {{IFLA_MTU, NetlinkBytes(value)}};
    return (*netlink)->Request(RTM_NEWLINK, 0, NetlinkBytes(Link(*index)), attributes, what);
  }

  // The kernel deletes a TUN device, and every route through it, when its descriptor closes.
  void CleanUpAfterClose(const std::string&) override {}
};

}  // namespace

std::shared_ptr<InterfaceCommands> NewPlatformInterfaceCommands() {
  return std::make_shared<NetlinkInterfaceCommands>();
}
std::shared_ptr<InterfaceCommands> NewToolInterfaceCommands() { return NewIpInterfaceCommands(); }

}  // namespace vexlo::tun
