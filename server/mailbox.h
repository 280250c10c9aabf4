// Mailbox<T>: a bounded ring through which any thread hands values to one event loop, woken
// through the loop's waker only when the ring was empty, so a burst costs one wake-up. The
// loop takes everything queued in one go (TakeAll); a full ring refuses the value (the caller
// drops and counts it), so no producer ever waits for a loop.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "server/event_loop.h"

namespace vexlo::server {

template <typename T>
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  // The loop's waker, woken when the ring goes from empty to non-empty; set once, before the
  // first Push.
  void Bind(EventLoop::Waker* waker) { waker_ = waker; }

  // Queues value; false (and value is left as it was) when the ring is full. Any thread.
  bool Push(T& value) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (count_ == slots_.size()) return false;
      slots_[(head_ + count_) % slots_.size()] = std::move(value);
      wake = count_++ == 0;
    }
    if (wake && waker_ != nullptr) waker_->Wake();
    return true;
  }
  bool Push(T&& value) { return Push(value); }

  // Moves every queued value to the back of out, oldest first. The loop's thread.
  void TakeAll(std::vector<T>& out) {
    std::lock_guard lock(mutex_);
    for (; count_ > 0; --count_) {
      out.push_back(std::move(*slots_[head_]));
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
    }
  }

  std::size_t Capacity() const { return slots_.size(); }

 private:
  EventLoop::Waker* waker_ = nullptr;
  std::mutex mutex_;  // guards the ring
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vexlo::server
