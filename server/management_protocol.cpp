// Encoding and decoding of the management socket's messages.
#include "server/management_protocol.h"

#include <algorithm>

#include "common/control/message.h"

namespace vexlo::server::management {
namespace {

using control::Json;
using control::Malformed;

// Turns requests, answers and sessions into one-line JSON messages and back, and lays out the
// status table. Encoders build an object and pass it to control::Line; decoders start from
// control::ParseMessage and return the first error they meet. SessionObject sets the keys for the
// wire, for the JSON listing and for the size count in StatusAnswer, so a change to a key there
// has to be matched in SessionFromObject. The functions share no state.
Json SessionObject(const SessionInfo& s) {
  return Json{{"id", s.id},
              {"user", s.user},
              {"common_name", s.common_name},
              {"real_address", s.real_address},
              {"real_port", s.real_port},
              {"tunnel_address", s.tunnel_address},
              {"connected_since", s.connected_since},
              {"bytes_in", s.bytes_in},
              {"bytes_out", s.bytes_out},
              {"packets_in", s.packets_in},
              {"packets_out", s.packets_out},
              {"tls_version", s.tls_version},
              {"tls_cipher", s.tls_cipher}};
}

Json SessionsArray(const std::vector<SessionInfo>& sessions) {
  // An explicit array, so that no sessions gives [] and not null, which DecodeAnswer would reject
  // as not a list.
  Json list = Json::array();
  for (const SessionInfo& s : sessions) list.push_back(SessionObject(s));
  return list;
}

Result<SessionInfo> SessionFromObject(const Json& object) {
  if (!object.is_object()) return Malformed("a session is not an object");
  SessionInfo s;
  // An absent key is no error for ReadString or ReadInt: the field keeps its default. Only a value
  // of the wrong type fails, and keys not named here are not looked at.
  for (auto [key, field] : {std::pair{"user", &s.user}, {"common_name", &s.common_name},
                            {"real_address", &s.real_address}, {"tunnel_address", &s.tunnel_address},
                            {"tls_version", &s.tls_version}, {"tls_cipher", &s.tls_cipher}}) {
    if (Error e = control::ReadString(object, key, *field)) return e;
  }
  for (auto [key, field] : {std::pair{"id", &s.id}, {"real_port", &s.real_port}, {"connected_since", &s.connected_since},
                            {"bytes_in", &s.bytes_in}, {"bytes_out", &s.bytes_out},
                            {"packets_in", &s.packets_in}, {"packets_out", &s.packets_out}}) {
    if (Error e = control::ReadInt(object, key, *field)) return e;
  }
  return s;
}

}  // namespace

const char* CommandName(Command command) {
  switch (command) {
    case Command::kStatus:
      return "status";
    case Command::kKick:
      return "kick";
    case Command::kReload:
      return "reload";
  }
  // Reached only when command holds a value outside the enumerators.
  return "status";
}

std::string EncodeRequest(const Request& request) {
  Json json{{"version", control::kVersion}, {"command", CommandName(request.command)}};
  if (request.command == Command::kKick) json["target"] = request.target;
  // An after of 0 is left out because the decoder starts from 0 anyway, and ids start at 1, so
  // both forms ask for every tunnel.
  if (request.command == Command::kStatus && request.after != 0) json["after"] = request.after;
  return control::Line(json);
}

std::string EncodeAnswer(const Answer& answer) {
  Json json = control::AnswerObject(answer.ok, answer.error);
  // Tests whether the list is set, not whether it has entries: a server without tunnels still
  // sends "sessions":[], which the status command tells apart from an answer without a status.
  if (answer.sessions) json["sessions"] = SessionsArray(*answer.sessions);
  if (answer.kicked) json["kicked"] = *answer.kicked;
  if (answer.next) json["next"] = *answer.next;
  return control::Line(json);
}

Result<Request> DecodeRequest(std::string_view text) {
  auto json = control::ParseMessage(text);
  if (!json) return json.error();
  std::string name;
  // Checked on its own because ReadString lets an absent key pass; the name would stay empty and
  // be reported as an unknown command.
  if (json->find("command") == json->end()) return Malformed("no command");
  if (Error e = control::ReadString(*json, "command", name)) return e;
  Request request;
  if (name == "status") {
    request.command = Command::kStatus;
    if (Error e = control::ReadInt(*json, "after", request.after)) return e;
    if (request.after < 0) return Malformed("after is negative");
  } else if (name == "kick") {
    request.command = Command::kKick;
    if (Error e = control::ReadString(*json, "target", request.target)) return e;
    // Covers both an absent target and an empty one, since an absent key leaves the string empty.
    if (request.target.empty()) return Error::New("kick needs a target");
    // Counted in bytes: 256 pass, 257 are refused.
    if (request.target.size() > kMaxTargetLength) {
      return Error::New("kick target is longer than " + std::to_string(kMaxTargetLength) + " bytes");
    }
  } else if (name == "reload") {
    request.command = Command::kReload;
  } else {
    return Error::New("unknown command " + control::Quoted(name));
  }
  return request;
}

Result<Answer> DecodeAnswer(std::string_view text) {
  auto json = control::ParseMessage(text);
  if (!json) return json.error();
  Answer answer;
  if (Error e = control::ReadOutcome(*json, answer.ok, answer.error)) return e;
  if (auto sessions = json->find("sessions"); sessions != json->end()) {
    if (!sessions->is_array()) return Malformed("sessions is not a list");
    // Set before the loop, so that an empty list decodes to a present, empty vector.
    answer.sessions.emplace();
    for (const Json& object : *sessions) {
      auto s = SessionFromObject(object);
      if (!s) return s.error();
      answer.sessions->push_back(std::move(*s));
    }
  }
  for (auto [key, field] : {std::pair{"kicked", &answer.kicked}, {"next", &answer.next}}) {
    // Skipped when absent so that the field stays nullopt; storing value regardless would turn
    // "not sent" into 0, and a next of 0 would look like another page.
    if (json->find(key) == json->end()) continue;
    std::int64_t value = 0;
    if (Error e = control::ReadInt(*json, key, value)) return e;
    *field = value;
  }
  return answer;
}

Answer StatusAnswer(const std::vector<SessionInfo>& sessions, std::int64_t after) {
  // Room for the answer's own fields around the list.
  constexpr std::size_t kEnvelope = 128;
  Answer answer;
  answer.sessions.emplace();
  std::size_t size = kEnvelope;
  for (const SessionInfo& s : sessions) {
    // after is the last id the asker already has, so that one is left out too.
    if (s.id <= after) continue;
    const std::size_t object = control::Line(SessionObject(s)).size();  // its newline stands for the comma
    // With objects of 400 bytes, 163 fit (128 + 163 * 400 = 65328) and the next would reach 65728,
    // over the limit of 65536. The first session is taken whatever its size, so that a page with
    // sessions left is never empty and the asker always moves forward.
    if (size + object > control::kMaxMessageSize && !answer.sessions->empty()) {
      // The last id taken, not the first one left over, because the next request asks for greater
      // ids. This holds only while sessions are sorted by id.
      answer.next = answer.sessions->back().id;
      break;
    }
    size += object;
    answer.sessions->push_back(s);
  }
  return answer;
}

// A bare list, without the version and ok fields that the socket's messages carry.
std::string SessionsJson(const std::vector<SessionInfo>& sessions) { return control::Line(SessionsArray(sessions)); }

std::string FormatSessions(const std::vector<SessionInfo>& sessions, std::int64_t now) {
  if (sessions.empty()) return "no tunnel is open\n";
  auto or_none = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  auto real = [](const SessionInfo& s) {
    // Only an IPv6 address contains a colon; the brackets keep its end apart from the port, as in
    // "[fd00::2]:40000".
    const bool v6 = s.real_address.find(':') != std::string::npos;
    return (v6 ? "[" + s.real_address + "]" : s.real_address) + ":" + std::to_string(s.real_port);
  };
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"USER", "COMMON NAME", "REAL ADDRESS", "TUNNEL ADDRESS", "CONNECTED", "IN (BYTES/PACKETS)",
                  "OUT (BYTES/PACKETS)", "TLS"});
  for (const SessionInfo& s : sessions) {
    // A connected_since of 0 means no time is known and shows as "-", not as a duration counted
    // from 1970.
    rows.push_back({or_none(s.user), or_none(s.common_name), real(s), or_none(s.tunnel_address),
                    s.connected_since == 0 ? std::string("-") : control::FormatDuration(now - s.connected_since),
                    std::to_string(s.bytes_in) + "/" + std::to_string(s.packets_in),
                    std::to_string(s.bytes_out) + "/" + std::to_string(s.packets_out),
                    or_none(s.tls_version) + " " + or_none(s.tls_cipher)});
  }
  // Sized from the header, which is measured along with the rows; each row must have as many cells
  // as the header for widths[i] to stay in range.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Two spaces beyond the widest cell: "bob" in a column of width 5 gets 4. The last column
      // gets none, so lines do not end in blanks.
      if (i + 1 < row.size()) out.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace vexlo::server::management
