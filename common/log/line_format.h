// Formats one log entry as a key=value line (internal to the logger, tested on its own).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/log/log.h"

namespace vexlo::log {

// "Jan _2 15:04:05" of a broken-down local time.
std::string FormatTime(const std::tm& local);
// A text value as the line format writes it: bare or double-quoted with escapes.
std::string QuoteIfNeeded(std::string_view text);
// The whole line, ending in a blank and a line feed. "prefix" is left out.
std::string FormatLine(const std::tm& local, Level level, std::string_view message, const Fields& fields);
// The current local time, broken down (platform file).
std::tm LocalNow();

}  // namespace vexlo::log
