// The hand-over of reports to the watcher's task.
#include "client/core/pathwatch/signals.h"

namespace vexlo::pathwatch {

// Setting the flag under the mutex keeps a waiter from missing it between its check and its sleep.
// Several calls before one Wait merge into a single report.
void Signals::Changed() {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void Signals::Resumed() {
  {
    std::lock_guard lock(mutex_);
    resumed_ = true;
  }
  wake_.notify_all();
}

void Signals::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

Source::Wake Signals::Wait(std::optional<Clock::time_point> until) {
  std::unique_lock lock(mutex_);
  auto reported = [this] { return stopped_ || resumed_ || changed_; };
  if (until) {
    // The flags are looked at before the time, so a pending report wins over an until already
    // past.
    if (!wake_.wait_until(lock, *until, reported)) return Source::Wake::kTimeout;
  } else {
    wake_.wait(lock, reported);
  }
  if (stopped_) return Source::Wake::kStopped;
  // Only the returned flag is cleared; a change pending beside a resume stays for the next Wait.
  if (resumed_) {
    resumed_ = false;
    return Source::Wake::kResumed;
  }
  changed_ = false;
  return Source::Wake::kChanged;
}

}  // namespace vexlo::pathwatch
