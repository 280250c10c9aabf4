// The control protocol between a running `vexlo connect` and the `vexlo status`, `disconnect`
// and `list` commands, in the frame of common/control/message.h: one JSON request and one
// JSON answer per connection, each a single JSON object of at most kMaxMessageSize bytes,
// ended by a newline or by the end of the stream. Both carry "version"; a side that gets
// another version refuses the message.
//
//   request: {"version":1,"command":"status"}     or "disconnect"
//   answer:  {"version":1,"ok":true,"status":{...}}
//            {"version":1,"ok":false,"error":"unknown command \"x\""}
//
// Pure: no I/O. Decoders take any bytes and never fail other than with an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/control/message.h"
#include "common/errors/error.h"

namespace vexlo::cli::control {

inline constexpr std::int64_t kVersion = ::vexlo::control::kVersion;
inline constexpr std::size_t kMaxMessageSize = ::vexlo::control::kMaxMessageSize;
// Tunnel names become file names: letters, digits, '-', '_' and '.', not beginning with '.',
// at most this long.
inline constexpr std::size_t kMaxNameLength = 64;

enum class Command { kStatus, kDisconnect };

struct Request {
  std::int64_t version = kVersion;
  Command command = Command::kStatus;
};

struct RouteInfo {
  std::string destination;  // "198.18.2.0/24"
  std::string gateway;      // empty for a route without a gateway
  std::string interface;

  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

// What `vexlo status` shows of one running tunnel.
struct TunnelStatus {
  std::string name;
  std::int64_t pid = 0;
  std::string state;             // the last status: "Connecting", "Connected", ..., "reconnecting"
  std::string server;            // "host:port"
  std::string tunnel_interface;  // empty while no tunnel device exists
  std::string tunnel_address;    // "198.18.0.2/24", empty while unknown
  std::vector<RouteInfo> routes;  // the routes this client installed, in order
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::int64_t packets_in = 0;
  std::int64_t packets_out = 0;
  std::int64_t connected_since = 0;    // Unix seconds; 0 while not connected
  std::int64_t connected_seconds = 0;  // 0 while not connected
  std::string last_error;              // empty when none
  std::int64_t next_attempt = 0;       // Unix seconds of the next attempt while reconnecting; else 0
  std::string leak_protection;         // "on" while traffic outside the tunnel is blocked, else "off"
  std::vector<std::string> leak_allowed;  // what the block lets through, while on

  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

struct Answer {
  std::int64_t version = kVersion;
  bool ok = true;
  std::string error;                  // when !ok
  std::optional<TunnelStatus> status;  // the answer to a status request

  friend bool operator==(const Answer&, const Answer&) = default;
};

const char* CommandName(Command command);

// One line each, newline included.
std::string EncodeRequest(const Request& request);
std::string EncodeAnswer(const Answer& answer);
// Errors: "control message is larger than 65536 bytes", "malformed control message: ...",
// "unsupported control protocol version N (expected 1)", "unknown command \"x\"".
Result<Request> DecodeRequest(std::string_view text);
Result<Answer> DecodeAnswer(std::string_view text);

// The status as a JSON object (what `status --json` prints), and back.
std::string StatusJson(const TunnelStatus& status);
// The status as lines for a person: "name: value", aligned.
std::string FormatStatus(const TunnelStatus& status);
// "1h02m03s", "45s".
using ::vexlo::control::FormatDuration;

// Empty Error when name is usable as a tunnel name, else why not ("tunnel name \"a/b\" may
// only hold letters, digits, '-', '_' and '.'").
Error CheckTunnelName(std::string_view name);
// The default name of a profile's tunnel: the file name without folders and without its last
// extension ("/etc/vexlo/work.json" gives "work").
std::string TunnelNameOfProfile(std::string_view profile_path);

}  // namespace vexlo::cli::control
