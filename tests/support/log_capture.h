// Test helpers for the log: a writer that keeps every line, and a capture that sends the log
// to such a writer while it lives.
//
// Usage:
//   vexlo::testing::LogCapture log;                      // level "debug" until it goes
//   DoSomething();
//   EXPECT_EQ(log.Count("warning", "retrying"), 1);      // entries of that level and message
//   EXPECT_TRUE(log.WaitFor("info", "connected", 10s));  // bounded wait for an entry
//   EXPECT_NE(log.Text().find("msg=\"x"), std::string::npos);
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace vexlo::testing {

// How long WaitFor waits when the caller names no timeout.
inline constexpr std::chrono::milliseconds kLogWait{10000};

// Keeps every line written to it, in order. Thread-safe.
class LogLines final : public log::Writer {
 public:
  bool Write(std::string_view line) override;

  std::vector<std::string> Lines() const;
  // Every line joined, as written (each line ends in its own line feed).
  std::string Text() const;
  // How many entries of this level ("error", "warning", "info", "debug") have exactly this
  // message.
  int Count(std::string_view level, std::string_view message) const;
  // How many entries have this level.
  int CountLevel(std::string_view level) const;
  // Waits until an entry of this level has this message; false at the timeout.
  bool WaitFor(std::string_view level, std::string_view message, std::chrono::milliseconds timeout = kLogWait) const;
  void Clear();

 private:
  int CountLocked(const std::string& pattern) const;

  mutable std::mutex mutex_;  // guards lines_
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// While it lives, the log goes to a LogLines at the given level; afterwards it goes to
// standard error again at level "info".
class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return lines_->Lines(); }
  std::string Text() const { return lines_->Text(); }
  int Count(std::string_view level, std::string_view message) const { return lines_->Count(level, message); }
  int CountLevel(std::string_view level) const { return lines_->CountLevel(level); }
  bool WaitFor(std::string_view level, std::string_view message, std::chrono::milliseconds timeout = kLogWait) const {
    return lines_->WaitFor(level, message, timeout);
  }
  void Clear() { lines_->Clear(); }

 private:
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

}  // namespace vexlo::testing
