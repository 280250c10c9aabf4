// The protocol session: framed sends under one lock, the receive and ping tasks, and Close.
#include "common/protocols/simpletunnelext/protocol.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/log/log.h"
#include "common/os/stack_trace.h"

namespace vexlo::simpletunnelext {
namespace {

using Duration = std::chrono::steady_clock::duration;

std::atomic<Duration::rep> g_ping_interval{Duration(SimpleTunnelExtProtocol::kPingInterval).count()};
std::atomic<Duration::rep> g_read_timeout{Duration(SimpleTunnelExtProtocol::kReadTimeout).count()};

const Error& ErrNotWritable() {
  static const Error e = Error::New("connection is no longer valid for writing");
  return e;
}

// The ping task's wait when no ping is scheduled.
constexpr std::chrono::hours kIdleWait{1};

// TrySend's "not now": the frame was not written. Never leaves this file.
const Error& ErrNoRoom() {
  static const Error e = Error::New("no room to write the frame at once");
  return e;
}

// The error a caught fault stands for: an Error thrown as such, otherwise "pkg: %v".
Error FaultError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e ? e : Error::New("pkg: <nil>");
  } catch (const std::exception& e) {
    return Error::New(std::string("pkg: ") + e.what());
  } catch (...) {
    return Error::New("pkg: unknown fault");
  }
}

}  // namespace

void SimpleTunnelExtProtocol::SetTimingForTesting(Duration ping_interval, Duration read_timeout) {
  g_ping_interval.store(ping_interval.count());
  g_read_timeout.store(read_timeout.count());
}

SimpleTunnelExtProtocol::SimpleTunnelExtProtocol(Role role, Duration ping_interval, Duration read_timeout)
    : role_(role), read_timeout_(read_timeout), core_(SessionTiming{ping_interval, read_timeout}, net::Clock::now()) {}

std::shared_ptr<SimpleTunnelExtProtocol> SimpleTunnelExtProtocol::New(sync::StopToken parent, Role role) {
  std::shared_ptr<SimpleTunnelExtProtocol> session(
      new SimpleTunnelExtProtocol(role, Duration(g_ping_interval.load()), Duration(g_read_timeout.load())));
  if (parent.StopPossible()) {
    sync::StopSource context = session->context_;
    session->parent_link_.emplace(parent, [context]() mutable { context.RequestStop(); });
    if (parent.StopRequested()) session->context_.RequestStop();
  }
  return session;
}

SimpleTunnelExtProtocol::~SimpleTunnelExtProtocol() {
  // An owner that did not close and join does it here: the tasks end once the connection is
  // shut down and the context is cancelled.
  parent_link_.reset();
  if (auto conn = Connection()) conn->Close();
  context_.RequestStop();
  Join();
}

void SimpleTunnelExtProtocol::Join() {
  std::lock_guard lock(tasks_mutex_);
  for (std::thread* task : {&receive_task_, &ping_task_}) {
    if (!task->joinable()) continue;
    if (task->get_id() == std::this_thread::get_id()) {
      // The owner broke the rule above; waiting here would never end.
      log::Error("session task asked to wait for itself");
      std::abort();
    }
    task->join();
  }
}

std::shared_ptr<net::Conn> SimpleTunnelExtProtocol::Connection() const {
  std::lock_guard lock(conn_mutex_);
  return conn_;
}

void SimpleTunnelExtProtocol::SetConnection(std::shared_ptr<net::Conn> conn) {
  std::lock_guard lock(conn_mutex_);
  conn_ = std::move(conn);
}

void SimpleTunnelExtProtocol::SetProcessor(std::weak_ptr<SimpleTunnelExtProcessor> processor) {
  std::lock_guard lock(conn_mutex_);
  processor_ = std::move(processor);
}

Error SimpleTunnelExtProtocol::Send(const TunnelMessage& message) {
  if (!active_.load()) return ErrNotWritable();
  auto conn = Connection();
  if (!conn) return Error::New("no connection to write to");
  auto sent = SendHoldingLock(Outgoing::Message(message), *conn, false, std::unique_lock(send_lock_));
  return sent ? Error() : sent.error();
}

Result<bool> SimpleTunnelExtProtocol::TrySend(const TunnelMessage& message) {
  if (!active_.load()) return ErrNotWritable();
  auto conn = Connection();
  if (!conn) return Error::New("no connection to write to");
  std::unique_lock held(send_lock_, std::try_to_lock);
  if (!held) return false;
  return SendHoldingLock(Outgoing::Message(message), *conn, true, std::move(held));
}

Result<bool> SimpleTunnelExtProtocol::SendHoldingLock(const Outgoing& outgoing, net::Conn& conn, bool only_if_room,
                                                      std::unique_lock<SendLock> held) {
  Error fault;
  try {
    Error err = SendLocked(outgoing, conn, net::Clock::now() + read_timeout_, only_if_room);
    if (err.Is(ErrNoRoom())) return false;
    if (!err) return true;
    if (!err.Is(net::ErrTimeout)) return err;
    // The peer took nothing for a whole read time-out: the path is dead, and the frame may
    // stand half-written on the stream.
    fault = err;
  } catch (...) {
    fault = FaultError(std::current_exception());
    log::Error("error sending message:", fault);
    os::WriteStackTrace();
  }
  held.unlock();  // before closing, which sends the close message
  Close(fault);
  return fault;
}

Error SimpleTunnelExtProtocol::SendLocked(const Outgoing& outgoing, net::Conn& conn, net::Deadline deadline,
                                          bool only_if_room) {
  FrameWriter& output = core_.Output();  // only ever touched under the send lock
  // Whatever happens to the write, the output is empty again afterwards (and wiped when the
  // frame carried credentials): one frame is written with one call, or the session closes.
  struct Clear {
    std::mutex& mutex;
    FrameWriter& output;
    ~Clear() {
      std::lock_guard lock(mutex);
      output.Clear();
    }
  } clear{core_mutex_, output};
  {
    std::lock_guard lock(core_mutex_);
    if (outgoing.message) {
      if (Error e = core_.Send(*outgoing.message)) return e;
    } else if (outgoing.due_ping) {
      if (!core_.QueueDuePing(net::Clock::now())) return {};
    } else {
      core_.Close(outgoing.close_reason);
    }
  }
  std::span<const std::uint8_t> frame = output.Pending();
  if (frame.empty()) return {};
  const std::size_t length = frame.size();
  if (only_if_room && !conn.CanWriteNow(length)) return ErrNoRoom();
  auto written = conn.Write(frame, deadline);
  if (!written) return written.error();
  if (*written < length) {
    return Error::New("not enough space in write queue for packet data: buffer size: " + std::to_string(length) +
                      " written: " + std::to_string(*written));
  }
  return {};
}

Error SimpleTunnelExtProtocol::Start() {
  std::lock_guard lock(tasks_mutex_);
  try {
    receive_task_ = std::thread([this] { ReceiveTask(); });
    ping_task_ = std::thread([this] { PingTask(); });
  } catch (const std::system_error& e) {
    // No thread to be had: the session cannot run. Closing it tells the processor, and the
    // task that did start ends on the cancelled context.
    Error err = Error::New(std::string("cannot start session task: ") + e.what());
    log::Error("error starting protocol: ", err);
    Close(err);
  }
  return {};
}

void SimpleTunnelExtProtocol::ReceiveTask() {
  try {
    Error err;
    if (auto conn = Connection()) {
      err = ReceiveFrames(*conn);
    } else {
      err = Error::New("no connection to read from");
    }
    if (err.Is(net::ErrEOF)) err = Error::New("the connection was closed");
    {
      std::lock_guard lock(last_err_mutex_);
      last_err_ = err;
    }
    Close(err);
  } catch (...) {
    Error fault = FaultError(std::current_exception());
    log::Error("error processing protocol: ", fault);
    os::WriteStackTrace();
    Close(fault);
  }
}

Error SimpleTunnelExtProtocol::ReceiveFrames(net::Conn& conn) {
  // Only this task uses the core's receiving side, so the space it reads into and the message
  // it hands over stay valid without the lock; the lock covers the calls themselves.
  for (;;) {
    for (;;) {
      const TunnelMessage* message = nullptr;
      {
        std::lock_guard lock(core_mutex_);
        message = core_.NextMessage();
        if (!message && core_.Ended()) return core_.EndReason();
        if (message && message->Command == TunnelCommandOpenResult) {
          version_.store(core_.Version());
          options_.store(core_.Options());
        }
      }
      if (!message) break;
      std::shared_ptr<SimpleTunnelExtProcessor> processor;
      {
        std::lock_guard lock(conn_mutex_);
        processor = processor_.lock();
      }
      if (processor) {
        if (Error e = processor->ProcessMessage(*message)) {
          log::Error("error processing tunnel message: ", e);
          return e;
        }
      }
    }
    std::span<std::uint8_t> space;
    {
      std::lock_guard lock(core_mutex_);
      space = core_.ReceiveSpace();
    }
    // Each read gets the whole time-out: the processor may have kept this task away from the
    // connection while the peer was sending.
    auto got = conn.Read(space, net::Clock::now() + read_timeout_);
    std::lock_guard lock(core_mutex_);
    if (!got) return core_.ReadFailed(got.error());
    core_.Received(*got, net::Clock::now());
  }
}

void SimpleTunnelExtProtocol::PingTask() {
  try {
    sync::StopToken done = context_.Token();
    for (;;) {
      net::Deadline at = net::Clock::now() + kIdleWait;
      {
        // Once the core has ended, no ping is due any more: the receive task is closing the
        // session, which stops the context.
        std::lock_guard lock(core_mutex_);
        if (!core_.Ended()) at = std::min(core_.PingAt(), at);
      }
      sync::RecvStatus status = sync::RecvStatus::kTimeout;
      (void)ping_wake_.RecvUntil(at, &status, done);
      if (done.StopRequested()) {
        log::Info("protocol context done: ", "[Context cancelled=true]");
        Close(LastErr());
        return;
      }
      if (!active_.load()) return;
      if (net::Clock::now() < at) continue;
      auto conn = Connection();
      Result<bool> sent = Error::New("no connection to write to");
      if (conn) sent = SendHoldingLock(Outgoing::DuePing(), *conn, false, std::unique_lock(send_lock_));
      if (!sent) {
        log::Error("error sending ping: ", sent.error());
        Close(sent.error());
        return;
      }
    }
  } catch (...) {
    Error fault = FaultError(std::current_exception());
    log::Error("error processing protocol: ", fault);
    os::WriteStackTrace();
    Close(fault);
  }
}

void SimpleTunnelExtProtocol::Close(Error err) { CloseBy(std::move(err), net::Clock::now() + kCloseMessageTimeout); }

void SimpleTunnelExtProtocol::CloseBy(Error err, net::Deadline close_by) {
  if (closing_.exchange(true)) return;
  log::Debug("closing protocol: ", err);
  if (Error e = SendCloseMessage(err, close_by)) log::Error("error sending close command to client: ", e);
  active_.store(false);
  std::shared_ptr<SimpleTunnelExtProcessor> processor;
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(conn_mutex_);
    conn = conn_;
    processor = processor_.lock();
  }
  if (conn) conn->Close();
  if (processor) processor->OnClose(err);
  context_.RequestStop();
}

Error SimpleTunnelExtProtocol::SendCloseMessage(const Error& reason, net::Deadline deadline) {
  auto conn = Connection();
  if (!conn) return Error::New("no connection to write to");
  // A sender stuck on a peer that reads nothing holds the send lock; after the wait the
  // connection is shut down anyway, which frees it.
  std::unique_lock held(send_lock_, deadline);
  if (!held) return Error::New("timed out waiting to send the close message");
  try {
    return SendLocked(Outgoing::CloseMessage(reason), *conn, deadline);
  } catch (...) {
    return FaultError(std::current_exception());
  }
}

bool SimpleTunnelExtProtocol::SendLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto free = [&] { return !busy_; };
  if (deadline == net::kNoDeadline) {
    free_.wait(lock, free);
  } else if (!free_.wait_until(lock, deadline, free)) {
    return false;
  }
  busy_ = true;
  return true;
}

bool SimpleTunnelExtProtocol::SendLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void SimpleTunnelExtProtocol::SendLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  free_.notify_one();
}

void SimpleTunnelExtProtocol::Stop() {
  log::Debug("stop requested");
  Close(Error());
}

std::string SimpleTunnelExtProtocol::String() const {
  auto conn = Connection();
  return std::string("[SimpleTunnelExtProtocol active=") + (Active() ? "true" : "false") +
         " conn=" + (conn ? conn->String() : "<nil>") + "]";
}

Error SimpleTunnelExtProtocol::LastErr() const {
  std::lock_guard lock(last_err_mutex_);
  return last_err_;
}

}  // namespace vexlo::simpletunnelext
