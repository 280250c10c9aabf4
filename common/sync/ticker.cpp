// Periodic ticks on a channel of capacity one.
#include "common/sync/ticker.h"

#include <condition_variable>
#include <mutex>

namespace vexlo::sync {

Ticker::Ticker(std::chrono::steady_clock::duration period) : period_(period) {
  task_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopped_; })) {
      ticks_.TrySend(std::chrono::steady_clock::now());
      // Counts from the previous deadline, not from the current time, so a late wake-up does not
      // shift the ticks after it.
      next += period_;
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    // This lock must be released before the join below: the task has to reacquire mutex_ to see
    // stopped_ and leave its loop.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }
  std::lock_guard lock(join_mutex_);
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

}  // namespace vexlo::sync
