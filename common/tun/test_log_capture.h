// Test helper: captures the log while it lives and finds entries by level and message.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/line_format.h"
#include "common/log/log.h"

namespace vexlo::tun::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetLogLevel("debug");
    log::SetOutput(writer_);
  }
  ~LogCapture() {
    log::SetOutput(log::NewStreamWriter(stderr, false));
    log::SetLogLevel("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many entries of this level ("error", "warning", "info", "debug") have this message.
  int Count(std::string_view level, std::string_view message) const {
    return CountIn(writer_->Lines(), Pattern(level, message));
  }
  // How many entries have this level.
  int CountLevel(std::string_view level) const {
    return CountIn(writer_->Lines(), "level=" + std::string(level) + " ");
  }
  // Waits until an entry of this level has this message; false at the timeout.
  bool WaitFor(std::string_view level, std::string_view message, std::chrono::milliseconds timeout) const {
    return writer_->WaitForLine(Pattern(level, message), timeout);
  }
  std::vector<std::string> Lines() const { return writer_->Lines(); }
  void Clear() { writer_->Clear(); }

 private:
  static std::string Pattern(std::string_view level, std::string_view message) {
    return "level=" + std::string(level) + " msg=" + log::QuoteIfNeeded(message) + " ";
  }
  static int CountIn(const std::vector<std::string>& lines, const std::string& pattern) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(pattern) != std::string::npos;
    }));
  }

  class Writer final : public log::Writer {
   public:
    bool Write(std::string_view line) override {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
      return true;
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    bool WaitForLine(const std::string& pattern, std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return CountIn(lines_, pattern) > 0; });
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   private:
    mutable std::mutex mutex_;  // guards lines_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
};

}  // namespace vexlo::tun::testing
