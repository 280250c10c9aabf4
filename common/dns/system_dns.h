// The host's resolver on Linux, driven through its command-line tools (the process-wide
// command runner, common/os/command_runner.h):
//
//   systemd-resolved running (resolvectl installed and "systemctl is-active" says so):
//       resolvectl dns IFACE SERVERS..., resolvectl domain IFACE DOMAINS...; resolvectl revert IFACE
//   otherwise resolvconf installed:
//       resolvconf -a IFACE.vexlo with "nameserver"/"search" lines on its input; resolvconf -d IFACE.vexlo
//   otherwise: one warning for the process, and nothing is changed.
//
// /etc/resolv.conf itself is never written. The resolver is looked for at every Apply, so a
// reconnect finds one that was started in between.
#pragma once

#include <memory>
#include <string_view>

#include "common/dns/dns.h"

namespace vexlo::dns {

// The record name under which resolvconf keeps the tunnel's settings.
inline constexpr std::string_view kResolvconfRecordSuffix = ".vexlo";

std::shared_ptr<Configurator> NewSystemConfigurator();

}  // namespace vexlo::dns
