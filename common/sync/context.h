// Context: a cancellation signal that tasks can wait on with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexlo::sync {

// Thread-safe. Once cancelled it stays cancelled.
class Context {
 public:
  // Idempotent; wakes every waiter.
  void Cancel();
  // True once Cancel has run.
  bool Done() const;
  // Blocks until cancelled or the timeout has passed; returns Done().
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  // Blocks until cancelled.
  void Wait() const;

 private:
  mutable std::mutex mutex_;  // guards cancelled_
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

}  // namespace vexlo::sync
