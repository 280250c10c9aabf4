// A gate for the calls into an object that is closed while other tasks may still call it:
// once shut, no call gets in, and the closer waits until the calls inside have left.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vexlo::sync {

class CallGate {
 public:
  // True when the caller got in; it must Leave. False once the gate is shut.
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) idle_.notify_all();
  }

  // Shuts the gate; true for the first call only. Calls already inside go on.
  bool Shut() {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    shut_ = true;
    return true;
  }
  // Returns when no call is inside (at once when none is).
  void WaitUntilEmpty() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return inside_ == 0; });
  }
  // Shut, then WaitUntilEmpty.
  bool Close() {
    bool first = Shut();
    WaitUntilEmpty();
    return first;
  }

  // Enter for the length of a scope.
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(gate), inside_(gate.Enter()) {}
    ~Pass() {
      if (inside_) gate_.Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return inside_; }

   private:
    CallGate& gate_;
    bool inside_;
  };

 private:
  std::mutex mutex_;  // guards shut_ and inside_
  std::condition_variable idle_;
  bool shut_ = false;
  int inside_ = 0;
};

}  // namespace vexlo::sync
