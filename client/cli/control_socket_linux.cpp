// The control socket of a tunnel: the tunnel's name, its lock and its answers, on the shared
// request socket.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/cli/control_socket.h"
#include "common/log/log.h"

namespace vexlo::cli::control {

// Gives a running tunnel a control endpoint in the run folder, and lets other commands find and
// ask it. Open checks the name, creates the folder, binds the socket under the name's lock, then
// has each request decoded and answered through the stored callbacks. Query does the reverse:
// encode, exchange, decode. Both sides must see the same VEXLO_RUN_DIR to meet; unset or empty
// means the default folder.
std::string RunDir() {
  const char* dir = std::getenv("VEXLO_RUN_DIR");
  return dir && *dir ? dir : kDefaultRunDir;
}

std::string SocketPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".sock"; }

class ControlServer::Impl {
 public:
  Impl(std::unique_ptr<::vexlo::control::RequestServer> socket, StatusFunction status, DisconnectFunction disconnect)
      : status_(std::move(status)), disconnect_(std::move(disconnect)), socket_(std::move(socket)) {
    // Started only once both callbacks are stored, since a request may come at once. The captured
    // this stays valid because Impl lives on the heap and only the pointer to it moves.
    socket_->Start([this](std::string_view request) { return EncodeAnswer(Answer_(request)); });
  }

  const std::string& Path() const { return socket_->Path(); }

 private:
  Answer Answer_(std::string_view text) {
    Answer answer;
    auto request = DecodeRequest(text);
    if (!request) {
      log::Warn("control socket: bad request: ", request.error());
      answer.ok = false;
      answer.error = request.error().Message();
      return answer;
    }
    switch (request->command) {
      case Command::kStatus:
        answer.status = status_();
        break;
      case Command::kDisconnect:
        log::Info("disconnect requested on the control socket");
        // Runs before the answer is returned, so an ok tells the client that the stop was asked
        // for, not that the tunnel is gone.
        disconnect_();
        break;
    }
    return answer;
  }

  const StatusFunction status_;
  const DisconnectFunction disconnect_;
  // Last: its task calls the functions above, and is joined first.
  const std::unique_ptr<::vexlo::control::RequestServer> socket_;
};

Result<std::unique_ptr<ControlServer>> ControlServer::Open(const std::string& dir, const std::string& name,
                                                           StatusFunction status, DisconnectFunction disconnect,
                                                           ServerOptions options) {
  // Checked before the name becomes part of the socket and lock paths.
  if (Error e = CheckTunnelName(name)) return e;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::New("create " + dir + ": " + std::strerror(errno));
  }
  auto socket = ::vexlo::control::RequestServer::Bind(SocketPath(dir, name), dir + "/" + name + ".lock", options);
  if (!socket) {
    // Has its own type because Connect ends the run on a taken name but goes on without a socket
    // after other errors.
    if (socket.error().Is(::vexlo::control::ErrInUse)) return Error(std::make_shared<NameTaken>(name));
    return socket.error();
  }
  auto impl = std::make_unique<Impl>(std::move(*socket), std::move(status), std::move(disconnect));
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;
const std::string& ControlServer::Path() const { return impl_->Path(); }

Result<Answer> Query(const std::string& path, const Request& request, std::chrono::milliseconds timeout) {
  auto answer = ::vexlo::control::Exchange(path, EncodeRequest(request), timeout);
  if (!answer) return answer.error();
  return DecodeAnswer(*answer);
}

std::vector<std::string> SocketNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = readdir(d)) {
    std::string_view file = entry->d_name;
    if (!file.ends_with(".sock")) continue;
    // "work.sock" has 9 characters, so the first 4 give "work". A listed name proves only that the
    // entry exists, not that a process serves it.
    std::string name(file.substr(0, file.size() - 5));
    if (!CheckTunnelName(name)) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vexlo::cli::control
