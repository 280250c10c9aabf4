// A Unix stream socket that answers one request per connection (the frame of message.h), and
// the client side that sends one. Linux only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/errors/error.h"

namespace vexlo::control {

// The error of Bind when a live process holds the lock.
extern const Error ErrInUse;  // "in use"
// The error of Exchange when nobody serves the socket.
extern const Error ErrNotRunning;  // "not running"

struct RequestServerOptions {
  // How long one client may take to send its request and read the answer, all told.
  std::chrono::milliseconds client_deadline{2000};
  // Clients served at once; more are closed as they come.
  std::size_t max_clients = 16;
};

// Who the socket file belongs to, when not the process's own user.
struct SocketOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Serves one socket on a task of its own. Each client gets one answer, the handler's for its
// request (at most kMaxMessageSize bytes of it). Clients are served side by side, each within
// its deadline, so a client that sends nothing holds neither the others nor the process. Only
// a peer running as root or as this process's effective user (at the time it connects) is
// answered.
class RequestServer {
 public:
  // Called on the server's task with the request's bytes (a newline at the end or none, or
  // more than kMaxMessageSize bytes); gives the whole answer line. Must not block for long.
  using Handler = std::function<std::string(std::string_view request)>;

  // Locks lock_path for the life of the server and takes path (mode 0600, then owner's when
  // given), replacing any socket left by a process that is gone. Fails with ErrInUse when a
  // live process holds the lock. Serves nothing until Start.
  static Result<std::unique_ptr<RequestServer>> Bind(const std::string& path, const std::string& lock_path,
                                                     RequestServerOptions options = {},
                                                     std::optional<SocketOwner> owner = std::nullopt);
  // Stops and joins the task, closes every client and removes the socket.
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Starts the task. Once.
  void Start(Handler handler);
  const std::string& Path() const;

  class Impl;

 private:
  explicit RequestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends request to the socket at path and reads the answer's bytes, all within timeout.
// Errors: ErrNotRunning for a socket that nobody serves, time-outs, an answer larger than
// kMaxMessageSize is cut there (the decoder names the fault).
Result<std::string> Exchange(const std::string& path, std::string_view request, std::chrono::milliseconds timeout);

}  // namespace vexlo::control
