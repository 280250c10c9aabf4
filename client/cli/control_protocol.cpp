// Encoding and decoding of the control messages.
#include "client/cli/control_protocol.h"

#include <chrono>
#include <cstdio>

#include "common/control/message.h"

namespace vexlo::cli::control {
namespace {

using ::vexlo::control::Json;
using ::vexlo::control::Line;
using ::vexlo::control::Malformed;
using ::vexlo::control::ParseMessage;
using ::vexlo::control::ReadInt;
using ::vexlo::control::ReadString;

// Writes every field, also the empty and zero ones, so a reader of the JSON finds the same keys
// whatever the tunnel's state. A new field of TunnelStatus has to be added here and in
// StatusFromObject, or it is lost on the way.
Json StatusObject(const TunnelStatus& s) {
  Json routes = Json::array();
  for (const RouteInfo& r : s.routes) {
    // Pairs that begin with a string make the library build an object for each route, not a nested
    // list.
    routes.push_back({{"destination", r.destination}, {"gateway", r.gateway}, {"interface", r.interface}});
  }
  return Json{{"name", s.name},
              {"pid", s.pid},
              {"state", s.state},
              {"server", s.server},
              {"tunnel_interface", s.tunnel_interface},
              {"tunnel_address", s.tunnel_address},
              {"routes", std::move(routes)},
              {"bytes_in", s.bytes_in},
              {"bytes_out", s.bytes_out},
              {"packets_in", s.packets_in},
              {"packets_out", s.packets_out},
              {"connected_since", s.connected_since},
              {"connected_seconds", s.connected_seconds},
              {"last_error", s.last_error},
              {"next_attempt", s.next_attempt},
              {"leak_protection", s.leak_protection},
              {"leak_allowed", s.leak_allowed}};
}

// The reverse of StatusObject, but lenient about what is there: an absent key leaves the field's
// default and an unknown key is ignored. A key with the wrong type ends the decoding with an
// error, and the partly filled status is dropped.
Result<TunnelStatus> StatusFromObject(const Json& object) {
  if (!object.is_object()) return Malformed("status is not an object");
  TunnelStatus s;
  // Pairs each key with the address of its field in s, so one loop reads them all. The first pair
  // fixes the type, which is why string fields and 64-bit fields need separate loops.
  for (auto [key, field] : {std::pair{"name", &s.name},
                            {"state", &s.state},
                            {"server", &s.server},
                            {"tunnel_interface", &s.tunnel_interface},
                            {"tunnel_address", &s.tunnel_address},
                            {"last_error", &s.last_error},
                            {"leak_protection", &s.leak_protection}}) {
    if (Error e = ReadString(object, key, *field)) return e;
  }
  for (auto [key, field] : {std::pair{"pid", &s.pid}, {"bytes_in", &s.bytes_in}, {"bytes_out", &s.bytes_out},
                            {"packets_in", &s.packets_in}, {"packets_out", &s.packets_out},
                            {"connected_since", &s.connected_since}, {"connected_seconds", &s.connected_seconds},
                            {"next_attempt", &s.next_attempt}}) {
    if (Error e = ReadInt(object, key, *field)) return e;
  }
  // Without the key the list stays empty; with it, anything but a list is refused.
  if (auto routes = object.find("routes"); routes != object.end()) {
    if (!routes->is_array()) return Malformed("routes is not a list");
    for (const Json& route : *routes) {
      if (!route.is_object()) return Malformed("a route is not an object");
      // Made anew for each route, so a route without "gateway" gets an empty one and not that of
      // the route before.
      RouteInfo r;
      for (auto [key, field] : {std::pair{"destination", &r.destination}, {"gateway", &r.gateway},
                                {"interface", &r.interface}}) {
        if (Error e = ReadString(route, key, *field)) return e;
      }
      s.routes.push_back(std::move(r));
    }
  }
  if (auto allowed = object.find("leak_allowed"); allowed != object.end()) {
    if (!allowed->is_array()) return Malformed("leak_allowed is not a list");
    for (const Json& entry : *allowed) {
      if (!entry.is_string()) return Malformed("an entry of leak_allowed is not a string");
      s.leak_allowed.push_back(entry.get<std::string>());
    }
  }
  return s;
}

// "2026-12-31 04:50:12 UTC"; the plain number for a time outside the years 1970 to 9999.
std::string UtcTime(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // The upper bound is 9999-12-31 23:59:59. It keeps the year to four digits, so the text is 23
  // characters and fits the buffer below.
  if (unix_seconds < 0 || unix_seconds > 253402300799) return std::to_string(unix_seconds);
  const sys_seconds t{seconds{unix_seconds}};
  // Splits the time into whole days and the rest of the day: 1798691412 is 20818 days and 16212
  // seconds, which gives 2026-12-31 and 04:30:12.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

// The words sent in a request. DecodeRequest compares against the same words, so the two must
// change together.
const char* CommandName(Command command) {
  switch (command) {
    case Command::kStatus:
      return "status";
    case Command::kDisconnect:
      return "disconnect";
  }
  // Reached only by a value outside the enumeration.
  return "status";
}

std::string EncodeRequest(const Request& request) {
  return Line(Json{{"version", request.version}, {"command", CommandName(request.command)}});
}

std::string EncodeAnswer(const Answer& answer) {
  Json json = ::vexlo::control::AnswerObject(answer.ok, answer.error);
  // AnswerObject builds the common part from ok and error; this puts the answer's own version over
  // the one there.
  json["version"] = answer.version;  // kept in its place
  // The key is left out when there is no status, which DecodeAnswer turns back into an empty
  // optional.
  if (answer.status) json["status"] = StatusObject(*answer.status);
  return Line(json);
}

// ParseMessage comes first and refuses bad JSON, oversize text and other versions, so the command
// is looked at only in a message of this version.
Result<Request> DecodeRequest(std::string_view text) {
  auto json = ParseMessage(text);
  if (!json) return json.error();
  auto command = json->find("command");
  if (command == json->end()) return Malformed("no command");
  if (!command->is_string()) return Malformed("command is not a string");
  // Its version stays at the default kVersion, the one version that gets past ParseMessage.
  Request request;
  const std::string name = command->get<std::string>();
  if (name == "status") {
    request.command = Command::kStatus;
  } else if (name == "disconnect") {
    request.command = Command::kDisconnect;
  } else {
    // Not reported as malformed: the message is well formed, it just asks for something this side
    // does not have.
    return Error::New("unknown command " + ::vexlo::control::Quoted(name));
  }
  return request;
}

// Reads the outcome before the status, so an error in ok or error is the one reported when both
// are bad. An answer without a status is valid.
Result<Answer> DecodeAnswer(std::string_view text) {
  auto json = ParseMessage(text);
  if (!json) return json.error();
  Answer answer;
  if (Error e = ::vexlo::control::ReadOutcome(*json, answer.ok, answer.error)) return e;
  if (auto status = json->find("status"); status != json->end()) {
    auto s = StatusFromObject(*status);
    if (!s) return s.error();
    answer.status = std::move(*s);
  }
  return answer;
}

std::string StatusJson(const TunnelStatus& status) { return Line(StatusObject(status)); }

std::string FormatStatus(const TunnelStatus& s) {
  auto or_none = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  std::string out;
  // Pads the label to 16 columns. "state:" gets 10 blanks; "leak protection:" is 16 long already
  // and gets one, so its value stands one column further right.
  auto row = [&out](std::string_view label, const std::string& value) {
    out += label;
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += value;
    out += '\n';
  };
  row("tunnel:", s.name + " (pid " + std::to_string(s.pid) + ")");
  row("state:", or_none(s.state));
  row("server:", or_none(s.server));
  row("interface:", or_none(s.tunnel_interface));
  row("address:", or_none(s.tunnel_address));
  if (s.routes.empty()) {
    row("routes:", "-");
  } else {
    for (std::size_t i = 0; i < s.routes.size(); ++i) {
      const RouteInfo& r = s.routes[i];
      std::string text = r.destination;
      if (!r.gateway.empty()) text += " via " + r.gateway;
      if (!r.interface.empty()) text += " dev " + r.interface;
      // Only the first route carries the label; an empty label turns into 16 blanks, which lines
      // the others up beneath it.
      row(i == 0 ? "routes:" : "", text);
    }
  }
  row("received:", std::to_string(s.bytes_in) + " bytes, " + std::to_string(s.packets_in) + " packets");
  row("sent:", std::to_string(s.bytes_out) + " bytes, " + std::to_string(s.packets_out) + " packets");
  // Decided by connected_since, not by the duration, so a tunnel connected for less than a second
  // shows "0s" and not "-".
  row("connected for:", s.connected_since == 0 ? std::string("-") : FormatDuration(s.connected_seconds));
  row("last error:", or_none(s.last_error));
  if (s.next_attempt != 0) row("next attempt:", UtcTime(s.next_attempt));
  row("leak protection:", or_none(s.leak_protection));
  // Without entries there is no row at all, unlike the routes, which show "-".
  for (std::size_t i = 0; i < s.leak_allowed.size(); ++i) row(i == 0 ? "allowed:" : "", s.leak_allowed[i]);
  return out;
}

// The checks run in order and the first failure is reported: "../x" fails on the slash, while ".."
// holds only permitted characters and fails on its first one.
Error CheckTunnelName(std::string_view name) {
  const std::string quoted = "tunnel name " + ::vexlo::control::Quoted(name);
  if (name.empty()) return Error::New("empty tunnel name");
  if (name.size() > kMaxNameLength) {
    return Error::New(quoted + " is longer than " + std::to_string(kMaxNameLength) + " characters");
  }
  for (char c : name) {
    // Spelled out as ASCII ranges, so the result does not depend on the locale.
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!fits) return Error::New(quoted + " may only hold letters, digits, '-', '_' and '.'");
  }
  // front() needs a character, which the check for an empty name above ensures.
  if (name.front() == '.') return Error::New(quoted + " may not begin with '.'");
  return Error();
}

// Only cuts the path and does not check the result: "my vpn.json" gives "my vpn", and a path
// ending in '/' gives an empty name. CheckTunnelName is the one to judge it.
std::string TunnelNameOfProfile(std::string_view profile_path) {
  // The folders go first, so that the dot in "conf.d/home" is not taken for the start of an
  // extension.
  if (auto slash = profile_path.rfind('/'); slash != std::string_view::npos) profile_path.remove_prefix(slash + 1);
  // A dot in first place is kept: ".json" stays ".json" instead of becoming empty.
  if (auto dot = profile_path.rfind('.'); dot != std::string_view::npos && dot > 0) {
    profile_path = profile_path.substr(0, dot);
  }
  return std::string(profile_path);
}

}  // namespace vexlo::cli::control
