// StopSource and StopToken: a cancellation signal that blocking waits can be woken by.
//
// The standard library's stop tokens would do, but their callbacks wait for each other with
// atomic waits, and MinGW's C++ library (GCC 12) can lose such a wake-up: a task that was
// stopped while it waited could hang for good. These use only a mutex and condition variables.
//
// A waiter that wants to be woken by a stop registers a notifier (StopWaker) for the time of
// its wait. RequestStop calls every notifier once, under the signal's own lock, so a notifier
// must only lock the waiter's mutex and notify; it must never wait. A waiter creates its
// StopWaker before it takes its own mutex and destroys it after releasing that mutex.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vexlo::sync {

namespace detail {
struct StopState {
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards notifiers; held while they run
  std::list<std::function<void()>> notifiers;
};
}  // namespace detail

// A view of a StopSource's signal. A default-made token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool StopRequested() const { return state_ && state_->stopped.load(); }
  bool StopPossible() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopWaker;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Owns a signal; copies share it. Thread-safe.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}
  StopToken Token() const { return StopToken(state_); }
  bool StopRequested() const { return state_->stopped.load(); }
  // Sets the signal and runs every registered notifier; true for the call that set it.
  bool RequestStop() {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.exchange(true)) return false;
    for (auto& notify : state_->notifiers) notify();
    return true;
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Registers notify with token's signal for the waker's lifetime. When the signal is already
// set, notify is not called: the waiter sees StopRequested() before it waits.
class StopWaker {
 public:
  StopWaker(const StopToken& token, std::function<void()> notify) : state_(token.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.load()) {
      state_.reset();
      return;
    }
    entry_ = state_->notifiers.insert(state_->notifiers.end(), std::move(notify));
  }
  ~StopWaker() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notifiers.erase(entry_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::list<std::function<void()>>::iterator entry_;
};

}  // namespace vexlo::sync
