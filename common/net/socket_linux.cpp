// The socket seam's system calls on Linux: BSD sockets and poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/net/socket_internal.h"
#include "common/os/system_error.h"

namespace vexlo::net::detail {
namespace {

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a reset connection;
// the write error is what we want, so the signal is ignored once for the process (as long
// as nobody installed a handler of their own).
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Passing null as the new action only reads the current one, so a handler or an ignore already
    // in place stays as it is.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Gives a dialled socket the process's mark, before anything is sent on it.
Error MarkSocket(int fd) {
  std::uint32_t mark = DialMark();
  if (mark == 0) return Error();
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Error::New("cannot mark the socket: " + os::ErrorText(errno));
  }
  return Error();
}

}  // namespace

std::string SystemResolve(const char* name, const char* service, bool passive, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(name, service, &hints, out);
  return rc == 0 ? std::string() : gai_strerror(rc);
}

void FreeAddressList(addrinfo* list) { freeaddrinfo(list); }

void StartSockets() { IgnoreSigpipe(); }

const addrinfo* NextAddress(const addrinfo* address) { return address->ai_next; }

Result<SocketHandle> OpenSocket(const addrinfo* address) {
  // The close-on-exec flag goes in with the creation: set by a later call, it would leave a moment
  // in which a fork and exec on another thread inherits the socket.
  int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  if (fd < 0) return Error::New(os::ErrorText(errno));
  return static_cast<SocketHandle>(fd);
}

Error PrepareDial(SocketHandle socket) {
  // This must come before StartConnect: on a blocking socket, connect would sit through the whole
  // attempt, out of reach of the deadline and of cancel.
  SetNonBlocking(Fd(socket));
  int one = 1;
  setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return MarkSocket(Fd(socket));
}

Result<bool> StartConnect(SocketHandle socket, const addrinfo* address) {
  if (connect(Fd(socket), address->ai_addr, address->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return Error::New(os::ErrorText(errno));
  return false;
}

// poll reports a failed connect only once the socket's error is set, so that error decides.
Error ConnectOutcome(SocketHandle socket) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Reading SO_ERROR also clears it, so the outcome can be asked for only once per attempt.
  getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &so_error, &len);
  return so_error == 0 ? Error() : Error::New(os::ErrorText(so_error));
}

Error BindAndListen(SocketHandle socket, const addrinfo* address) {
  int one = 1;
  // Set before bind, where it takes effect; a listener restarted while old connections sit in
  // TIME_WAIT would otherwise get EADDRINUSE. On Linux it does not let two live listeners share a
  // port.
  setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(Fd(socket), address->ai_addr, address->ai_addrlen) != 0 || listen(Fd(socket), SOMAXCONN) != 0) {
    return Error::New(os::ErrorText(errno));
  }
  SetNonBlocking(Fd(socket));
  return Error();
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
    // A client can give up between the poll and the accept, and a signal can interrupt the call;
    // neither is the listener's fault, so the wait starts again, still under the same deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Error::New("accept: " + os::ErrorText(errno));
  }
}

Error WatchForDeadPeer(SocketHandle socket) {
  struct Option {
    int level;
    int name;
    int value;
    const char* text;
  };
  // The keepalive probes find a dead peer on an idle connection, while TCP_USER_TIMEOUT limits how
  // long sent data may stay unacknowledged. That option counts in milliseconds and the keepalive
  // times in seconds, hence the conversion of one value alone.
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count()), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count()), "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT,
       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kUnansweredLimit).count()),
       "TCP_USER_TIMEOUT"},
  };
  for (const Option& o : options) {
    if (setsockopt(Fd(socket), o.level, o.name, &o.value, sizeof o.value) != 0) {
      return Error::New(std::string("setsockopt ") + o.text + ": " + os::ErrorText(errno));
    }
  }
  return Error();
}

Result<void> WaitSocket(SocketHandle socket, bool for_write, Deadline deadline, sync::StopToken cancel) {
  constexpr int kSliceMs = static_cast<int>(kCancelCheckInterval.count());
  const bool cancellable = cancel.StopPossible();
  pollfd p{Fd(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    if (cancellable && cancel.StopRequested()) return ErrCanceled;
    const int left = PollTimeout(deadline);
    // A wait that can be cancelled sleeps at most kSliceMs at a time. If that were 100 with 250 ms
    // left, the polls would last 100, 100 and 50 ms, and only the last, with slice equal to left,
    // ends in ErrTimeout. Without a deadline left is -1, which no slice of a cancellable wait
    // equals.
    const int slice = cancellable && (left < 0 || left > kSliceMs) ? kSliceMs : left;
    int rc = poll(&p, 1, slice);
    // An error or hang-up on the socket also counts as ready, and the caller's next call on it
    // reports which; a ShutdownSocket on another thread therefore ends the wait here.
    if (rc > 0) return {};
    if (rc == 0) {
      if (slice == left) return ErrTimeout;
      continue;
    }
    if (errno != EINTR) return Error::New("poll: " + os::ErrorText(errno));
  }
}

bool HasSendRoom(SocketHandle socket, std::size_t bytes) {
  constexpr std::size_t kHeadroom = 1024;
  int queued = 0;
  if (ioctl(Fd(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 || sndbuf <= 0) return false;
  // The kernel reports twice the data it queues (the rest is its bookkeeping).
  const std::size_t capacity = static_cast<std::size_t>(sndbuf) / 2;
  const auto held = static_cast<std::size_t>(queued);
  // held is compared first because the subtraction is unsigned and would wrap. With sndbuf 87040
  // the capacity is 43520; with 20000 held, 23520 are free, and a write of 16384 plus the
  // headroom, 17408, fits.
  if (held >= capacity || bytes + kHeadroom >= capacity - held) return false;
  // With a mark for unsent data (TCP_NOTSENT_LOWAT; 0 when none is set), a write waits once
  // the unsent bytes reach it, however much of the buffer is free.
  int lowat = 0;
  len = sizeof lowat;
  if (getsockopt(Fd(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len) != 0 || lowat == 0) return true;
  int unsent = 0;
  if (ioctl(Fd(socket), SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return false;
  // Going through unsigned keeps a mark above INT_MAX right: an int of -1 becomes 4294967295 and
  // not a sign-extended 64-bit value.
  const auto mark = static_cast<std::size_t>(static_cast<unsigned>(lowat));
  const auto waiting = static_cast<std::size_t>(unsent);
  return waiting < mark && bytes + kHeadroom < mark - waiting;
}

// This wakes a thread waiting on the socket but leaves the descriptor taken, so its number cannot
// be reused before CloseSocket.
void ShutdownSocket(SocketHandle socket) { shutdown(Fd(socket), SHUT_RDWR); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) close(Fd(socket));
}

std::string AddressText(const Endpoint& endpoint) {
  char ip[INET6_ADDRSTRLEN] = {};
  inet_ntop(endpoint.ipv6 ? AF_INET6 : AF_INET, endpoint.address.data(), ip, sizeof ip);
  return ip;
}

bool SocketEndpoint(SocketHandle socket, bool peer, Endpoint& out) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* name = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(Fd(socket), name, &len) : getsockname(Fd(socket), name, &len)) != 0) return false;
  return ToEndpoint<sockaddr_in, sockaddr_in6>(addr, AF_INET, AF_INET6, out);
}

bool IsIpAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. It takes no
  // brackets: ::1 passes and [::1] does not.
  std::string name(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string LastSocketErrorText() { return os::ErrorText(errno); }

}  // namespace vexlo::net::detail
