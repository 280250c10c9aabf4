// The framing shared by the control sockets (the client's and the server's): one JSON request
// and one JSON answer per connection, each a single JSON object of at most kMaxMessageSize
// bytes, ended by a newline or by the end of the stream, each carrying "version". A side that
// gets another version refuses the message. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors/error.h"

namespace vexlo::control {

inline constexpr std::int64_t kVersion = 1;
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

using Json = nlohmann::ordered_json;

// The message's object, with its size, depth and version checked. Errors: "control message is
// larger than 65536 bytes", "malformed control message: ...", "unsupported control protocol
// version N (expected 1)".
Result<Json> ParseMessage(std::string_view text);
// "malformed control message: why".
Error Malformed(std::string_view why);

// Field readers: an absent field keeps its default; a field of another type is an error.
Error ReadString(const Json& object, const char* key, std::string& out);
Error ReadInt(const Json& object, const char* key, std::int64_t& out);
Error ReadBool(const Json& object, const char* key, bool& out);

// An answer's outcome: {"version":1,"ok":...} with "error" when not ok.
Json AnswerObject(bool ok, const std::string& error);
// Reads it back: "ok" must be there, and a refusal must say why.
Error ReadOutcome(const Json& answer, bool& ok, std::string& error);

// The object as one line, newline included; texts that are not UTF-8 are replaced.
std::string Line(const Json& json);
// text as a JSON string literal, for error messages.
std::string Quoted(std::string_view text);

// A time the control commands print: "1h02m03s", "45s".
std::string FormatDuration(std::int64_t seconds);

}  // namespace vexlo::control
