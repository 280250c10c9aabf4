// Readiness datagrams to the service manager's socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "client/cli/service_notify.h"

namespace vexlo::cli {

Error NotifyServiceManager(const std::string& socket_name, const std::string& state) {
  if (socket_name.empty()) return Error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path is refused too, which leaves room for a path's terminating NUL:
  // with the 108 bytes of Linux, 107 is the longest name accepted.
  if (socket_name.size() >= sizeof(address.sun_path)) return Error::New("NOTIFY_SOCKET: name too long");
  if (socket_name[0] != '/' && socket_name[0] != '@') return Error::New("NOTIFY_SOCKET: not a path or abstract name");
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // An abstract name is every byte up to this length, so a counted trailing NUL would name another
  // socket. "@ab" gives the offset plus 3, "/ab" the offset plus 4.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name[0] == '@') {
    address.sun_path[0] = '\0';  // abstract: no terminating NUL counted
  } else {
    ++length;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("NOTIFY_SOCKET: socket: ") + std::strerror(errno));
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        length);
  // Kept before close, which may overwrite errno.
  int saved = errno;
  close(fd);
  if (sent < 0) return Error::New("NOTIFY_SOCKET " + socket_name + ": " + std::strerror(saved));
  if (static_cast<std::size_t>(sent) != state.size()) return Error::New("NOTIFY_SOCKET: short send");
  return Error();
}

// An unset variable becomes an empty name, for which the other overload sends nothing and returns
// no error.
Error NotifyServiceManager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return NotifyServiceManager(name ? std::string(name) : std::string(), state);
}

}  // namespace vexlo::cli
