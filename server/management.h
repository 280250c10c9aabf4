// The management socket of a running server (`--control PATH`) and the commands that ask it:
// `vexlo-server status [--json]`, `kick USER|ADDRESS` and `reload`. Linux only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/control/request_socket.h"
#include "common/errors/error.h"
#include "server/client_session.h"
#include "server/management_protocol.h"

namespace vexlo::server {

// What the management socket may do to the server. Each is called on the socket's task.
struct ManagementActions {
  std::function<std::vector<SessionFacts>()> sessions;
  std::function<std::size_t(std::string_view target)> kick;  // how many tunnels it closed
  std::function<Error()> reload;
};

// The answer line to one request (any bytes), after doing what it asks.
std::string AnswerManagementRequest(std::string_view request, const ManagementActions& actions);
// An open session as the status answer shows it.
management::SessionInfo SessionInfoOf(const SessionFacts& facts);

// The socket at path: its folder is made (mode 0755) when missing, the socket (mode 0600) and
// its lock (path + ".lock") belong to owner when given (the user the server will run as), so
// that root and that user may use it. Bound now, before the server gives up root; answers
// nothing until Start.
class ManagementSocket {
 public:
  static Result<std::unique_ptr<ManagementSocket>> Bind(const std::string& path,
                                                        std::optional<control::SocketOwner> owner);
  void Start(ManagementActions actions);
  const std::string& Path() const { return socket_->Path(); }

 private:
  explicit ManagementSocket(std::unique_ptr<control::RequestServer> socket) : socket_(std::move(socket)) {}
  ManagementActions actions_;
  // Last: its task uses actions_, and is joined first.
  std::unique_ptr<control::RequestServer> socket_;
};

// The commands. Each returns the process's exit status: 0 done, 1 no server or a refusal.
int RunStatusCommand(const std::string& path, bool json);
int RunKickCommand(const std::string& path, const std::string& target);
int RunReloadCommand(const std::string& path);

}  // namespace vexlo::server
