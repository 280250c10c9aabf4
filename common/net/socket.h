// The socket seam under TlsConn and TcpListener: TCP sockets, readiness waits and addresses.
// The system calls are made per OS (socket_linux.cpp, socket_windows.cpp), where OS errors
// become Error values; the rest is portable (socket_common.cpp). Sockets are non-blocking
// from creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/sync/stop.h"

namespace vexlo::net {

// The socket mark (SO_MARK) of every TCP connection that this process dials from now on, so
// that a packet filter can tell the process's own connections apart; 0 (the default) for none.
// Linux only: Windows has no such mark and ignores it. Thread-safe.
void SetDialMark(std::uint32_t mark);

}  // namespace vexlo::net

namespace vexlo::net::detail {

using SocketHandle = std::uintptr_t;  // an int fd on Linux, a SOCKET on Windows
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// Connects to host:port (a name is resolved; each address is tried in turn) before the
// deadline; the resolution counts against it too. Errors: ErrTimeout, ErrCanceled (within
// kCancelCheckInterval of cancel being triggered), or "dial tcp host:port: <reason>".
Result<SocketHandle> ConnectTcp(std::string_view host, std::uint16_t port, Deadline deadline,
                                sync::StopToken cancel = {});
// A listening socket on host:port (port 0: the OS picks one).
Result<SocketHandle> ListenTcp(std::string_view host, std::uint16_t port);
// Accepts one connection before the deadline. ErrTimeout at the deadline; an error once the
// listener was shut down.
Result<SocketHandle> AcceptTcp(SocketHandle listener, Deadline deadline);

// Waits until the socket is readable (or writable when for_write), has an error or a hang-up,
// or the deadline passes (ErrTimeout). Wakes at once after ShutdownSocket, and within
// kCancelCheckInterval once cancel is triggered (ErrCanceled).
Result<void> WaitSocket(SocketHandle socket, bool for_write, Deadline deadline, sync::StopToken cancel = {});
// How often a wait that can be cancelled looks at its stop token.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{50};
// True when bytes can be queued on the socket now with generous room to spare, so that a
// write of them (plus the TLS record overhead) does not wait: on Linux, when bytes + 1 KiB is
// below half the send buffer less what it holds (unsent and unacknowledged) and, when the
// socket has a mark for unsent data (TCP_NOTSENT_LOWAT), below that mark less the unsent
// bytes. Always false on Windows, which has no such query.
bool HasSendRoom(SocketHandle socket, std::size_t bytes);
// How long a connection may go without an answer from its peer before the system fails it:
// data left unacknowledged for kUnansweredLimit, or an idle connection whose keepalive probes
// (the first after kKeepaliveIdle, then one every kKeepaliveInterval, kKeepaliveProbes in all)
// go unanswered. A failed connection's reads and writes end with the system's error
// ("connection timed out"), so a silent path ends the session within seconds rather than at
// the next read time-out.
inline constexpr std::chrono::seconds kUnansweredLimit{15};
inline constexpr std::chrono::seconds kKeepaliveIdle{10};
inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr int kKeepaliveProbes = 5;
// Sets the limits above on a connected TCP socket: TCP_USER_TIMEOUT and keepalive (idle,
// interval, count) on Linux; SIO_KEEPALIVE_VALS, TCP_KEEPCNT and TCP_MAXRT on Windows, where
// the last two are left to the system when it does not offer them (older systems, Wine). An
// error names the option that was refused; the options set before it stay set.
Error WatchForDeadPeer(SocketHandle socket);
// Shuts both directions down, waking every wait on the socket; the handle stays valid.
void ShutdownSocket(SocketHandle socket);
void CloseSocket(SocketHandle socket);

// "ip:port" ("[ip]:port" for IPv6) of either end; empty when unknown.
std::string PeerAddress(SocketHandle socket);
std::string LocalAddress(SocketHandle socket);
std::uint16_t LocalPort(SocketHandle socket);

// True when host is a literal IPv4 or IPv6 address.
bool IsIpAddress(std::string_view host);
// The text of the last socket error of this thread (errno / WSAGetLastError).
std::string LastSocketErrorText();

}  // namespace vexlo::net::detail
