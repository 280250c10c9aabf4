// The plain key=value line format of log entries.
#include "common/log/line_format.h"

#include <cstdio>

namespace vexlo::log {
namespace {

// Empty text counts as bare and is written as nothing after the equals sign. Blanks, colons and
// underscores are not bare, so "under_score" gets quotes.
bool IsBare(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  // A sequence cut off by the end of the text yields 0; this check also keeps the loop below from
  // reading past the end.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Appends value as it stands, so quoting is up to the caller. The blank after each pair is why a
// finished line has one before its line feed.
void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  line.append(key);
  line.push_back('=');
  line.append(value);
  line.push_back(' ');
}

}  // namespace

std::string FormatTime(const std::tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[32];
  // The double modulo keeps the index within 0 to 11 even for a negative month: -1 becomes 11,
  // "Dec". %2d pads a one-digit day with a blank.
  std::snprintf(buffer, sizeof buffer, "%s %2d %02d:%02d:%02d", kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

std::string QuoteIfNeeded(std::string_view text) {
  if (IsBare(text)) return std::string(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else if (std::size_t n = b >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      // The loop's own ++i covers the last byte. For the two bytes C3 A9, i moves by one here and
      // by one there.
      i += n - 1;
    } else {
      char hex[8];
      // Reached by control bytes without a short escape, by 0x7F, and by high bytes that
      // Utf8Length turned down; 0x01 becomes \x01.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatLine(const std::tm& local, Level level, std::string_view message, const Fields& fields) {
  std::string line;
  line.reserve(64 + message.size());
  AppendPair(line, "time", QuoteIfNeeded(FormatTime(local)));
  AppendPair(line, "level", LevelName(level));
  // An empty message drops the whole pair, so no "msg=" appears.
  if (!message.empty()) AppendPair(line, "msg", QuoteIfNeeded(message));
  for (const auto& [key, value] : fields) {  // std::map keeps them sorted
    if (key == "prefix") continue;
    // Keys are written unquoted, and so are values such as numbers: port=443.
    AppendPair(line, key, value.quotable ? QuoteIfNeeded(value.text) : value.text);
  }
  line.push_back('\n');
  return line;
}

}  // namespace vexlo::log
