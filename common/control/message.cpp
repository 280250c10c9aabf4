// Parsing and writing the control messages' frame.
#include "common/control/message.h"

#include <limits>

namespace vexlo::control {
namespace {

// No message of these protocols nests deeper than this; deeper input is refused before parsing.
constexpr int kMaxDepth = 8;

// Scans the raw text once, without parsing, and stops at the first bracket that makes depth exceed
// kMaxDepth: eight nested arrays pass, a ninth "[" returns true. It doesn't judge whether the text
// is valid JSON; ParseMessage leaves that to the parser.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside a string are text and must not count. The escaped flag covers exactly one
    // character after a backslash, so \" doesn't end the string, while in \\" the second backslash
    // is consumed and the quote does.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Error Malformed(std::string_view why) { return Error::New("malformed control message: " + std::string(why)); }

Result<Json> ParseMessage(std::string_view text) {
  // The size is checked before the newline is taken off, so the newline counts towards the 65536
  // bytes.
  if (text.size() > kMaxMessageSize) {
    return Error::New("control message is larger than " + std::to_string(kMaxMessageSize) + " bytes");
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (TooDeep(text)) return Malformed("nested too deeply");
  // With exceptions off, bad input gives a discarded value instead of a throw, so it has to be
  // tested before any other use of json.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Malformed("not JSON");
  if (!json.is_object()) return Malformed("not a JSON object");
  auto version = json.find("version");
  if (version == json.end()) return Malformed("no version");
  if (!version->is_number_integer()) return Malformed("version is not a whole number");
  // A number above the signed range would wrap in the int64 conversion below (18446744073709551615
  // would become -1), so it is refused here and printed with dump, which keeps its digits.
  if (version->is_number_unsigned() && version->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return Error::New("unsupported control protocol version " + version->dump() + " (expected " +
                      std::to_string(kVersion) + ")");
  }
  if (std::int64_t v = version->get<std::int64_t>(); v != kVersion) {
    return Error::New("unsupported control protocol version " + std::to_string(v) + " (expected " +
                      std::to_string(kVersion) + ")");
  }
  return json;
}

Error ReadString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return Error();
  if (!it->is_string()) return Malformed(std::string(key) + " is not a string");
  out = it->get<std::string>();
  return Error();
}

Error ReadInt(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return Error();
  // The parser stores large positive numbers as unsigned; 9223372036854775808 is refused here
  // rather than turned negative. A value such as 1.0 is a float and fails as well. On failure out
  // is left untouched.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    return Malformed(std::string(key) + " is not a 64-bit whole number");
  }
  out = it->get<std::int64_t>();
  return Error();
}

Error ReadBool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return Error();
  if (!it->is_boolean()) return Malformed(std::string(key) + " is not true or false");
  out = it->get<bool>();
  return Error();
}

Json AnswerObject(bool ok, const std::string& error) {
  Json json{{"version", kVersion}, {"ok", ok}};
  if (!ok) json["error"] = error;
  return json;
}

Error ReadOutcome(const Json& answer, bool& ok, std::string& error) {
  // ReadBool accepts an absent field, so the presence of "ok" has to be tested separately.
  if (answer.find("ok") == answer.end()) return Malformed("no ok");
  if (Error e = ReadBool(answer, "ok", ok)) return e;
  if (Error e = ReadString(answer, "error", error)) return e;
  if (!ok && error.empty()) return Malformed("a refusal without an error");
  return Error();
}

// The replace handler keeps dump from throwing on bytes that are not UTF-8. Newlines within
// strings are escaped, so the one added here is the only raw newline and can mark the end of the
// message.
std::string Line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

std::string Quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // For 3723 seconds: h = 1, m = 62 % 60 = 2, s = 3, giving "1h02m03s". Only units after the first
  // are padded, so 65 gives "1m05s", and a negative value gives "0s".
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (h > 0) return std::to_string(h) + "h" + two(m) + "m" + two(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + two(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace vexlo::control
