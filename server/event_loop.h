// EventLoop: one thread's readiness loop. Descriptors with read and write interest, deadlines
// on the loop's own timer, and wakers through which other threads hand it work. Linux: epoll
// and eventfd (event_loop_linux.cpp).
//
// Every call but Waker::Wake and Stop belongs to the loop's thread (the one that calls Run or
// RunOnce), before Run as well as from inside the handlers. Handlers run one at a time on that
// thread; a handler may add, change and remove descriptors and timers, its own included: an
// event of a descriptor removed earlier in the same round is not delivered.
//
// Timers: At and After schedule a call; Reschedule moves a timer (a later time costs nothing
// until the old time comes, so a deadline pushed back on every read stays cheap); Cancel
// drops it. A timer fires once, in time order, on the round after its time has come.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::server {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Interest in a descriptor: read, write or both. kExclusive (with kRead, given to Add only):
  // of the loops that watch the same descriptor so, one is woken per event (a shared listener).
  enum Interest : unsigned { kNone = 0, kRead = 1, kWrite = 2, kExclusive = 4 };
  struct Ready {
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error or a hang-up on the descriptor: a read or write tells which
  };
  using Handler = std::function<void(Ready)>;
  using TimerId = std::uint64_t;

  // Wakes the loop from any thread: the loop calls its callback once on a later round for any
  // number of Wake calls made before that round began. Destroyed on the loop's thread.
  class Waker {
   public:
    virtual ~Waker() = default;
    virtual void Wake() = 0;
  };

  static Result<std::unique_ptr<EventLoop>> New();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches descriptor (not owned; removed before it is closed) with interest; handler gets
  // each round's readiness. Errors are the system's.
  Error Add(int descriptor, unsigned interest, Handler handler);
  Error Modify(int descriptor, unsigned interest);
  // Stops watching descriptor; nothing more of it is delivered, even in this round.
  void Remove(int descriptor);
  std::size_t Descriptors() const { return slots_by_descriptor_.size(); }

  TimerId At(Clock::time_point when, std::function<void()> callback);
  TimerId After(Clock::duration delay, std::function<void()> callback) { return At(Now() + delay, std::move(callback)); }
  // False when the timer has fired or was cancelled.
  bool Reschedule(TimerId timer, Clock::time_point when);
  void Cancel(TimerId timer);
  std::size_t Timers() const { return timers_.size(); }

  // A waker whose Wake has the loop call callback.
  Result<std::unique_ptr<Waker>> NewWaker(std::function<void()> callback);

  // The time of this round (taken when the loop woke); Clock::now() before the first round.
  Clock::time_point Now() const;
  // One round: waits until a descriptor is ready, a waker was woken, the next timer is due or
  // max_wait has passed, then runs the handlers and due timers.
  Error RunOnce(Clock::duration max_wait);
  // Rounds until Stop; an error of the system's wait ends it.
  Error Run();
  // Ends Run after the round under way. Any thread.
  void Stop();

 private:
  struct Slot {
    int descriptor = -1;
    std::uint32_t generation = 0;
    Handler handler;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> callback;
    std::uint32_t queued = 0;  // its entries in due_
  };
  struct Due {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Due& other) const { return when > other.when || (when == other.when && id > other.id); }
  };
  class EventWaker;

  EventLoop(int poller, int stop_event);
  void RunTimers();
  int WaitMilliseconds(Clock::duration max_wait) const;

  const int poller_;
  const int stop_event_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<int, std::uint32_t> slots_by_descriptor_;
  std::unordered_map<TimerId, Timer> timers_;
  // Each live timer has an entry at or before its time; entries of cancelled or moved timers
  // are dropped when they come up.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  TimerId next_timer_ = 1;
  Clock::time_point now_{};
  bool stopping_ = false;  // the loop's own copy, set when the stop event is seen
};

}  // namespace vexlo::server
