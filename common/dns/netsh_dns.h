// The host's resolver on Windows: the tunnel's name servers set on the TAP adapter through
// netsh (the process-wide command runner, common/os/command_runner.h), so that Windows asks
// them through the tunnel.
//
//   IPv4: netsh interface ipv4 set dnsservers name=ADAPTER source=static address=FIRST register=none validate=no
//         netsh interface ipv4 add dnsservers name=ADAPTER address=NEXT index=N validate=no   (N = 2, 3, ...)
//   IPv6: the same with "ipv6"
//   Revert, for each family that was set: netsh interface ipv4|ipv6 set dnsservers name=ADAPTER source=dhcp
//
// Only for a tunnel that takes the default route (Settings::DefaultRoute), the one whose other
// DNS traffic the filtering engine holds back; for any other the servers are left unset and
// Apply changes nothing. Search domains are not set.
#pragma once

#include <memory>

#include "common/dns/dns.h"

namespace vexlo::dns {

std::shared_ptr<Configurator> NewNetshConfigurator();

}  // namespace vexlo::dns
