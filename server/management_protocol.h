// The management socket's messages: `vexlo-server status`, `kick` and `reload` ask the
// running server, one request and one answer per connection, in the frame of
// common/control/message.h (the same version and bounds as the client's control socket).
//
//   request: {"version":1,"command":"status"}                     ("after":N: the tunnels after id N)
//            {"version":1,"command":"kick","target":"alice"}       (a user or an address)
//            {"version":1,"command":"reload"}
//   answer:  {"version":1,"ok":true,"sessions":[{...},...]}        (status; "next":N when more
//                                                                   follow: ask again after N)
//            {"version":1,"ok":true,"kicked":2}                     (kick)
//            {"version":1,"ok":true}                                (reload)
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

#include "common/errors/error.h"

namespace vexlo::server::management {

// A kick's target: a user name (at most 64 characters) or an address, with room to spare.
inline constexpr std::size_t kMaxTargetLength = 256;

enum class Command { kStatus, kKick, kReload };

struct Request {
  Command command = Command::kStatus;
  std::string target;  // kKick: non-empty, at most kMaxTargetLength bytes
  std::int64_t after = 0;  // kStatus: only the tunnels whose id is greater (ids start at 1)

  friend bool operator==(const Request&, const Request&) = default;
};

// One open tunnel as the operator sees it.
struct SessionInfo {
  std::int64_t id = 0;  // the server's, in the order the connections came
  std::string user;
  std::string common_name;
  std::string real_address;  // "198.18.0.2", "fd00::2"
  std::int64_t real_port = 0;
  std::string tunnel_address;  // "198.18.1.2"
  std::int64_t connected_since = 0;  // Unix seconds
  // From the client, and to it.
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::int64_t packets_in = 0;
  std::int64_t packets_out = 0;
  std::string tls_version;
  std::string tls_cipher;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct Answer {
  bool ok = true;
  std::string error;                                // when !ok
  std::optional<std::vector<SessionInfo>> sessions;  // the answer to status
  std::optional<std::int64_t> kicked;               // the answer to kick
  // With sessions, when more follow than one answer holds: the id to ask for them after.
  std::optional<std::int64_t> next;

  friend bool operator==(const Answer&, const Answer&) = default;
};

const char* CommandName(Command command);

// One line each, newline included.
std::string EncodeRequest(const Request& request);
std::string EncodeAnswer(const Answer& answer);
// Errors: those of control::ParseMessage, "unknown command \"x\"", "kick needs a target",
// "kick target is longer than 256 bytes", "malformed control message: after is negative".
Result<Request> DecodeRequest(std::string_view text);
Result<Answer> DecodeAnswer(std::string_view text);

// The status answer to a request for the tunnels after id `after`: as many of sessions (in
// the order of their ids) as one answer holds, with next set when more follow.
Answer StatusAnswer(const std::vector<SessionInfo>& sessions, std::int64_t after);

// The sessions as a JSON list, one line (what `status --json` prints).
std::string SessionsJson(const std::vector<SessionInfo>& sessions);
// The sessions as a table for a person, one row each under a header; "no tunnel is open\n"
// for none. now: Unix seconds, for the time each has been connected.
std::string FormatSessions(const std::vector<SessionInfo>& sessions, std::int64_t now);

}  // namespace vexlo::server::management
