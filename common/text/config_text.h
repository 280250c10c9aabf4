// Configuration files of the Linux programs: one setting per line, "name value" or
// "name = value", with the names of the long flags without their dashes; blank lines and
// lines starting with '#' are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::text {

using ConfigSettings = std::vector<std::pair<std::string, std::string>>;

// One setting with the number of its line (from 1), for errors about its value.
struct ConfigLine {
  std::size_t number = 0;
  std::string name;
  std::string value;
};

// The settings of a configuration file's text with their line numbers, in order; errors name
// the line.
Result<std::vector<ConfigLine>> ParseConfigLines(std::string_view text);

// The name/value pairs of a configuration file's text, in order; errors name the line.
Result<ConfigSettings> ParseConfigText(std::string_view text);

// Reads a configuration file of at most 1 MiB and parses it; errors name the file.
Result<ConfigSettings> ReadConfigFile(const std::string& path);

}  // namespace vexlo::text
