// Windows: the best route from the IP Helper, the interface name from the adapter list;
// routes with netsh.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "common/net/routingtable/routing_table.h"
#include "common/tun/windows_text.h"

namespace vexlo::routingtable {
namespace {

class IpHelperRouteQuery final : public RouteQuery {
 public:
  RouteLookup Lookup(const tun::IPv4Address& destination) override {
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
    tun::IPv4Address next_hop;
    std::memcpy(next_hop.bytes.data(), &row.dwForwardNextHop, 4);
    lookup.NextHop = next_hop;
    return lookup;
  }

  Result<std::string> InterfaceName(std::int64_t index) override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return tun::SystemError("GetAdaptersAddresses", result);
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
      if (static_cast<std::int64_t>(adapter->IfIndex) == index) return tun::WideToUtf8(adapter->FriendlyName);
    }
    return Error::New("no such network interface");
  }
};

}  // namespace

std::shared_ptr<RouteQuery> NewPlatformRouteQuery() { return std::make_shared<IpHelperRouteQuery>(); }
std::shared_ptr<RouteCommands> NewPlatformRouteCommands() { return NewNetshRouteCommands(); }

}  // namespace vexlo::routingtable
