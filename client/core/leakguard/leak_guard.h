// Leak protection: while a tunnel that takes the host's traffic is wanted, nothing leaves the
// host outside it. The tunnel client calls the process-wide guard once a tunnel's device exists
// and before its routes are added or Connected is sent; the guard's owner (the Linux client,
// nftables_guard.h) keeps the block for as long as the process wants the tunnel, through every
// reconnect, and takes it away when the tunnel is stopped on purpose.
//
// Without a guard (the default, and always on Windows) the tunnel client blocks nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::leakguard {

// The socket mark of the tunnel's own connection to the server (SO_MARK): the one packet flow
// outside the tunnel that the block lets through, and only to the server's address and port.
inline constexpr std::uint32_t kConnectionMark = 0x766c;

// What the tunnel client knows of a tunnel that has just been opened.
struct TunnelFacts {
  std::string device;          // the tunnel device, up ("tun0")
  std::string address;         // the device's IPv4 address ("198.18.1.2")
  std::string server_address;  // the server's IPv4 or IPv6 address as dialled
  std::uint16_t server_port = 0;
  // The pushed routes include the default route (0.0.0.0/0) and the client installs routes.
  bool default_route = false;
};

class Guard {
 public:
  virtual ~Guard() = default;
  // Puts the block in place for this tunnel, or updates it when it already stands (a
  // reconnect may bring another device, address or server address), or leaves everything as
  // it is when this tunnel needs none. An error ("leak protection could not be set up: ...")
  // ends the tunnel before it carries anything. Thread-safe.
  virtual Error Protect(const TunnelFacts& facts) = 0;
  // The server address that the standing block lets through (the last tunnel's), or empty
  // while no block stands. The next dial goes there instead of resolving the server's name
  // again, which the block holds back with every other query outside the tunnel.
  virtual std::string ServerAddress() const = 0;
};

// Installs the process-wide guard; null (the default) blocks nothing. Returns the one it
// replaces. Thread-safe.
std::shared_ptr<Guard> SetGuard(std::shared_ptr<Guard> guard);
std::shared_ptr<Guard> CurrentGuard();

}  // namespace vexlo::leakguard
