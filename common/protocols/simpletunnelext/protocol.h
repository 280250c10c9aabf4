// SimpleTunnelExtProtocol: one protocol session over one established connection.
//
//   New ──> Created ──Start──> Running ──first Close──> Closed
//   (Send works in Created once a connection is set; a session is never reopened.)
//
// The rules of the session (frames, decoding, the open result's version and options, the close
// message, the ping schedule) are SessionCore's; this class moves bytes and time for it.
// Tasks: the receive task reads whatever the connection gives into the core and hands the
// messages it yields to the processor; the ping task sleeps until the core's next ping and
// sends it. Both are started by Start and belong to the session's owner, who ends them with
// Close and waits for them with Join before the session goes (the destructor closes and joins
// too). They end once the session is closed: Close shuts the connection down (waking a pending
// read or write) and cancels the session's context (waking the ping task).
//
// Every wait is bounded: a read waits at most the read time-out, a write at most the read
// time-out (a peer that takes nothing for that long is lost, and the session closes with the
// time-out), and the close message gets kCloseMessageTimeout to take the send lock and be
// written before the connection is shut down regardless.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/session_core.h"
#include "common/sync/channel.h"
#include "common/sync/stop.h"

namespace vexlo::simpletunnelext {

using Role = std::uint8_t;

// Receives the messages and the end of a session. Implemented by the tunnel client.
class SimpleTunnelExtProcessor {
 public:
  virtual ~SimpleTunnelExtProcessor() = default;
  // Called exactly once per session, from Close, after the connection was closed and before
  // the context is cancelled, on the closing task with no session lock held (it may block).
  // err is the reason, or empty for an orderly close.
  virtual void OnClose(Error err) = 0;
  // Called on the receive task for every accepted message, one at a time, in arrival order.
  // A returned error ends the session with that error. May call Close.
  virtual Error ProcessMessage(const TunnelMessage& message) = 0;
};

class SimpleTunnelExtProtocol {
 public:
  static constexpr std::chrono::seconds kPingInterval{120};
  static constexpr std::chrono::seconds kReadTimeout{125};
  // How long Close tries to send the close message before it shuts the connection down.
  static constexpr std::chrono::seconds kCloseMessageTimeout{2};

  // A session with Active true, the given role, the ping schedule already running and a context
  // that ends when Close runs or parent is stopped. No connection and no processor yet.
  static std::shared_ptr<SimpleTunnelExtProtocol> New(sync::StopToken parent, Role role);
  ~SimpleTunnelExtProtocol();
  SimpleTunnelExtProtocol(const SimpleTunnelExtProtocol&) = delete;
  SimpleTunnelExtProtocol& operator=(const SimpleTunnelExtProtocol&) = delete;

  // Thread-safe accessors of the connection. SetConnection is meant for before Start.
  std::shared_ptr<net::Conn> Connection() const;
  void SetConnection(std::shared_ptr<net::Conn> conn);
  // The processor is referenced weakly: the processor usually owns the session. Before Start.
  void SetProcessor(std::weak_ptr<SimpleTunnelExtProcessor> processor);

  // Writes message as one frame with one write call. Thread-safe; frames never interleave.
  // Errors: "connection is no longer valid for writing" once closing, the connection's write
  // error, or the fault that made Send close the session. A write that the peer has not taken
  // within the read time-out closes the session with ErrTimeout (a lost connection).
  Error Send(const TunnelMessage& message);
  // As Send, but only when that needs no wait: the send lock is free at once and the
  // connection can take the whole frame now (Conn::CanWriteNow). False when nothing was
  // written (the caller sends it some other way); true when sent. Errors as Send's: a frame
  // that fails once its write has begun closes the session just as there.
  Result<bool> TrySend(const TunnelMessage& message);
  // Starts the receive and ping tasks. Call once, after SetConnection; always succeeds.
  Error Start();
  // Ends the session; only the first call does anything (see the class comment). Any thread,
  // including the session's own tasks and OnClose/ProcessMessage callbacks. Returns within
  // kCloseMessageTimeout plus the time OnClose takes.
  void Close(Error err);
  // As Close, but the close message is given up at close_by (at once when it has passed and
  // the send lock is taken), so that many sessions can be closed within one bound.
  void CloseBy(Error err, std::chrono::steady_clock::time_point close_by);
  // Waits until the receive and ping tasks have ended. They end only after Close (or the
  // parent context's end), so the owner calls Close first. Not from the session's own tasks
  // or from the processor's callbacks (a task cannot wait for itself).
  void Join();
  // Logs "stop requested" and closes with no error.
  void Stop();
  // "[SimpleTunnelExtProtocol active=true conn=...]"
  std::string String() const;

  Role GetRole() const { return role_; }
  bool Active() const { return active_.load(); }
  // Set by the tunnel client once its tunnel is configured; the session never reads it.
  bool Connected() const { return connected_.load(); }
  void SetConnected(bool connected) { connected_.store(connected); }
  // The server's protocol version and options from its open result; 0 until then.
  std::uint64_t Version() const { return version_.load(); }
  Option Options() const { return options_.load(); }

  // Shortens the ping interval and the read time-out for sessions created afterwards.
  static void SetTimingForTesting(std::chrono::steady_clock::duration ping_interval,
                                  std::chrono::steady_clock::duration read_timeout);

 private:
  SimpleTunnelExtProtocol(Role role, std::chrono::steady_clock::duration ping_interval,
                          std::chrono::steady_clock::duration read_timeout);
  void ReceiveTask();
  Error ReceiveFrames(net::Conn& conn);
  void PingTask();
  // What SendLocked has the core queue: message, the ping that is due, or the close message.
  struct Outgoing {
    static Outgoing Message(const TunnelMessage& m) { return {&m, false, {}}; }
    static Outgoing DuePing() { return {nullptr, true, {}}; }
    static Outgoing CloseMessage(Error reason) { return {nullptr, false, std::move(reason)}; }
    const TunnelMessage* message;
    bool due_ping;
    Error close_reason;  // with neither of the above: the close message
  };
  // Has the core queue one frame and writes it under the send lock. With only_if_room, gives
  // up before writing anything (ErrNoRoom) when the connection cannot take the frame at once.
  Error SendLocked(const Outgoing& outgoing, net::Conn& conn, net::Deadline deadline, bool only_if_room = false);
  class SendLock;
  // The rest of Send, TrySend and the ping once the send lock is held: sends, releases the
  // lock, and closes the session on a frame left half-written or a fault. False for ErrNoRoom.
  Result<bool> SendHoldingLock(const Outgoing& outgoing, net::Conn& conn, bool only_if_room,
                               std::unique_lock<SendLock> held);
  Error SendCloseMessage(const Error& reason, std::chrono::steady_clock::time_point close_by);
  Error LastErr() const;

  const Role role_;
  const std::chrono::steady_clock::duration read_timeout_;

  mutable std::mutex conn_mutex_;  // guards conn_ and processor_
  std::shared_ptr<net::Conn> conn_;
  std::weak_ptr<SimpleTunnelExtProcessor> processor_;

  std::atomic<bool> active_{true};     // false once Close has sent its close message
  std::atomic<bool> closing_{false};   // the first Close sets it; later calls return at once
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> version_{0};
  std::atomic<Option> options_{0};

  mutable std::mutex last_err_mutex_;  // guards last_err_
  Error last_err_;                     // how the receive task ended

  // Guards core_. Held only for calls into the core, never across a read, a write or a
  // callback; taken after the send lock where both are needed. The receive side of the core is
  // used by the receive task alone, its output only under the send lock.
  mutable std::mutex core_mutex_;
  SessionCore core_;

  // The send lock guards the core's output and the write of each frame. It is a flag under a mutex
  // rather than a timed mutex, so that Close can wait for it with a deadline (and the thread
  // sanitizer sees every wait). Held through std::unique_lock.
  class SendLock {
   public:
    void lock() { (void)try_lock_until(net::kNoDeadline); }
    // False when another holds it.
    bool try_lock();
    // False when the deadline passed first; net::kNoDeadline waits as long as it takes.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

   private:
    std::mutex mutex_;  // guards busy_
    std::condition_variable free_;
    bool busy_ = false;
  };
  SendLock send_lock_;

  sync::StopSource context_;  // the session's context: stopped by Close or by the parent
  std::optional<sync::StopWaker> parent_link_;
  sync::Channel<bool> ping_wake_{1};  // nothing is sent on it: the ping task sleeps on it

  // Tasks last, so that they are joined before the members they use are destroyed.
  std::mutex tasks_mutex_;  // guards the two task handles (Start against Join)
  std::thread receive_task_;
  std::thread ping_task_;
};

}  // namespace vexlo::simpletunnelext
