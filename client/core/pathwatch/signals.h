// Signals: the hand-over between whatever reports the host's changes (the operating system's
// callbacks, or a test) and the watcher's waiting task. Private to the path watcher.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/core/pathwatch/path_watch.h"

namespace vexlo::pathwatch {

class Signals {
 public:
  // From any thread; never blocks for long.
  void Changed();
  void Resumed();
  void Stop();
  // Source::Wait on top of the signals: a stop first, then a resume, then a change. Each
  // report is taken by the one Wait that returns it.
  Source::Wake Wait(std::optional<Clock::time_point> until);

 private:
  std::mutex mutex_;  // guards the flags
  std::condition_variable wake_;
  bool changed_ = false;
  bool resumed_ = false;
  bool stopped_ = false;
};

}  // namespace vexlo::pathwatch
