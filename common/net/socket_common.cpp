// The socket seam's portable part: deadline arithmetic, address text and name resolution.
#include <atomic>
#include <climits>

#include "common/net/bounded_call.h"
#include "common/net/socket_internal.h"

namespace vexlo::net {
namespace {
// Atomic because SetDialMark may be called while other threads dial.
std::atomic<std::uint32_t> dial_mark{0};
}  // namespace

void SetDialMark(std::uint32_t mark) { dial_mark.store(mark); }

}  // namespace vexlo::net

namespace vexlo::net::detail {

std::uint32_t DialMark() { return dial_mark.load(); }

// Gives the time left in the form poll expects: -1 waits without limit, 0 returns at once.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounded up: with 0.4 ms left the result is 1, not 0, so a wait does not end just before the
  // deadline and make its caller spin.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  const std::string ip = AddressText(endpoint);
  const std::string port = std::to_string(endpoint.port);
  // The brackets keep the port apart from the colons of an IPv6 address: ::1 with port 443 gives
  // "[::1]:443".
  return endpoint.ipv6 ? "[" + ip + "]:" + port : ip + ":" + port;
}

Result<AddrInfoList> Resolve(std::string_view host, std::uint16_t port, bool passive) {
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo* head = nullptr;
  // An empty host goes down as a null pointer, not as an empty name. An empty reason means
  // success, and head is then owned by the returned list.
  std::string reason = SystemResolve(name.empty() ? nullptr : name.c_str(), service.c_str(), passive, &head);
  if (!reason.empty()) return Error::New("lookup " + name + ": " + reason);
  return AddrInfoList(head, FreeAddressList);
}

Result<AddrInfoList> ResolveBounded(std::string_view host, std::uint16_t port, Deadline deadline,
                                    const sync::StopToken& cancel) {
  // The lambda holds its own copy of the host, so the lookup does not depend on the caller's text
  // staying alive.
  return RunBounded<AddrInfoList>([name = std::string(host), port] { return Resolve(name, port, false); }, deadline,
                                  cancel);
}

std::string PeerAddress(SocketHandle socket) {
  Endpoint endpoint;
  // The flag picks the end of the connection: true for the peer, false for the local side.
  return SocketEndpoint(socket, true, endpoint) ? FormatEndpoint(endpoint) : "";
}

std::string LocalAddress(SocketHandle socket) {
  Endpoint endpoint;
  return SocketEndpoint(socket, false, endpoint) ? FormatEndpoint(endpoint) : "";
}

std::uint16_t LocalPort(SocketHandle socket) {
  Endpoint endpoint;
  return SocketEndpoint(socket, false, endpoint) ? endpoint.port : 0;
}

}  // namespace vexlo::net::detail
