// SharedSlot: one process-wide, replaceable shared object (a command runner, a route query, a
// DNS configurator) that start-up or a test sets and any task reads.
#pragma once

#include <memory>
#include <mutex>

namespace vexlo::sync {

// Instances live for the whole process: make them with `static SharedSlot<T>* s = new ...`, so
// that tasks still running at exit never read a destroyed slot. Thread-safe.
template <class T>
class SharedSlot {
 public:
  // Puts value in the slot and returns what it held.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }
  // What the slot holds; empty when nothing was set.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // What the slot holds, filled first with make() when it is empty.
  template <class Make>
  std::shared_ptr<T> GetOr(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make();
    return value_;
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  std::shared_ptr<T> value_;
};

}  // namespace vexlo::sync
