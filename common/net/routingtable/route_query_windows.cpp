// Windows: the best route from the IP Helper, the interface name from the adapter list;
// routes with netsh.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "common/net/routingtable/routing_table.h"
#include "common/os/network_interfaces.h"

namespace vexlo::routingtable {
namespace {

class IpHelperRouteQuery final : public RouteQuery {
 public:
  RouteLookup Lookup(const net::IPv4Address& destination) override {
    RouteLookup lookup;
    DWORD address = 0;  // the four address bytes in network order, as the call expects
    std::memcpy(&address, destination.bytes.data(), 4);
    MIB_IPFORWARDROW row;
    std::memset(&row, 0, sizeof row);
    // The return value alone tells success: the call leaves the thread's last-error code as
    // its inner steps set it, also on success, so that code says nothing about the outcome.
    DWORD code = ::GetBestRoute(address, 0, &row);
    lookup.ReturnCode = code;
    if (code != NO_ERROR) return lookup;
    lookup.InterfaceIndex = row.dwForwardIfIndex;
    net::IPv4Address next_hop;
    std::memcpy(next_hop.bytes.data(), &row.dwForwardNextHop, 4);
    lookup.NextHop = next_hop;
    return lookup;
  }

  Result<std::string> InterfaceName(std::int64_t index) override {
    auto interfaces = os::NetworkInterfaces();
    if (!interfaces) return interfaces.error();
    for (const os::NetworkInterface& entry : *interfaces) {
      if (entry.Index == index) return entry.Name;
    }
    return Error::New("no such network interface");
  }
};

}  // namespace

std::shared_ptr<RouteQuery> NewPlatformRouteQuery() { return std::make_shared<IpHelperRouteQuery>(); }
std::shared_ptr<RouteCommands> NewPlatformRouteCommands() { return NewNetshRouteCommands(); }

}  // namespace vexlo::routingtable
