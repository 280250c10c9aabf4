// The management socket's answers and commands.
#include "server/management.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/control/message.h"
#include "common/log/log.h"

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;
namespace mg = management;

// Serves requests that reach the running server's control socket, and holds the commands that send
// them. On the serving side a request line is decoded, turned into at most one call on
// ManagementActions, and its outcome, refusals included, is encoded as one answer line. On the
// asking side the commands go through Ask, which turns a failure into one message on stderr and an
// empty result. Bind comes before Start: the first takes the path, the second hands over the
// actions and begins answering.
constexpr auto kQueryTimeout = 5s;

// "198.18.0.2:40000" or "[fd00::2]:40000" as address and port.
void SplitRemote(const std::string& remote, std::string& address, std::int64_t& port) {
  address = remote;
  port = 0;
  // The last colon, because an IPv6 address holds colons of its own: "[fd00::2]:443" splits into
  // "[fd00::2]" and 443, and the brackets come off below. Text without a colon stays whole as the
  // address, with port 0.
  auto colon = remote.rfind(':');
  if (colon == std::string::npos) return;
  address = remote.substr(0, colon);
  try {
    // stoll throws when the text does not start with a number or the number is out of range; the
    // address is kept and the port falls back to 0.
    port = std::stoll(remote.substr(colon + 1));
  } catch (...) {
    port = 0;
  }
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
}

mg::Answer Refused(std::string error) {
  mg::Answer answer;
  answer.ok = false;
  answer.error = std::move(error);
  return answer;
}

void Fail(const std::string& message) { std::cerr << "vexlo-server: " << message << "\n"; }

// Asks the server; prints why not and gives nullopt when there is no good answer.
std::optional<mg::Answer> Ask(const std::string& path, const mg::Request& request) {
  auto text = control::Exchange(path, mg::EncodeRequest(request), kQueryTimeout);
  if (!text) {
    Fail(text.error().Is(control::ErrNotRunning) ? "no server answers on " + path
                                                 : path + ": " + text.error().Message());
    return std::nullopt;
  }
  auto answer = mg::DecodeAnswer(*text);
  if (!answer) {
    Fail(path + ": " + answer.error().Message());
    return std::nullopt;
  }
  // A refusal is a well-formed answer too. Turning it into nullopt here lets the commands exit
  // with 1 without looking at ok themselves.
  if (!answer->ok) {
    Fail(answer->error);
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace

mg::SessionInfo SessionInfoOf(const SessionFacts& facts) {
  mg::SessionInfo info;
  info.id = static_cast<std::int64_t>(facts.id);
  info.user = facts.user;
  info.common_name = facts.common_name;
  SplitRemote(facts.remote, info.real_address, info.real_port);
  if (facts.address) info.tunnel_address = facts.address->String();
  info.connected_since = facts.connected_since;
  info.bytes_in = static_cast<std::int64_t>(facts.bytes_in);
  info.bytes_out = static_cast<std::int64_t>(facts.bytes_out);
  info.packets_in = static_cast<std::int64_t>(facts.packets_in);
  info.packets_out = static_cast<std::int64_t>(facts.packets_out);
  info.tls_version = facts.tls_version;
  info.tls_cipher = facts.tls_cipher;
  return info;
}

std::string AnswerManagementRequest(std::string_view text, const ManagementActions& actions) {
  auto request = mg::DecodeRequest(text);
  // A request that cannot be decoded still gets an answer line, so the asking command can print
  // the reason.
  if (!request) {
    log::Warn("management socket: bad request: ", request.error());
    return mg::EncodeAnswer(Refused(request.error().Message()));
  }
  mg::Answer answer;
  switch (request->command) {
    case mg::Command::kStatus: {
      std::vector<mg::SessionInfo> sessions;
      for (const SessionFacts& facts : actions.sessions()) sessions.push_back(SessionInfoOf(facts));
      // The whole list is converted for every page; StatusAnswer drops the ids up to after and
      // cuts the rest to one answer. It relies on actions.sessions() giving them in the order of
      // their ids.
      answer = mg::StatusAnswer(sessions, request->after);
      break;
    }
    case mg::Command::kKick: {
      const std::size_t kicked = actions.kick(request->target);
      // Closing nothing is a refusal, so that `kick` with a mistyped name exits with 1.
      if (kicked == 0) return mg::EncodeAnswer(Refused("no open tunnel matches " + control::Quoted(request->target)));
      answer.kicked = static_cast<std::int64_t>(kicked);
      break;
    }
    case mg::Command::kReload:
      log::Info("reload requested on the management socket");
      if (Error e = actions.reload()) return mg::EncodeAnswer(Refused("reload: " + e.Message()));
      break;
  }
  return mg::EncodeAnswer(answer);
}

Result<std::unique_ptr<ManagementSocket>> ManagementSocket::Bind(const std::string& path,
                                                                  std::optional<control::SocketOwner> owner) {
  // A bare file name has no folder to make, and for "/control.sock" the folder is the root. Only
  // the last level is made: for "/run/a/b.sock", "/run" must exist already.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // The chmod follows only a mkdir that succeeded, so a folder that was there before keeps its
    // mode.
    if (mkdir(dir.c_str(), 0755) == 0) {
      // Whatever the umask: the server's user must reach the socket through it.
      if (chmod(dir.c_str(), 0755) != 0) return Error::New("chmod " + dir + ": " + std::strerror(errno));
    } else if (errno != EEXIST) {
      return Error::New("create " + dir + ": " + std::strerror(errno));
    }
  }
  auto socket = control::RequestServer::Bind(path, path + ".lock", {}, owner);
  if (!socket) {
    if (socket.error().Is(control::ErrInUse)) return Error::New("another server uses the control socket " + path);
    return socket.error();
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<ManagementSocket>(new ManagementSocket(std::move(*socket)));
}

void ManagementSocket::Start(ManagementActions actions) {
  // Stored before the socket starts, because the handler reads actions_ through this without a
  // lock.
  actions_ = std::move(actions);
  socket_->Start([this](std::string_view request) { return AnswerManagementRequest(request, actions_); });
}

int RunStatusCommand(const std::string& path, bool json) {
  // Page by page, each after the last id of the one before: ids only grow, so a tunnel that
  // opens or closes meanwhile never makes another one appear twice or not at all.
  std::vector<mg::SessionInfo> sessions;
  mg::Request request{mg::Command::kStatus, {}, 0};
  for (;;) {
    auto answer = Ask(path, request);
    // Nothing is printed until the last page is in, so a failure halfway leaves no partial list on
    // stdout.
    if (!answer) return 1;
    if (!answer->sessions) {
      Fail(path + ": the answer holds no status");
      return 1;
    }
    sessions.insert(sessions.end(), answer->sessions->begin(), answer->sessions->end());
    if (!answer->next) break;
    // Without this check a server that repeats an id would keep the loop going for ever. After 41,
    // a next of 42 is followed and one of 41 ends the command.
    if (*answer->next <= request.after) {
      Fail(path + ": the status does not move on");
      return 1;
    }
    request.after = *answer->next;
  }
  // The wall clock, since connected_since is in Unix seconds as well.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::cout << (json ? mg::SessionsJson(sessions) : mg::FormatSessions(sessions, now))
            << std::flush;
  return 0;
}

int RunKickCommand(const std::string& path, const std::string& target) {
  auto answer = Ask(path, mg::Request{mg::Command::kKick, target, 0});
  if (!answer) return 1;
  const std::int64_t kicked = answer->kicked.value_or(0);
  std::cout << "closed " << kicked << (kicked == 1 ? " tunnel" : " tunnels") << " of " << target << "\n" << std::flush;
  return 0;
}

int RunReloadCommand(const std::string& path) {
  if (!Ask(path, mg::Request{mg::Command::kReload, {}, 0})) return 1;
  std::cout << "users file and CRL read again\n" << std::flush;
  return 0;
}

}  // namespace vexlo::server
