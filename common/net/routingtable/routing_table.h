// The host routes a tunnel needs: installed with the route tool, tracked, removed together.
//
// One process-wide RoutingTable exists (ProcessTable()); the free functions Add and RemoveAll
// act on it. The tunnel client adds routes while it applies a configuration; its close handler
// and the connection service's task call RemoveAll, possibly at the same time. Every
// operation of a table is serialised by the table's mutex, commands included, so a RemoveAll
// never misses a route whose Add is still running.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "common/os/command_runner.h"

namespace vexlo::routingtable {

// One route; all fields are dotted-decimal texts except Interface, the host interface's name.
struct RouteEntry {
  std::string Destination;
  std::string Netmask;
  std::string Gateway;  // empty for a route without a gateway
  std::string Interface;
  // The host route to the tunnel's server, which carries the tunnel's own connection: the
  // ip tool adds it with a 10 ms floor for that connection's retransmission time-out and with
  // quick acknowledgements, so a lost segment holds the tunnel back briefly (netsh has no
  // such attributes).
  bool ToServer = false;

  // Destination (not masked) "/" prefix length of Netmask, or the mask as eight hex digits
  // when it is not contiguous: 10.1.0.0 with 255.255.0.0 gives "10.1.0.0/16". "<nil>" when
  // Destination or Netmask is not an IPv4 address.
  std::string CIDR() const;
  // "[RouteEntry Destination=%v Netmask=%v Gateway=%v Interface=%v]"
  std::string String() const;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// The argument lists of the route tools; action is "add" or "delete". Pure functions.
//   netsh: interface ipv4 <action> route <CIDR> <Interface> [<Gateway>] store=active
//   ip:    route <add|del> <CIDR> [via <Gateway>] dev <Interface>
//          (add, ToServer: ... rto_min 10ms quickack 1)
os::Arguments NetshRouteArguments(std::string_view action, const RouteEntry& entry);
os::Arguments IpRouteArguments(std::string_view action, const RouteEntry& entry);

// How a table puts routes on the host and takes them off. Implementations run the route tool
// through os::RunCommand (so a FakeCommandRunner sees them) and log "adding route: ..." /
// "removing route: ..." with the command line. Thread-safe.
class RouteCommands {
 public:
  virtual ~RouteCommands() = default;
  virtual Error AddRoute(const RouteEntry& entry) = 0;
  virtual Error DeleteRoute(const RouteEntry& entry) = 0;
};
std::shared_ptr<RouteCommands> NewNetshRouteCommands();
std::shared_ptr<RouteCommands> NewIpRouteCommands();
// netsh on Windows, ip on Linux.
std::shared_ptr<RouteCommands> NewPlatformRouteCommands();

// The routes added and not yet removed, each tracked by all four fields, so that routes to
// one destination (a pushed /32 to the server's own address beside the host route to it, or
// two masks) are each removed with the arguments they were added with. Thread-safe.
class RoutingTable {
 public:
  explicit RoutingTable(std::shared_ptr<RouteCommands> commands = NewPlatformRouteCommands());

  // Installs the route and tracks it. The default route 0.0.0.0/0.0.0.0 is installed as the
  // two half-space routes 0.0.0.0/1 and 128.0.0.0/1 instead (the second is not tried when the
  // first fails). Fails without running anything when an address field is not IPv4.
  Error Add(const RouteEntry& entry);
  // Deletes the route from the host and forgets it; on failure it stays tracked.
  Error Remove(const RouteEntry& entry);
  // Forgets a tracked route without touching the host: for one the host has already dropped
  // (the routes of an interface that went down), which no delete could remove any more.
  void Forget(const RouteEntry& entry);
  // Removes every tracked route, the most recently added first; failures are logged, the last
  // one is returned and those routes stay tracked for a later attempt. Does nothing (and logs
  // nothing) when empty.
  Error RemoveAll();
  // "[RoutingTable entries=" + "Destination/Netmask" of each entry joined by "," + "]".
  std::string String() const;

  // The tracked routes in the order they were added.
  std::vector<RouteEntry> Entries() const;
  void SetCommandsForTesting(std::shared_ptr<RouteCommands> commands);

 private:
  Error AddLocked(const RouteEntry& entry);
  Error RemoveLocked(const RouteEntry& entry);
  std::string StringLocked() const;

  mutable std::mutex mutex_;  // guards everything below and serialises the commands
  std::shared_ptr<RouteCommands> commands_;
  std::vector<RouteEntry> entries_;  // in the order added; never two equal entries
};

// The process-wide table, created empty on first use and kept for the life of the process.
RoutingTable& ProcessTable();
// Add and RemoveAll on the process-wide table.
Error Add(const RouteEntry& entry);
Error RemoveAll();

// The host's best route to an address.
struct BestRoute {
  std::int64_t InterfaceIndex = -1;
  std::string InterfaceName;
  std::optional<net::IPv4Address> Gateway;  // absent for a route without a next hop (on-link)
};

// Asks the host for its best route to destination. Fails with "GetBestRoute failed" (logging
// "GetBestRoute returned: <code>" when the host answered with an error code) or with the
// interface lookup's error. Thread-safe; nothing is cached.
Result<BestRoute> GetBestRoute(const net::IPv4Address& destination);
// The gateway of the best route to 8.8.8.8, dotted-decimal; empty when that route has no
// gateway (the outside is on-link). Logs "unable to determine default gateway" on failure.
Result<std::string> DefaultGateway();
// The interface name of the best route to 8.8.8.8. Logs "unable to determine primary
// interface" on failure.
Result<std::string> PrimaryInterface();

// The platform seam below GetBestRoute: IP Helper on Windows, netlink on Linux.
struct RouteLookup {
  bool CallFailed = false;      // the query could not be made at all
  std::uint32_t ReturnCode = 0; // the host's error code; 0 is success
  std::int64_t InterfaceIndex = 0;
  std::optional<net::IPv4Address> NextHop;
};
class RouteQuery {
 public:
  virtual ~RouteQuery() = default;
  // Thread-safe; bounded in time; sends nothing on the network.
  virtual RouteLookup Lookup(const net::IPv4Address& destination) = 0;
  // The name of the host interface with this index, or "no such network interface".
  virtual Result<std::string> InterfaceName(std::int64_t index) = 0;
};
std::shared_ptr<RouteQuery> NewPlatformRouteQuery();
// Replaces the process-wide query; returns the previous one. Null restores the platform's.
std::shared_ptr<RouteQuery> SetRouteQueryForTesting(std::shared_ptr<RouteQuery> query);

}  // namespace vexlo::routingtable
