// What the host knows of this process's tunnel device. Linux only.
#pragma once

#include <string>

namespace vexlo::cli {

// The name of the tun device that this process holds open (from /proc/self/fdinfo), or empty.
std::string OpenTunInterface();
// The first IPv4 address of interface with its prefix length ("198.18.0.2/24"), or empty.
std::string InterfaceAddress(const std::string& interface);

}  // namespace vexlo::cli
