/*
 * Stores log lines under a mutex and answers queries by searching them for a text pattern built
 * from level and message. LogCapture points the process-wide log at such a store, and its
 * destructor sets fixed defaults instead of the earlier state, so captures should not be nested.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

#include "common/log/line_format.h"

namespace vexlo::testing {
namespace {

// The part of a line that names its level and message; the message is written as the line
// format writes it (quoted when it needs quotes).
std::string EntryPattern(std::string_view level, std::string_view message) {
  // The closing space ends the match: "msg=late " does not match a line with "msg=later ".
  return "level=" + std::string(level) + " msg=" + log::QuoteIfNeeded(message) + " ";
}

}  // namespace

bool LogLines::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  changed_.notify_all();
  return true;
}

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogLines::Text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line;
  return text;
}

int LogLines::Count(std::string_view level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return CountLocked(EntryPattern(level, message));
}

int LogLines::CountLevel(std::string_view level) const {
  std::lock_guard lock(mutex_);
  return CountLocked("level=" + std::string(level) + " ");
}

bool LogLines::WaitFor(std::string_view level, std::string_view message, std::chrono::milliseconds timeout) const {
  const std::string pattern = EntryPattern(level, message);
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting too, so an entry already stored returns at once; the
  // lock is released while waiting, which lets Write add lines.
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(pattern) > 0; });
}

void LogLines::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

int LogLines::CountLocked(const std::string& pattern) const {
  // Counts lines, not occurrences.
  return static_cast<int>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(pattern) != std::string::npos; }));
}

LogCapture::LogCapture(std::string_view level) {
  log::SetLogLevel(level);
  log::SetOutput(lines_);
}

LogCapture::~LogCapture() {
  log::SetOutput(log::NewStreamWriter(stderr, false));
  log::SetLogLevel("info");
}

}  // namespace vexlo::testing
