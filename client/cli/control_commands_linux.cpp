// The client commands of the control socket.
#include "client/cli/control_commands.h"

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "client/cli/control_socket.h"

namespace vexlo::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Given to each query by itself; Running asks the tunnels one after another, so the waits can add
// up.
constexpr auto kQueryTimeout = 3s;
// How long disconnect waits for the tunnel to end: the client's own limit on a stop (15 s)
// and some room for the rest of its exit.
constexpr auto kDisconnectTimeout = 20s;

// Goes to standard error, which leaves standard output to the results and keeps --json output
// parseable.
void Fail(const std::string& message) { std::cerr << "vexlo: " << message << "\n"; }

// Turns a failed query, a refusal and an answer without a status into one error. The query's own
// error is passed on unchanged, because the callers test it for ErrNotRunning.
Result<control::TunnelStatus> AskStatus(const std::string& dir, const std::string& name) {
  auto answer = control::Query(control::SocketPath(dir, name), control::Request{}, kQueryTimeout);
  if (!answer) return answer.error();
  if (!answer->ok) return Error::New(answer->error);
  if (!answer->status) return Error::New("the answer holds no status");
  return *answer->status;
}

// The status of every tunnel that answers, by name; sockets nobody serves are left out.
std::vector<control::TunnelStatus> Running(const std::string& dir) {
  std::vector<control::TunnelStatus> running;
  for (const std::string& name : control::SocketNames(dir)) {
    auto status = AskStatus(dir, name);
    if (status) {
      running.push_back(std::move(*status));
    } else if (!status.error().Is(control::ErrNotRunning)) {
      // Reported and passed over, so one tunnel that fails to answer properly does not hide the
      // others.
      Fail(name + ": " + status.error().Message());
    }
  }
  return running;
}

std::string NotRunning(const std::string& name) { return "no tunnel named \"" + name + "\" is running"; }

}  // namespace

int RunStatus(const CliCommand& command, const std::string& dir) {
  control::TunnelStatus status;
  // Without a name there must be exactly one running tunnel; with several the user gets their
  // names to choose from.
  if (command.name.empty()) {
    auto running = Running(dir);
    if (running.empty()) {
      Fail("no tunnel is running");
      return kExitControlFailed;
    }
    if (running.size() > 1) {
      std::string names;
      for (const auto& s : running) names += (names.empty() ? "" : ", ") + s.name;
      Fail("several tunnels are running (" + names + "); name one");
      return kExitControlFailed;
    }
    status = std::move(running.front());
  } else {
    auto asked = AskStatus(dir, command.name);
    if (!asked) {
      Fail(asked.error().Is(control::ErrNotRunning) ? NotRunning(command.name)
                                                    : command.name + ": " + asked.error().Message());
      return kExitControlFailed;
    }
    status = std::move(*asked);
  }
  // Both forms already end with a newline, so none is added.
  std::cout << (command.json ? control::StatusJson(status) : control::FormatStatus(status)) << std::flush;
  return 0;
}

int RunDisconnect(const CliCommand& command, const std::string& dir) {
  const std::string path = control::SocketPath(dir, command.name);
  control::Request request;
  request.command = control::Command::kDisconnect;
  auto answer = control::Query(path, request, kQueryTimeout);
  if (!answer) {
    Fail(answer.error().Is(control::ErrNotRunning) ? NotRunning(command.name)
                                                   : command.name + ": " + answer.error().Message());
    return kExitControlFailed;
  }
  // An ok means that the request was accepted, not that the tunnel has ended, hence the wait
  // below.
  if (!answer->ok) {
    Fail(command.name + ": " + answer->error);
    return kExitControlFailed;
  }
  // The socket goes once the tunnel's routes and device are gone.
  const auto deadline = Clock::now() + kDisconnectTimeout;
  while (Clock::now() < deadline) {
    auto probe = control::Query(path, control::Request{}, kQueryTimeout);
    // ErrNotRunning alone counts as the end. A status answer or another failure, such as a
    // timeout, leads to a further probe until the deadline.
    if (!probe && probe.error().Is(control::ErrNotRunning)) {
      std::cout << "tunnel \"" << command.name << "\" disconnected\n" << std::flush;
      return 0;
    }
    // Spaces the probes out, so that a stopping tunnel is not asked without pause.
    std::this_thread::sleep_for(100ms);
  }
  Fail("tunnel \"" + command.name + "\" did not stop within " +
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDisconnectTimeout).count()) + " seconds");
  return kExitControlFailed;
}

int RunList(const CliCommand& command, const std::string& dir) {
  auto running = Running(dir);
  if (command.json) {
    std::string out = "[";
    for (const auto& s : running) {
      std::string object = control::StatusJson(s);
      // The objects are joined on one line, and the newline from StatusJson would break it.
      object.pop_back();  // its newline
      // More than one character means that an object already follows the "[", so a comma is due.
      // With no tunnel the output is "[]".
      out += (out.size() > 1 ? "," : "") + object;
    }
    std::cout << out << "]\n" << std::flush;
    return 0;
  }
  // No tunnels is a success with no output, not even the heading.
  if (running.empty()) return 0;
  auto pad = [](std::string text, std::size_t width) {
    // A text longer than its column is kept whole and shifts the rest of its row.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text + " ";
  };
  // Starts at the length of "NAME" and grows to the longest name, while the other columns are
  // fixed.
  std::size_t name_width = 4;
  for (const auto& s : running) name_width = std::max(name_width, s.name.size());
  std::cout << pad("NAME", name_width) << pad("STATE", 13) << pad("SERVER", 24) << pad("ADDRESS", 18)
            << "CONNECTED\n";
  for (const auto& s : running) {
    std::cout << pad(s.name, name_width) << pad(s.state, 13) << pad(s.server, 24)
              << pad(s.tunnel_address.empty() ? "-" : s.tunnel_address, 18)
              << (s.connected_since == 0 ? "-" : control::FormatDuration(s.connected_seconds)) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vexlo::cli
