// ServerLoop on Linux: accept4 on the shared listener, non-blocking reads of the loop's queue.
#include "server/server_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log/log.h"
#include "server/client_session.h"

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;

// Work of one readiness event, so that no source of work starves the others: connections
// accepted, reads from the device (each may stand for many packets with offload).
constexpr int kAcceptsPerRound = 32;
constexpr int kDeviceReadsPerRound = 64;
constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
constexpr std::chrono::milliseconds kAcceptBackoffMost{1000};

}  // namespace

// A step that fails returns its error and destroys the half-built loop, so the destructor must
// cope with wakers not set yet. The callbacks' raw pointer stays valid because the heap object
// does not move and owns both wakers.
Result<std::unique_ptr<ServerLoop>> ServerLoop::New(std::size_t index, Counters& counters,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts) {
  auto events = EventLoop::New();
  if (!events) return events.error();
  std::unique_ptr<ServerLoop> loop(new ServerLoop(index, counters, std::move(failed_accepts), std::move(*events)));
  auto tasks = loop->events_->NewWaker([l = loop.get()] { l->RunTasks(); });
  if (!tasks) return tasks.error();
  loop->task_waker_ = std::move(*tasks);
  auto handoffs = loop->events_->NewWaker([l = loop.get()] {
    l->taken_.clear();
    l->handoffs_.TakeAll(l->taken_);
    l->Deliver(l->taken_);
  });
  if (!handoffs) return handoffs.error();
  loop->handoff_waker_ = std::move(*handoffs);
  loop->handoffs_.Bind(loop->handoff_waker_.get());
  return loop;
}

ServerLoop::ServerLoop(std::size_t index, Counters& counters,
                       std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts, std::unique_ptr<EventLoop> events)
    : index_(index), counters_(counters), events_(std::move(events)), failed_accepts_(std::move(failed_accepts)) {}

// The thread must be gone before anything it uses is taken apart, so Stop and Join come first.
// Watches and wakers are given up while events_ still exists. The listener is only unwatched here,
// not closed.
ServerLoop::~ServerLoop() {
  Stop();
  Join();
  sessions_.clear();
  if (listener_ >= 0) events_->Remove(listener_);
  if (device_) events_->Remove(device_->ReadinessHandle());
  task_waker_.reset();
  handoff_waker_.reset();
}

Error ServerLoop::WatchListener(int listener, Acceptor accept) {
  listener_ = listener;
  accept_ = std::move(accept);
  return events_->Add(listener_, EventLoop::kRead | EventLoop::kExclusive, [this](EventLoop::Ready) { AcceptReady(); });
}

void ServerLoop::IgnoreListener() {
  if (listener_ < 0) return;
  events_->Remove(listener_);
  // Besides making a second call harmless, -1 tells a pending back-off timer not to watch the
  // listener again.
  listener_ = -1;
}

void ServerLoop::AcceptReady() {
  if (listener_ < 0) return;
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) return;
      // Out of descriptors or memory: the connection stays in the backlog. This loop stops
      // watching the listener for a while, longer each time, and says so once.
      counters_.accept_errors.fetch_add(1);
      // fetch_add returns the value before the addition, so only the failure that finds 0 logs the
      // warning. The exchange after a successful accept reports the total and sets the count back
      // to 0.
      if (failed_accepts_->fetch_add(1) == 0) {
        log::Warn("accept error: accept: ", std::strerror(code), "; retrying with back-off");
      }
      events_->Remove(listener_);
      // Step 0 waits 10 ms, step 1 20 ms, step 6 640 ms; step 7 gives 1280 ms, which the cap below
      // cuts to 1000 ms. The limit of 7 keeps the shift small while the step goes on counting.
      auto backoff = kAcceptBackoffFirst * (1 << std::min(backoff_step_++, 7));
      events_->After(std::min<std::chrono::milliseconds>(backoff, kAcceptBackoffMost), [this] {
        if (listener_ < 0) return;
        (void)events_->Add(listener_, EventLoop::kRead | EventLoop::kExclusive,
                           [this](EventLoop::Ready) { AcceptReady(); });
      });
      return;
    }
    backoff_step_ = 0;
    if (const std::uint64_t failed = failed_accepts_->exchange(0); failed > 0) {
      log::Info("accepting again after ", failed, " failed accepts");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor passes to the acceptor here; this loop neither keeps nor closes it.
    accept_(*this, fd);
  }
}

Error ServerLoop::WatchDevice(std::shared_ptr<tun::TapAdapter> queue, std::size_t buffer_size, Router route,
                              std::function<void(Error)> failed) {
  device_ = std::move(queue);
  device_buffer_ = buffer_size;
  route_ = std::move(route);
  device_failed_ = std::move(failed);
  return events_->Add(device_->ReadinessHandle(), EventLoop::kRead, [this](EventLoop::Ready) { ReadDevice(); });
}

void ServerLoop::ReadDevice() {
  std::vector<tun::Packet> batch;
  // What has been read so far goes to the router as one batch.
  auto route_read = [&] {
    if (read_.empty()) return;
    batch.assign(std::make_move_iterator(read_.begin()), std::make_move_iterator(read_.end()));
    // Emptied before the router runs, so that an exception from it cannot bring the same packets
    // back in the next round.
    read_.clear();
    route_(*this, batch);
  };
  for (int i = 0; i < kDeviceReadsPerRound; ++i) {
    const std::size_t before = read_.size();
    if (Error error = device_->ReadManyFor(read_, device_buffer_, 0ms)) {
      // Unwatched first, so the failed device raises no further events here; packets read before
      // the error still reach the router before the failure is reported.
      events_->Remove(device_->ReadinessHandle());
      route_read();
      if (device_failed_) device_failed_(std::move(error));
      return;
    }
    if (read_.size() == before) break;  // nothing more queued
    if (read_.size() >= tun::kMaxBatch) route_read();
  }
  route_read();
}

Error ServerLoop::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start an event loop: ") + e.what());
  }
  return Error();
}

// An exception from a callback is logged and the event loop entered again, so one such callback
// does not end the thread. A normal return or an Error from events_->Run does.
void ServerLoop::Run() {
  for (;;) {
    try {
      if (Error error = events_->Run()) log::Error("event loop ", index_, ": ", error);
      return;
    } catch (const std::exception& e) {
      log::Error("event loop ", index_, ": ", e.what());
    } catch (...) {
      log::Error("event loop ", index_, ": unknown fault");
    }
  }
}

// Only the task that finds the queue empty wakes the loop. RunTasks takes the whole queue in one
// swap, so for three tasks posted before it runs, the first one's wake serves all. After Stop, a
// task is dropped without telling the caller.
void ServerLoop::Post(Task task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > 1) return;  // woken already
  }
  task_waker_->Wake();
}

// Tasks run outside the lock, so a task may itself call Post; the new one lands in the emptied
// queue and wakes the loop again.
void ServerLoop::RunTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task();
}

bool ServerLoop::Hand(Handoff& handoff) { return handoffs_.Push(handoff); }

// A session can end between the handoff and its delivery; the packets then count as dropped_out.
// sessions_ has no lock, so the methods that touch it must not run at once on different threads.
void ServerLoop::Deliver(std::vector<Handoff>& handoffs) {
  for (Handoff& handoff : handoffs) {
    auto it = sessions_.find(handoff.id);
    if (it == sessions_.end()) {
      counters_.dropped_out.fetch_add(handoff.packets.size());
      continue;
    }
    it->second->Deliver(std::move(handoff.packets));
  }
  handoffs.clear();
}

void ServerLoop::Stop() {
  {
    std::lock_guard lock(tasks_mutex_);
    stopped_ = true;
  }
  events_->Stop();
}

void ServerLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void ServerLoop::Adopt(std::shared_ptr<ClientSession> session) {
  const std::uint64_t id = session->Id();
  sessions_[id] = std::move(session);
}

void ServerLoop::Forget(std::uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The session may be the one whose call got here: it goes once this round is over.
  std::shared_ptr<ClientSession> gone = std::move(it->second);
  sessions_.erase(it);
  // The callback does nothing: its copy of the pointer is what keeps the session alive after this
  // function's own reference ends.
  events_->After(std::chrono::steady_clock::duration::zero(), [gone] {});
}

std::shared_ptr<ClientSession> ServerLoop::Find(std::uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Unlike Forget, this lets go of the sessions at once, so it must not be reached from within a
// session's own call.
void ServerLoop::DropSessions() { sessions_.clear(); }

}  // namespace vexlo::server
