// What the socket seam's platform files share: deadline arithmetic, address text and name
// resolution (socket_common.cpp), over a few system calls that each platform file provides.
// Internal to the seam; headers above it use socket.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/net/socket.h"
#include "common/sync/stop.h"

struct addrinfo;  // the system resolver's record (<netdb.h>, <ws2tcpip.h>)

namespace vexlo::net::detail {

// ---- Portable (socket_common.cpp) ----

// The mark given to SetDialMark (0: none).
std::uint32_t DialMark();

// The timeout of one poll call that must end by the deadline, in milliseconds: -1 (no limit)
// for kNoDeadline, 0 once the deadline has passed, otherwise the time left rounded up to a
// whole millisecond and capped at INT_MAX.
int PollTimeout(Deadline deadline);

// An IP address and port: the address bytes in network order (the first 4 for IPv4), the port
// in host order.
struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// "ip:port" for IPv4 and "[ip]:port" for IPv6, the address in the system's standard text form.
std::string FormatEndpoint(const Endpoint& endpoint);

// Reads a socket address record (the system's sockaddr_storage, taken as its sockaddr_in or
// sockaddr_in6 by the family) into out; false for any family but inet and inet6. The platform
// files name their own record types and family numbers.
template <typename SockaddrIn, typename SockaddrIn6, typename Storage>
bool ToEndpoint(const Storage& addr, int inet, int inet6, Endpoint& out) {
  auto take = [&out](bool ipv6, const void* address, std::size_t size, const void* port) {
    out.ipv6 = ipv6;
    std::memcpy(out.address.data(), address, size);
    const auto* bytes = static_cast<const std::uint8_t*>(port);  // network order
    out.port = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  };
  if (addr.ss_family == inet) {
    const auto* in = reinterpret_cast<const SockaddrIn*>(&addr);
    take(false, &in->sin_addr, sizeof in->sin_addr, &in->sin_port);
    return true;
  }
  if (addr.ss_family == inet6) {
    const auto* in6 = reinterpret_cast<const SockaddrIn6*>(&addr);
    take(true, &in6->sin6_addr, sizeof in6->sin6_addr, &in6->sin6_port);
    return true;
  }
  return false;
}

// The result list of a name resolution, freed with its last holder (a resolution that was
// given up may still finish on a task of its own).
using AddrInfoList = std::shared_ptr<addrinfo>;

// Resolves host and port for a TCP socket, every address family included. An empty host means
// the loopback addresses, or with passive every local address (for a listener). Errors:
// "lookup <host>: <reason>".
Result<AddrInfoList> Resolve(std::string_view host, std::uint16_t port, bool passive);
// As Resolve for a dial, bounded by the deadline and ended by cancel (ErrTimeout,
// ErrCanceled): the system resolver cannot be interrupted, so it runs on a task of its own
// that is left to finish alone when the caller stops waiting.
Result<AddrInfoList> ResolveBounded(std::string_view host, std::uint16_t port, Deadline deadline,
                                    const sync::StopToken& cancel);

// ---- System calls (socket_linux.cpp, socket_windows.cpp) ----

// The steps that the dial and the listen loops (socket_dial.cpp) take on each address of a
// resolved list. A step's error is the system's text alone; the loops add what was asked.

// Once per process before the first socket: SIGPIPE ignored (Linux), Winsock started (Windows).
void StartSockets();
// The address after this one in its list; null after the last.
const addrinfo* NextAddress(const addrinfo* address);
// A stream socket of the address's family, closed on exec.
Result<SocketHandle> OpenSocket(const addrinfo* address);
// Readies a socket to dial: non-blocking, no Nagle delay and the process's mark (SetDialMark).
// Its error is not the address's fault: it ends the whole dial.
Error PrepareDial(SocketHandle socket);
// Starts the connect: true when it completed at once, false while it is under way.
Result<bool> StartConnect(SocketHandle socket, const addrinfo* address);
// Once the socket polled writable: how the connect ended, an error when it failed.
Error ConnectOutcome(SocketHandle socket);
// Binds (reusing a port in TIME_WAIT where the system needs to be told), listens and makes
// the listener non-blocking.
Error BindAndListen(SocketHandle socket, const addrinfo* address);

// getaddrinfo for a stream socket; name null for the empty host, AI_PASSIVE with passive.
// Returns the reason text of a failure, or the empty text.
std::string SystemResolve(const char* name, const char* service, bool passive, addrinfo** out);
// freeaddrinfo.
void FreeAddressList(addrinfo* list);
// The text form of the endpoint's address (inet_ntop).
std::string AddressText(const Endpoint& endpoint);
// The local (getsockname) or the peer's (getpeername) end of the socket; false when the call
// fails or the socket is not an IPv4 or IPv6 one.
bool SocketEndpoint(SocketHandle socket, bool peer, Endpoint& out);

}  // namespace vexlo::net::detail
