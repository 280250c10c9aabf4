// Input that vexlo waits for before any tunnel exists (the profile file, answers on the
// terminal), bounded in size and cut short by a stop signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::cli {

// "interrupted": a wait ended because a stop signal came.
extern const Error ErrInterrupted;
// "input is too large": more than the limit was there to read.
extern const Error ErrTooLarge;

// Raised once by the task that receives SIGINT, SIGTERM or SIGHUP; every wait below that is
// given it ends as soon as it is raised, and stays ended. Thread-safe.
class StopSignal {
 public:
  static Result<std::unique_ptr<StopSignal>> New();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Records signal (the first one raised is kept) and wakes every wait.
  void Raise(int signal);
  // The first signal raised, or 0.
  int Raised() const { return signal_.load(); }
  // Readable once raised; for poll.
  int Fd() const { return fd_; }

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<int> signal_{0};
};

// Waits until fd has input (or its end) to read; ErrInterrupted when stop is raised first.
// stop may be null.
Error WaitReadable(int fd, const StopSignal* stop);

// Reads fd to its end, keeping at most limit bytes: more fails with ErrTooLarge after reading
// limit + 1 bytes, so an endless source (/dev/zero) costs no more memory than that. Works on
// files, pipes and FIFOs; ErrInterrupted when stop is raised while it waits.
Result<std::string> ReadAtMost(int fd, std::size_t limit, const StopSignal* stop);
// Opens path (without waiting for a FIFO's writer) and reads it with ReadAtMost. Errors name
// the path: "cannot read profile.json: No such file or directory", "profile.json is larger
// than 1048576 bytes".
Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit, const StopSignal* stop);

}  // namespace vexlo::cli
