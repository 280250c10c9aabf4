// The dial and the listen loops: each address of the name's list in turn, the last failure
// named with what was asked.
#include <functional>
#include <string>

#include "common/net/socket_internal.h"

namespace vexlo::net::detail {
namespace {

std::string Where(const char* what, std::string_view host, std::uint16_t port) {
  return std::string(what) + " tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
}

bool EndsTheWait(const Error& e) { return e.Is(ErrTimeout) || e.Is(ErrCanceled); }

// What became of one address's socket: none (it is ready), the address's failure, or a failure
// that ends the whole loop (returned as it is).
struct Outcome {
  Error error;
  bool final = false;
};

// Opens a socket for each address in turn and hands it to use; the first that use makes
// ready is the result. A socket that fails is closed.
Result<SocketHandle> FirstReady(const AddrInfoList& list, const std::string& where,
                                const std::function<Outcome(SocketHandle, const addrinfo*)>& use) {
  Error last = Error::New(where + "no address");
  for (const addrinfo* address = list.get(); address; address = NextAddress(address)) {
    auto socket = OpenSocket(address);
    if (!socket) {
      last = Wrap(where, socket.error());
      continue;
    }
    Outcome outcome = use(*socket, address);
    if (!outcome.error) return *socket;
    CloseSocket(*socket);
    if (outcome.final) return outcome.error;
    last = Wrap(where, outcome.error);
  }
  return last;
}

}  // namespace

Result<SocketHandle> ConnectTcp(std::string_view host, std::uint16_t port, Deadline deadline,
                                sync::StopToken cancel) {
  StartSockets();
  const std::string where = Where("dial", host, port);
  auto list = ResolveBounded(host, port, deadline, cancel);
  if (!list) return EndsTheWait(list.error()) ? list.error() : Wrap(where, list.error());
  return FirstReady(*list, where, [&](SocketHandle socket, const addrinfo* address) -> Outcome {
    if (Error e = PrepareDial(socket)) return {Wrap(where, e), true};
    auto started = StartConnect(socket, address);
    if (!started) return {started.error()};
    if (*started) return {};
    auto connected = WaitSocket(socket, true, deadline, cancel);
    if (!connected) return {connected.error(), EndsTheWait(connected.error())};
    return {ConnectOutcome(socket)};
  });
}

Result<SocketHandle> ListenTcp(std::string_view host, std::uint16_t port) {
  StartSockets();
  const std::string where = Where("listen", host, port);
  auto list = Resolve(host, port, true);
  if (!list) return Wrap(where, list.error());
  return FirstReady(*list, where,
                    [](SocketHandle socket, const addrinfo* address) -> Outcome { return {BindAndListen(socket, address)}; });
}

}  // namespace vexlo::net::detail
