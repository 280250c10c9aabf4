// Channel<T>: a bounded, closable queue between tasks (capacity 0 is a hand-over).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/sync/stop.h"

namespace vexlo::sync {

enum class RecvStatus { kValue, kClosed, kTimeout };

// Thread-safe. Send blocks while the channel is full (with capacity 0: until a receiver has
// taken the value); Recv blocks until a value arrives or the channel is closed and drained.
// After Close, Send fails at once and values already queued can still be received.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Returns false when the channel is (or becomes) closed before the value was accepted.
  bool Send(T value) { return SendImpl(std::move(value), nullptr); }
  // As Send, but also gives up (returning false) when stop is requested.
  bool Send(T value, const StopToken& stop) { return SendImpl(std::move(value), &stop); }
  // As Send(value, stop), also giving up (returning false, the value not queued) at the deadline.
  bool SendUntil(T value, std::chrono::steady_clock::time_point deadline, const StopToken& stop = {}) {
    return SendImpl(std::move(value), &stop, deadline);
  }

  // Never blocks: true when the value was queued (capacity 0: a receiver was waiting).
  bool TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ <= queue_.size() : queue_.size() >= capacity_) return false;
    Push(std::move(value));
    return true;
  }

  // The next value, or nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    --waiting_receivers_;
    return PopLocked();
  }

  // As Recv, giving up at the deadline (status kTimeout) or when stop is requested (kClosed).
  template <typename Clock, typename Duration>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Duration> deadline, RecvStatus* status = nullptr,
                             const StopToken& stop = {}) {
    StopWaker waker(stop, Notifier());  // outlives the lock below
    std::unique_lock lock(mutex_);
    ++waiting_receivers_;
    changed_.notify_all();
    changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_ || stop.StopRequested(); });
    --waiting_receivers_;
    std::optional<T> value = PopLocked();
    if (status) {
      *status = value ? RecvStatus::kValue : (closed_ || stop.StopRequested()) ? RecvStatus::kClosed : RecvStatus::kTimeout;
    }
    return value;
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr,
                           const StopToken& stop = {}) {
    return RecvUntil(std::chrono::steady_clock::now() + timeout, status, stop);
  }

  // Never blocks: the next queued value, if any.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent; wakes every blocked Send and Recv.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // Wakes this channel's waiters; given to a StopWaker.
  std::function<void()> Notifier() {
    return [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
  }

  bool SendImpl(T value, const StopToken* stop,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    const StopToken none;
    const StopToken& token = stop ? *stop : none;
    StopWaker waker(token, Notifier());  // outlives the lock below
    std::unique_lock lock(mutex_);
    auto wait = [&](auto done) {
      if (deadline) {
        changed_.wait_until(lock, *deadline, done);
      } else {
        changed_.wait(lock, done);
      }
    };
    std::size_t room = capacity_ == 0 ? 1 : capacity_;
    wait([&] { return closed_ || queue_.size() < room || token.StopRequested(); });
    if (closed_ || queue_.size() >= room) return false;
    Push(std::move(value));
    if (capacity_ != 0) return true;
    // Hand-over: wait until a receiver has taken exactly this value.
    std::uint64_t mine = pushed_;
    wait([&] { return popped_ >= mine || closed_ || token.StopRequested(); });
    if (popped_ >= mine) return true;
    queue_.pop_back();  // not taken: withdraw it (it is the only queued value)
    ++popped_;
    changed_.notify_all();
    return false;
  }

  void Push(T value) {
    queue_.push_back(std::move(value));
    ++pushed_;
    changed_.notify_all();
  }

  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++popped_;
    changed_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<T> queue_;
  std::size_t waiting_receivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace vexlo::sync
