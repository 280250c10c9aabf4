// Parsing of "name value" configuration files.
#include "common/text/config_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace vexlo::text {
namespace {

constexpr std::size_t kMaxConfigSize = 1 << 20;

// Returns a view into the same text, without copying. Dropping "\r" lets files with CRLF line ends
// parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<ConfigLine>> ParseConfigLines(std::string_view text) {
  std::vector<ConfigLine> out;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    ++number;
    auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack its "\n". Then end is npos, and end + 1 would wrap to 0 and remove
    // nothing, so the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto split = line.find_first_of(" \t=");
    // The line is trimmed, so a separator at 0 can only be "=", which means the name is missing.
    if (split == std::string_view::npos || split == 0) {
      return Error::New("config line " + std::to_string(number) + ": expected \"name value\"");
    }
    std::string_view name = line.substr(0, split);
    std::string_view value = Trim(line.substr(split));
    // Removes one "=" only, so "a==b" gives the value "=b". Blanks inside a value stay.
    if (!value.empty() && value.front() == '=') value = Trim(value.substr(1));
    if (value.empty()) return Error::New("config line " + std::to_string(number) + ": missing value for " +
                                         std::string(name));
    out.push_back(ConfigLine{number, std::string(name), std::string(value)});
  }
  return out;
}

Result<ConfigSettings> ParseConfigText(std::string_view text) {
  auto lines = ParseConfigLines(text);
  if (!lines) return lines.error();
  ConfigSettings out;
  out.reserve(lines->size());
  for (ConfigLine& line : *lines) out.emplace_back(std::move(line.name), std::move(line.value));
  return out;
}

Result<ConfigSettings> ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  // One byte above the limit, so that a file that is too large can be told from one of exactly the
  // limit.
  std::string text(kMaxConfigSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eof and fail set, which is normal here; only
  // bad means a read error.
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigSize) return Error::New(path + ": larger than 1 MiB");
  auto settings = ParseConfigText(text);
  if (!settings) return Wrap(path + ": ", settings.error());
  return settings;
}

}  // namespace vexlo::text
