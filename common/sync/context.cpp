// Cancellation signal.
#include "common/sync/context.h"

namespace vexlo::sync {

// Latches a flag under the same mutex the waits test it under, so a cancel just before a wait is
// not missed.
void Context::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

bool Context::Done() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Context::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // Yields the flag as last tested, so a cancel seen at the timeout still returns true.
  return changed_.wait_for(lock, timeout, [&] { return cancelled_; });
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_; });
}

}  // namespace vexlo::sync
