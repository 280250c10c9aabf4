// Linux: epoll for readiness (level-triggered), one eventfd per waker and one for Stop.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "server/event_loop.h"

namespace vexlo::server {
namespace {

// Runs one thread's descriptors and timers over a single epoll instance. Add puts a handler in a
// slot and gives epoll a key naming that slot and its generation; RunOnce waits, finds the
// handlers again through the keys, and then runs the due timers. Timers live in a map by id, with
// a heap of times beside it that may hold outdated entries. Other threads touch none of this
// state: Wake and Stop just write to an eventfd, which ends the wait.
Error SystemError(const std::string& what, int code) { return Error::New(what + ": " + std::strerror(code)); }

// No slot's key in practice: it would take slot and generation both at their 32-bit maximum.
constexpr std::uint64_t kStopKey = ~std::uint64_t{0};
// Descriptors beyond this number are not lost: being level-triggered, they are reported in a later
// round.
constexpr std::size_t kEventsPerRound = 256;

// Generation in the upper half, slot in the lower: slot 3 of generation 2 gives 2 * 2^32 + 3 =
// 8589934595.
std::uint64_t Key(std::uint32_t slot, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | slot;
}

std::uint32_t EpollEvents(unsigned interest) {
  std::uint32_t events = 0;
  // An exclusive watch takes no hang-up flag (the system refuses it); a listener has none.
  if (interest & EventLoop::kRead) events |= (interest & EventLoop::kExclusive) ? EPOLLIN : EPOLLIN | EPOLLRDHUP;
  if (interest & EventLoop::kWrite) events |= EPOLLOUT;
  if (interest & EventLoop::kExclusive) events |= EPOLLEXCLUSIVE;
  return events;
}

// One read resets the eventfd's count to zero, however many writes raised it. Left unread, it
// would end every wait at once.
void Drain(int event) {
  std::uint64_t count = 0;
  (void)!read(event, &count, sizeof count);
}

}  // namespace

class EventLoop::EventWaker final : public Waker {
 public:
  EventWaker(EventLoop& loop, int event) : loop_(loop), event_(event) {}
  ~EventWaker() override {
    // Removed while the number is still ours; once closed, it could already belong to another
    // descriptor.
    loop_.Remove(event_);
    close(event_);
  }
  void Wake() override {
    std::uint64_t one = 1;
    (void)!write(event_, &one, sizeof one);
  }

 private:
  // The loop must outlive its wakers, since the destructor calls into it.
  EventLoop& loop_;
  const int event_;
};

Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return SystemError("epoll_create1", errno);
  int stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_event < 0) {
    // Saved first, as close may change errno.
    int code = errno;
    close(poller);
    return SystemError("eventfd", code);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kStopKey;
  if (epoll_ctl(poller, EPOLL_CTL_ADD, stop_event, &event) != 0) {
    int code = errno;
    close(stop_event);
    close(poller);
    return SystemError("epoll_ctl", code);
  }
  return std::unique_ptr<EventLoop>(new EventLoop(poller, stop_event));
}

EventLoop::EventLoop(int poller, int stop_event) : poller_(poller), stop_event_(stop_event) {}

EventLoop::~EventLoop() {
  close(stop_event_);
  close(poller_);
}

Error EventLoop::Add(int descriptor, unsigned interest, Handler handler) {
  if (slots_by_descriptor_.contains(descriptor)) return Error::New("descriptor already watched");
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& entry = slots_[slot];
  epoll_event event{};
  event.events = EpollEvents(interest);
  // The generation carries on from the slot's last user, so that user's leftover events do not
  // match.
  event.data.u64 = Key(slot, entry.generation);
  if (epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
    // The handler and the map are not yet touched, so giving back the slot undoes the attempt.
    free_slots_.push_back(slot);
    return SystemError("epoll_ctl add", errno);
  }
  entry.descriptor = descriptor;
  entry.handler = std::move(handler);
  slots_by_descriptor_.emplace(descriptor, slot);
  return Error();
}

// Replaces the whole interest but keeps the key: an event already fetched in this round is still
// delivered.
Error EventLoop::Modify(int descriptor, unsigned interest) {
  auto found = slots_by_descriptor_.find(descriptor);
  if (found == slots_by_descriptor_.end()) return Error::New("descriptor not watched");
  epoll_event event{};
  event.events = EpollEvents(interest);
  event.data.u64 = Key(found->second, slots_[found->second].generation);
  if (epoll_ctl(poller_, EPOLL_CTL_MOD, descriptor, &event) != 0) return SystemError("epoll_ctl modify", errno);
  return Error();
}

void EventLoop::Remove(int descriptor) {
  auto found = slots_by_descriptor_.find(descriptor);
  if (found == slots_by_descriptor_.end()) return;
  (void)epoll_ctl(poller_, EPOLL_CTL_DEL, descriptor, nullptr);
  Slot& entry = slots_[found->second];
  // A new generation makes the events of this round that name the old one stale. The
  // handler may be the one running now: it is moved out rather than destroyed in place.
  ++entry.generation;
  entry.descriptor = -1;
  // Destroyed on return, when the tables are consistent again, in case its captures call the loop
  // as they go.
  Handler gone = std::move(entry.handler);
  entry.handler = nullptr;
  free_slots_.push_back(found->second);
  slots_by_descriptor_.erase(found);
}

// Ids count up from 1 and are not reused, so a late Cancel cannot hit another timer.
EventLoop::TimerId EventLoop::At(Clock::time_point when, std::function<void()> callback) {
  TimerId id = next_timer_++;
  timers_.emplace(id, Timer{when, std::move(callback), 1});
  due_.push(Due{when, id});
  return id;
}

bool EventLoop::Reschedule(TimerId timer, Clock::time_point when) {
  auto found = timers_.find(timer);
  if (found == timers_.end()) return false;
  // A later time keeps the old entry, which finds the new time when it comes up.
  if (when < found->second.when) {
    // The heap cannot move an entry, so an earlier time gets one of its own; otherwise the loop
    // could sleep until the old time.
    due_.push(Due{when, timer});
    ++found->second.queued;
  }
  found->second.when = when;
  return true;
}

// The heap entry stays behind; RunTimers drops it when its id is no longer found.
void EventLoop::Cancel(TimerId timer) { timers_.erase(timer); }

Result<std::unique_ptr<EventLoop::Waker>> EventLoop::NewWaker(std::function<void()> callback) {
  int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) return SystemError("eventfd", errno);
  if (Error error = Add(event, kRead, [event, callback = std::move(callback)](Ready) {
        // Drained before the callback: a Wake during the callback then raises the count again and
        // brings another round, instead of being wiped out.
        Drain(event);
        callback();
      })) {
    close(event);
    return error;
  }
  return std::unique_ptr<Waker>(std::make_unique<EventWaker>(*this, event));
}

EventLoop::Clock::time_point EventLoop::Now() const { return now_ == Clock::time_point{} ? Clock::now() : now_; }

int EventLoop::WaitMilliseconds(Clock::duration max_wait) const {
  Clock::duration wait = max_wait;
  // The earliest entry may be stale (cancelled or moved later): waking for it early costs
  // one empty round.
  if (!due_.empty()) wait = std::min(wait, due_.top().when - Clock::now());
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up: 0.4 ms cut to 0 would spin until the timer is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // The cap keeps the value within int; a longer wait just ends in an empty round.
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

Error EventLoop::RunOnce(Clock::duration max_wait) {
  std::array<epoll_event, kEventsPerRound> events;
  int count = epoll_wait(poller_, events.data(), static_cast<int>(events.size()), WaitMilliseconds(max_wait));
  if (count < 0) {
    if (errno == EINTR) return Error();
    return SystemError("epoll_wait", errno);
  }
  now_ = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kStopKey) {
      Drain(stop_event_);
      // Only noted here: the rest of this round's events and its timers still run.
      stopping_ = true;
      continue;
    }
    const auto slot = static_cast<std::uint32_t>(key);
    const auto generation = static_cast<std::uint32_t>(key >> 32);
    // If slot 3 was removed earlier in this round at generation 2, it is now at 3 and the old
    // event is skipped, even when the slot has a new user.
    if (slot >= slots_.size() || slots_[slot].generation != generation || !slots_[slot].handler) continue;
    const std::uint32_t bits = events[i].events;
    Ready ready;
    ready.readable = (bits & (EPOLLIN | EPOLLRDHUP)) != 0;
    ready.writable = (bits & EPOLLOUT) != 0;
    ready.failed = (bits & (EPOLLERR | EPOLLHUP)) != 0;
    // A copy: the handler may remove its own descriptor.
    Handler handler = slots_[slot].handler;
    handler(ready);
  }
  // After the handlers, so that a read can push back its deadline before the deadline is checked.
  RunTimers();
  return Error();
}

void EventLoop::RunTimers() {
  // Read once: a timer that falls due while callbacks run waits for the next round.
  const Clock::time_point now = Clock::now();
  now_ = now;
  while (!due_.empty() && due_.top().when <= now) {
    const Due due = due_.top();
    due_.pop();
    auto found = timers_.find(due.id);
    if (found == timers_.end()) continue;
    Timer& timer = found->second;
    --timer.queued;
    if (timer.when > now) {
      // Moved later: the last of its entries to come up is queued again for the new time.
      if (timer.queued == 0) {
        due_.push(Due{timer.when, due.id});
        ++timer.queued;
      }
      continue;
    }
    // Moved out and erased before the call, as the callback may add or cancel timers and so change
    // the map.
    std::function<void()> callback = std::move(timer.callback);
    timers_.erase(found);
    callback();
  }
}

Error EventLoop::Run() {
  while (!stopping_) {
    if (Error error = RunOnce(std::chrono::seconds(60))) return error;
  }
  return Error();
}

// Leaves stopping_ to the loop's thread. The eventfd keeps its count, so a Stop before Run still
// ends it after one round.
void EventLoop::Stop() {
  std::uint64_t one = 1;
  (void)!write(stop_event_, &one, sizeof one);
}

}  // namespace vexlo::server
