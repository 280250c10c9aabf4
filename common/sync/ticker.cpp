// Periodic ticks on a channel of capacity one.
#include "common/sync/ticker.h"

#include <condition_variable>
#include <mutex>

namespace vexlo::sync {

Ticker::Ticker(std::chrono::steady_clock::duration period) : period_(period) {
  task_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock lock(mutex);
    while (!wake.wait_until(lock, stop, next, [] { return false; })) {
      if (stop.stop_requested()) break;
      ticks_.TrySend(std::chrono::steady_clock::now());
      next += period_;
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace vexlo::sync
