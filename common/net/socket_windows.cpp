// The socket seam's system calls on Windows: Winsock 2 and WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "common/net/socket_internal.h"
#include "common/os/system_error.h"

namespace vexlo::net::detail {
namespace {

void InitWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // kept for the life of the process
  });
}

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Wine's WSAPoll is not woken when another thread shuts the socket down, and Windows does
// not promise it either, so a wait would sleep through a Close until its deadline (125 s for
// an idle session). Waits therefore poll in short slices and look between them whether the
// socket was shut down. A handle value can be reused once the socket is closed, so
// CloseSocket forgets it before closing.
constexpr std::chrono::milliseconds kShutdownCheckInterval{50};

class ShutdownRegistry {
 public:
  void Add(SOCKET s) {
    std::lock_guard lock(mutex_);
    sockets_.insert(s);
  }
  void Remove(SOCKET s) {
    std::lock_guard lock(mutex_);
    sockets_.erase(s);
  }
  bool Contains(SOCKET s) {
    std::lock_guard lock(mutex_);
    return sockets_.count(s) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<SOCKET> sockets_;  // shut down and not yet closed; guarded by mutex_
};

ShutdownRegistry& ShutDownSockets() {
  static ShutdownRegistry registry;  // lives until the process ends
  return registry;
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

std::string SystemResolve(const char* name, const char* service, bool passive, addrinfo** out) {
  InitWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(name, service, &hints, out);
  return rc == 0 ? std::string() : os::ErrorText(rc);
}

void FreeAddressList(addrinfo* list) { freeaddrinfo(list); }

void StartSockets() { InitWinsock(); }

const addrinfo* NextAddress(const addrinfo* address) { return address->ai_next; }

Result<SocketHandle> OpenSocket(const addrinfo* address) {
  SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (s == INVALID_SOCKET) return Error::New(os::ErrorText(WSAGetLastError()));
  return static_cast<SocketHandle>(s);
}

Error PrepareDial(SocketHandle socket) {
  SetNonBlocking(Sock(socket));
  BOOL one = TRUE;
  setsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Error();
}

Result<bool> StartConnect(SocketHandle socket, const addrinfo* address) {
  if (connect(Sock(socket), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return true;
  const int code = WSAGetLastError();
  if (code != WSAEWOULDBLOCK) return Error::New(os::ErrorText(code));
  return false;
}

// A refused connect can report writable with no error set yet; a second look at the socket's
// error state decides, and a failure without a code is a refusal.
Error ConnectOutcome(SocketHandle socket) {
  int so_error = 0;
  int len = sizeof so_error;
  getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
  WSAPOLLFD p{Sock(socket), POLLOUT, 0};
  const bool failed = WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
  if (so_error == 0 && !failed) return Error();
  return Error::New(os::ErrorText(so_error ? so_error : WSAECONNREFUSED));
}

Error BindAndListen(SocketHandle socket, const addrinfo* address) {
  if (bind(Sock(socket), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 ||
      listen(Sock(socket), SOMAXCONN) != 0) {
    return Error::New(os::ErrorText(WSAGetLastError()));
  }
  SetNonBlocking(Sock(socket));
  return Error();
}

Result<SocketHandle> AcceptTcp(SocketHandle listener, Deadline deadline) {
  for (;;) {
    if (auto waited = WaitSocket(listener, false, deadline); !waited) return waited.error();
    SOCKET s = accept(Sock(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      SetNonBlocking(s);
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return static_cast<SocketHandle>(s);
    }
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) continue;
    return Error::New("accept: " + os::ErrorText(code));
  }
}

Error WatchForDeadPeer(SocketHandle socket) {
  // Option numbers of ws2ipdef.h that MinGW-w64's headers lack.
  constexpr int kTcpMaxRt = 5;     // TCP_MAXRT: seconds of retransmission before the connection fails
  constexpr int kTcpKeepCnt = 16;  // TCP_KEEPCNT: Windows 10 1703 and later
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(kKeepaliveIdle).count());
  keepalive.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(kKeepaliveInterval).count());
  DWORD returned = 0;
  if (WSAIoctl(Sock(socket), SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return Error::New("WSAIoctl SIO_KEEPALIVE_VALS: " + os::ErrorText(WSAGetLastError()));
  }
  // Older systems keep their own count of probes (10): the connection then fails a little later.
  DWORD probes = kKeepaliveProbes;
  setsockopt(Sock(socket), IPPROTO_TCP, kTcpKeepCnt, reinterpret_cast<const char*>(&probes), sizeof probes);
  // A system that does not offer TCP_MAXRT (Wine) keeps its own limit of retransmissions, and
  // a silent path under traffic then takes a little longer to fail the connection.
  DWORD max_rt = static_cast<DWORD>(kUnansweredLimit.count());
  if (setsockopt(Sock(socket), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&max_rt), sizeof max_rt) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAENOPROTOOPT) return Error::New("setsockopt TCP_MAXRT: " + os::ErrorText(code));
  }
  return Error();
}

// After ShutdownSocket the wait ends with ErrClosed rather than "ready": a shut-down listener
// can still answer WSAEWOULDBLOCK to accept, which would otherwise make its caller spin.
Result<void> WaitSocket(SocketHandle socket, bool for_write, Deadline deadline, sync::StopToken cancel) {
  constexpr int kSliceMs = static_cast<int>(kShutdownCheckInterval.count());
  WSAPOLLFD p{Sock(socket), static_cast<SHORT>(for_write ? POLLOUT : POLLRDNORM), 0};
  for (;;) {
    if (ShutDownSockets().Contains(p.fd)) return ErrClosed;
    if (cancel.StopRequested()) return ErrCanceled;
    int left = PollTimeout(deadline);
    int slice = left < 0 ? kSliceMs : std::min(left, kSliceMs);
    p.revents = 0;
    int rc = WSAPoll(&p, 1, slice);
    if (rc > 0) return {};
    if (rc < 0) return Error::New("poll: " + os::ErrorText(WSAGetLastError()));
    if (left >= 0 && left <= kSliceMs) return ErrTimeout;
  }
}

bool HasSendRoom(SocketHandle, std::size_t) { return false; }

void ShutdownSocket(SocketHandle socket) {
  ShutDownSockets().Add(Sock(socket));
  shutdown(Sock(socket), SD_BOTH);
}

void CloseSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  ShutDownSockets().Remove(Sock(socket));
  closesocket(Sock(socket));
}

std::string AddressText(const Endpoint& endpoint) {
  char ip[INET6_ADDRSTRLEN] = {};
  inet_ntop(endpoint.ipv6 ? AF_INET6 : AF_INET, endpoint.address.data(), ip, sizeof ip);
  return ip;
}

bool SocketEndpoint(SocketHandle socket, bool peer, Endpoint& out) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* name = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(Sock(socket), name, &len) : getsockname(Sock(socket), name, &len)) != 0) return false;
  return ToEndpoint<sockaddr_in, sockaddr_in6>(addr, AF_INET, AF_INET6, out);
}

bool IsIpAddress(std::string_view host) {
  InitWinsock();
  std::string name(host);
  unsigned char buf[sizeof(IN6_ADDR)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string LastSocketErrorText() { return os::ErrorText(WSAGetLastError()); }

}  // namespace vexlo::net::detail
