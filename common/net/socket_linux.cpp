// The socket seam on Linux: BSD sockets and poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/net/bounded_call.h"
#include "common/net/socket.h"

namespace vexlo::net::detail {
namespace {

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a reset connection;
// the write error is what we want, so the signal is ignored once for the process (as long
// as nobody installed a handler of their own).
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string ErrorText(int code) { return std::strerror(code); }

std::string FormatAddress(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    std::string out(ip);
    out += ':';
    out += std::to_string(ntohs(in->sin_port));
    return out;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string out = "[";
    out += ip;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  return "";
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

using AddrInfoList = std::shared_ptr<addrinfo>;

Result<AddrInfoList> Resolve(const std::string& name, std::uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string service = std::to_string(port);
  addrinfo* head = nullptr;
  int rc = getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) return Error::New(std::string("lookup ") + name + ": " + gai_strerror(rc));
  return AddrInfoList(head, freeaddrinfo);
}

}  // namespace

Result<SocketHandle> ConnectTcp(std::string_view host, std::uint16_t port, Deadline deadline,
                                sync::StopToken cancel) {
  IgnoreSigpipe();
  std::string where = "dial tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
  auto list = RunBounded<AddrInfoList>([name = std::string(host), port] { return Resolve(name, port, false); },
                                       deadline, cancel);
  if (!list) {
    if (list.error().Is(ErrTimeout) || list.error().Is(ErrCanceled)) return list.error();
    return Wrap(where, list.error());
  }
  Error last = Error::New(where + "no address");
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New(where + ErrorText(errno));
      continue;
    }
    SetNonBlocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return static_cast<SocketHandle>(fd);
    if (errno != EINPROGRESS) {
      last = Error::New(where + ErrorText(errno));
      close(fd);
      continue;
    }
    auto connected = WaitSocket(static_cast<SocketHandle>(fd), true, deadline, cancel);
    if (!connected && (connected.error().Is(ErrTimeout) || connected.error().Is(ErrCanceled))) {
      close(fd);
      return connected.error();
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (connected && so_error == 0) return static_cast<SocketHandle>(fd);
    last = connected ? Error::New(where + ErrorText(so_error)) : Wrap(where, connected.error());
    close(fd);
  }
  return last;
}

Result<SocketHandle> ListenTcp(std::string_view host, std::uint16_t port) {
  IgnoreSigpipe();
  std::string where = "listen tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
  auto list = Resolve(std::string(host), port, true);
  if (!list) return Wrap(where, list.error());
  Error last = Error::New(where + "no address");
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New(where + ErrorText(errno));
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      last = Error::New(where + ErrorText(errno));
      close(fd);
      continue;
    }
    SetNonBlocking(fd);
    return static_cast<SocketHandle>(fd);
  }
  return last;
}

Result<SocketHandle> AcceptTcp(SocketHandle listener, Deadline deadline) {
  for (;;) {
    if (auto waited = WaitSocket(listener, false, deadline); !waited) return waited.error();
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return static_cast<SocketHandle>(fd);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Error::New("accept: " + ErrorText(errno));
  }
}

Result<void> WaitSocket(SocketHandle socket, bool for_write, Deadline deadline, sync::StopToken cancel) {
  constexpr int kSliceMs = static_cast<int>(kCancelCheckInterval.count());
  const bool cancellable = cancel.StopPossible();
  pollfd p{Fd(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    if (cancellable && cancel.StopRequested()) return ErrCanceled;
    const int left = PollTimeout(deadline);
    const int slice = cancellable && (left < 0 || left > kSliceMs) ? kSliceMs : left;
    int rc = poll(&p, 1, slice);
    if (rc > 0) return {};
    if (rc == 0) {
      if (slice == left) return ErrTimeout;
      continue;
    }
    if (errno != EINTR) return Error::New("poll: " + ErrorText(errno));
  }
}

void ShutdownSocket(SocketHandle socket) { shutdown(Fd(socket), SHUT_RDWR); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) close(Fd(socket));
}

std::string PeerAddress(SocketHandle socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return FormatAddress(addr);
}

std::string LocalAddress(SocketHandle socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return FormatAddress(addr);
}

std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

bool IsIpAddress(std::string_view host) {
  std::string name(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string LastSocketErrorText() { return ErrorText(errno); }

}  // namespace vexlo::net::detail
