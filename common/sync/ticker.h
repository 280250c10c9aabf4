// Ticker: delivers the time on a channel at a fixed period, keeping at most one undelivered tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sync/channel.h"

namespace vexlo::sync {

// The first tick comes one period after construction. A tick that finds the previous one still
// undelivered is dropped, so a slow receiver sees at most one pending tick. Stop (or the
// destructor) ends the ticking task and joins it; C() stays valid until destruction.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<std::chrono::steady_clock::time_point>& C() { return ticks_; }
  // Idempotent. Must not be called from the ticking task (it has none to call from).
  void Stop();

 private:
  const std::chrono::steady_clock::duration period_;
  Channel<std::chrono::steady_clock::time_point> ticks_{1};
  std::mutex join_mutex_;  // serialises the join of task_
  std::mutex mutex_;       // guards stopped_
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread task_;  // last: stopped and joined before the channel dies
};

}  // namespace vexlo::sync
