// The tunnel client's configuration from the server's open result: the device, its address
// and MTU, the leak guard, the routes and the DNS settings.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "client/core/leakguard/leak_guard.h"
#include "client/core/protocols/simpletunnelext/client.h"
#include "client/core/protocols/simpletunnelext/reported_device.h"
#include "common/dns/dns.h"
#include "common/errors/vpn_error.h"
#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/net/routingtable/routing_table.h"
#include "common/protocols/simpletunnelext/open_result.h"
#include "common/text/value_text.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

using simpletunnelext::TunnelMessage;

constexpr std::size_t kMaxListedRoutes = 10;
constexpr std::string_view kHostNetmask = "255.255.255.255";

// The list itself when it is short, otherwise only its length.
std::string RoutesText(const std::vector<net::Route>& routes) {
  return routes.size() <= kMaxListedRoutes ? text::V(routes) : std::to_string(routes.size());
}

// The host part of "ip:port" ("[ip]:port" for IPv6).
std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    std::size_t end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  return address.substr(0, address.find(':'));
}

// The port of "ip:port" ("[ip]:port"); 0 when there is none.
std::uint16_t PortOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(']', colon) != std::string::npos) return 0;
  unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// A pushed 0.0.0.0/0 in any spelling ("00.0.0.000"), compared as parsed addresses.
bool PushesDefaultRoute(const std::vector<net::Route>& routes) {
  const net::IPv4Address any{{0, 0, 0, 0}};
  return std::any_of(routes.begin(), routes.end(), [&](const net::Route& r) {
    auto address = net::IPv4Address::Parse(r.Address);
    auto netmask = net::IPv4Address::Parse(r.Netmask);
    return address && netmask && *address == any && *netmask == any;
  });
}

// Hands the new tunnel to the installed leak guard, if any, before any route points into it.
Error Protect(const std::string& device, const std::string& address, const std::string& server, bool default_route) {
  auto guard = leakguard::CurrentGuard();
  if (!guard) return Error();
  return guard->Protect(leakguard::TunnelFacts{device, address, HostOf(server), PortOf(server), default_route});
}

Result<net::IPv4Address> ParseConfigured(std::string_view what, const std::string& text) {
  auto address = net::IPv4Address::Parse(text);
  if (!address) return Error::New("invalid tunnel " + std::string(what) + ": \"" + text + "\"");
  return *address;
}

}  // namespace

Error SimpleTunnelExtClient::HandleOpenResult(const TunnelMessage& message) {
  auto session = Session();
  if (!session) return Error();
  if (message.ResultCode != simpletunnelext::TunnelOpenResultSuccess) {
    // A refused login keeps the predefined error; any other refusal says what the server
    // refused and why, so that nobody looks for a wrong password.
    const auto code = static_cast<std::int64_t>(message.ResultCode);
    Error refusal = core::ErrAuthFail;
    if (message.ResultCode == simpletunnelext::TunnelOpenResultAuthenticationFailed) {
      log::Warn("authentication failed, code: ", code);
    } else {
      refusal = errors::NewVPNError(core::kErrTypeOpenRefused, simpletunnelext::RefusalText(message.ResultCode));
      log::Warn("tunnel refused, code: ", code);
    }
    {
      // A close that already began sends its own events; none may follow its Shutdown.
      std::lock_guard lock(mutex_);
      if (session->Active()) SendEvent(event::VPNStatus::Error, refusal);
    }
    session->Close(refusal);
    return Error();
  }

  const auto& ipv4 = message.Configuration.IPv4;
  log::Info("server protocol version: ", message.Version);
  log::Info("server options: ", message.Options);
  log::Info("tunnel opened");
  log::Info("  ip address: " + ipv4.Address);
  log::Info("  netmask: " + ipv4.Netmask);
  log::Info("  server ip address: " + ipv4.ServerAddress);
  log::Info("  routes: " + RoutesText(ipv4.Routes));
  log::Info("  excluded routes: " + RoutesText(ipv4.ExcludedRoutes));
  log::Info("  DNS servers: " + text::V(message.Configuration.DNS.Servers));

  std::lock_guard lock(mutex_);
  // A close that ran before the lock was taken has nothing to undo; create nothing after it.
  if (!session->Active()) return Error();
  if (configured_) {
    log::Warn("ignoring a second open result: the tunnel is already configured");
    return Error();
  }
  configured_ = true;
  return ConfigureLocked(message, *session);
}

Error SimpleTunnelExtClient::ConfigureLocked(const TunnelMessage& message,
                                             simpletunnelext::SimpleTunnelExtProtocol& session) {
  const auto& configuration = message.Configuration;
  // The addresses become arguments of the host's network tools: only dotted IPv4 is accepted.
  auto local = ParseConfigured("address", configuration.IPv4.Address);
  if (!local) return local.error();
  auto gateway = ParseConfigured("server address", configuration.IPv4.ServerAddress);
  if (!gateway) return gateway.error();
  auto netmask = ParseConfigured("netmask", configuration.IPv4.Netmask);
  if (!netmask) return netmask.error();

  // The physical way out is looked up before the adapter exists: the adapter's address brings
  // a default route through the tunnel, and the server route must never follow it. A failed
  // lookup is returned once the adapter is open, so that a missing driver is named first.
  Result<PhysicalRoute> physical = PhysicalRoute{};
  if (!no_route_.load()) {
    physical = [&]() -> Result<PhysicalRoute> {
      auto interface = routingtable::PrimaryInterface();
      if (!interface) return interface.error();
      auto default_gateway = routingtable::DefaultGateway();
      if (!default_gateway) return default_gateway.error();
      return PhysicalRoute{std::move(*interface), std::move(*default_gateway)};
    }();
  }

  local_address_ = *local;
  auto device = tun::Tunnel::New(*gateway, *local, *netmask);
  if (!device) return device.error();
  tun_ = std::shared_ptr<tun::Tunnel>(std::move(*device));  // the close handling closes it from now on
  ReportDevice(tun_->Name(), net::CidrText(*local, *netmask));
  if (Error e = tun_->SetMTU(configuration.MTU)) return e;
  const bool default_route = !no_route_.load() && PushesDefaultRoute(configuration.IPv4.Routes);
  auto conn = Connection();
  if (Error e = Protect(tun_->Name(), local->String(), conn ? conn->RemoteAddress() : std::string(), default_route)) {
    return e;
  }

  if (no_route_.load()) {
    log::Info("not modifying routing table");
  } else if (!physical) {
    return physical.error();
  } else if (Error e = AddRoutesLocked(message, *physical, *local, gateway->String())) {
    return e;
  }
  dns::Settings dns_settings = dns::Checked(configuration.DNS.Servers, configuration.DNS.SearchDomains);
  dns_settings.DefaultRoute = default_route;
  ApplyDnsLocked(dns_settings);
  // With the routes in place and before Connected, the service holds back what would leave
  // outside the tunnel; if it cannot, the tunnel does not come up.
  if (service_ != nullptr) {
    core::TunnelFacts facts{tun_->Name(), default_route, dns_settings.Servers};
    if (Error e = service_->TunnelReady(facts)) return e;
  }
  if (auto conn = Connection()) WatchPathLocked(HostOf(conn->RemoteAddress()), HostOf(conn->LocalAddress()));

  tun_->StartBuffering();
  try {
    relay_task_ = std::thread([this, device = tun_, identifier = message.Identifier]() mutable {
      RelayTask(std::move(device), identifier);
    });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start packet relay: ") + e.what());
  }
  session.SetConnected(true);
  SendEvent(event::VPNStatus::Connected);
  return Error();
}

Error SimpleTunnelExtClient::AddRoutesLocked(const TunnelMessage& message, const PhysicalRoute& physical,
                                             const net::IPv4Address& local_address,
                                             const std::string& server_tunnel_address) {
  auto conn = Connection();
  const std::string server_address = conn ? HostOf(conn->RemoteAddress()) : std::string();
  const auto server = net::IPv4Address::Parse(server_address);  // none for a server reached over IPv6
  const net::IPv4Address host_mask{{255, 255, 255, 255}};
  // The server itself stays reachable outside the tunnel; added before any pushed route.
  routingtable::RouteEntry server_route{server_address, std::string(kHostNetmask), physical.gateway, physical.interface,
                                        true};
  if (Error e = routingtable::Add(server_route)) {
    log::Error("error adding server route: ", e);
    return e;
  }

  const auto& ipv4 = message.Configuration.IPv4;
  for (const net::Route& route : ipv4.Routes) {
    routingtable::RouteEntry entry{route.Address, route.Netmask, server_tunnel_address, tun_->Name()};
    // Compared and installed as parsed addresses, so that no other spelling of an address
    // ("198.018.0.1") slips past the checks; a route that does not parse is refused by Add.
    auto address = net::IPv4Address::Parse(route.Address);
    auto netmask = net::IPv4Address::Parse(route.Netmask);
    if (address && netmask) {
      if (*address == local_address) {
        log::Debug("ignoring server-pushed route: ", route.Address);
        continue;
      }
      // The host route to the server keeps the tunnel's own traffic outside the tunnel; a
      // pushed route for that very host would send it into the tunnel (and on Linux cannot be
      // added beside it at all).
      if (server && *address == *server && *netmask == host_mask) {
        log::Debug("ignoring server-pushed route to the server itself: ", route.Address);
        continue;
      }
      entry.Destination = address->String();
      entry.Netmask = netmask->String();
    }
    if (Error e = routingtable::Add(entry)) {
      log::Error("error adding route: ", e);
      return e;
    }
  }
  if (!ipv4.ExcludedRoutes.empty()) log::Warn("server pushed excluded routes! currently unsupported, ignoring...");
  return Error();
}

void SimpleTunnelExtClient::ApplyDnsLocked(const dns::Settings& settings) {
  auto configurator = dns::CurrentConfigurator();
  if (!configurator) return;
  // The close handling undoes whatever part took effect. A resolver that refuses the settings
  // leaves the tunnel up, as it stood before the settings were asked for.
  dns_ = configurator;
  if (Error e = configurator->Apply(tun_->Name(), settings)) log::Error("error applying DNS settings: ", e);
}

}  // namespace vexlo::client
