// The control socket of a running `vexlo connect` (<run folder>/<name>.sock) and the client
// side that `vexlo status`, `disconnect` and `list` use. Linux only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/cli/control_protocol.h"
#include "common/control/request_socket.h"
#include "common/errors/error.h"

namespace vexlo::cli::control {

inline constexpr const char* kDefaultRunDir = "/run/vexlo";

// The folder of the control sockets: $VEXLO_RUN_DIR when set (test suites keep their own),
// else /run/vexlo.
std::string RunDir();
// dir + "/" + name + ".sock".
std::string SocketPath(const std::string& dir, const std::string& name);

// The error of Open when a live process holds the name: "a tunnel named \"work\" is already
// running". Recognise it with Error::As<NameTaken>().
class NameTaken final : public ErrorBody {
 public:
  explicit NameTaken(std::string name) : name_(std::move(name)) {}
  std::string Message() const override { return "a tunnel named \"" + name_ + "\" is already running"; }

 private:
  std::string name_;
};

using ServerOptions = ::vexlo::control::RequestServerOptions;

// Serves the control socket of one tunnel on a task of its own. Each client gets one answer:
// the status for "status"; for "disconnect" the disconnect callback runs and the answer is
// ok. Clients are served side by side, each within its deadline, so a client that sends
// nothing holds neither the others nor the tunnel nor the exit. Only a peer running as root
// or as this process's user is answered.
class ControlServer {
 public:
  using StatusFunction = std::function<TunnelStatus()>;  // called on the server's task
  using DisconnectFunction = std::function<void()>;      // likewise; must not block

  // Creates dir (mode 0755) when missing and takes the name: "<dir>/<name>.lock" is locked for
  // the life of the server and "<dir>/<name>.sock" (mode 0600) replaces any socket left by a
  // process that is gone. Fails with NameTaken when a live process holds the name.
  static Result<std::unique_ptr<ControlServer>> Open(const std::string& dir, const std::string& name,
                                                     StatusFunction status, DisconnectFunction disconnect,
                                                     ServerOptions options = {});
  // Stops and joins the task, closes every client and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& Path() const;

  class Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends request to the socket at path and reads its answer, all within timeout. The error
// of a socket that nobody serves is ErrNotRunning.
inline const Error& ErrNotRunning = ::vexlo::control::ErrNotRunning;  // "not running"
Result<Answer> Query(const std::string& path, const Request& request, std::chrono::milliseconds timeout);

// The names of the sockets in dir, sorted; none when dir is missing.
std::vector<std::string> SocketNames(const std::string& dir);

}  // namespace vexlo::cli::control
