// ServerLoop: one of the server's event loops, on a thread of its own. It owns the sessions it
// was given (their sockets, TLS and timers), reads its own queue of the device, takes the
// shared listener's connections when the system wakes it for one, and runs what other threads
// hand it: tasks (login results, shutdowns) in order, and packets for its sessions through a
// bounded ring whose overflow is dropped and counted by the sender.
//
// Everything but Post, Hand, Stop and Join runs on the loop's thread, or before Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/tun/tap_adapter.h"
#include "common/tun/tunnel.h"
#include "server/counters.h"
#include "server/event_loop.h"
#include "server/mailbox.h"

namespace vexlo::server {

class ClientSession;

// Batches waiting in one loop's ring for its sessions.
inline constexpr std::size_t kHandoffCapacity = 4096;

class ServerLoop {
 public:
  // Packets read from the device for one session.
  struct Handoff {
    std::uint64_t id = 0;
    std::vector<tun::Packet> packets;
  };
  using Task = std::function<void()>;
  using DeviceWriter = std::function<Error(std::span<const std::span<const std::uint8_t>> packets)>;
  // A batch read from this loop's queue of the device, to be sent on its way.
  using Router = std::function<void(ServerLoop& loop, std::vector<tun::Packet>& batch)>;
  // A connection the listener gave this loop (owned by the callee from then on).
  using Acceptor = std::function<void(ServerLoop& loop, int socket)>;

  // counters: the server's (packets for a session gone by the time they arrive are dropped
  // and counted there); not owned, outlives the loop.
  // failed_accepts: shared by the loops of one listener, so that its trouble is told once.
  static Result<std::unique_ptr<ServerLoop>> New(std::size_t index, Counters& counters,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts);
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  std::size_t Index() const { return index_; }
  EventLoop& Events() { return *events_; }

  // Before Start. The listener is shared by every loop; one of them is woken per connection.
  Error WatchListener(int listener, Acceptor accept);
  // Stops taking the listener's connections (on the loop's thread).
  void IgnoreListener();
  // Before Start: reads queue whenever it has packets (at most buffer_size bytes a packet),
  // handing each batch to route; failed is called once when a read fails.
  Error WatchDevice(std::shared_ptr<tun::TapAdapter> queue, std::size_t buffer_size, Router route,
                    std::function<void(Error)> failed);
  // Before Start: where the packets of this loop's clients go into the device.
  void SetDeviceWriter(DeviceWriter writer) { write_device_ = std::move(writer); }
  // Runs the loop on a thread of its own.
  Error Start();

  // Any thread: runs task on the loop's thread, after the tasks posted before it. Tasks posted
  // once the loop has stopped are dropped.
  void Post(Task task);
  // Any thread: packets for the session id of this loop; false (handoff left as it was) when
  // the ring is full.
  bool Hand(Handoff& handoff);
  // Any thread: ends the loop after its round; Join waits for that (not from the loop itself).
  void Stop();
  void Join();

  // The loop's thread. The session stays the loop's until Forget (its close is over).
  void Adopt(std::shared_ptr<ClientSession> session);
  void Forget(std::uint64_t id);
  std::shared_ptr<ClientSession> Find(std::uint64_t id) const;
  std::size_t Sessions() const { return sessions_.size(); }
  // Writes packets of one of this loop's clients into the device.
  Error WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) { return write_device_(packets); }
  // Drops every session without a close (the server has closed them); before the loop's end.
  void DropSessions();

 private:
  ServerLoop(std::size_t index, Counters& counters, std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts,
             std::unique_ptr<EventLoop> events);
  void Run();
  void RunTasks();
  void Deliver(std::vector<Handoff>& handoffs);
  void ReadDevice();
  void AcceptReady();

  const std::size_t index_;
  Counters& counters_;
  std::unique_ptr<EventLoop> events_;
  std::unique_ptr<EventLoop::Waker> task_waker_;
  std::unique_ptr<EventLoop::Waker> handoff_waker_;
  Mailbox<Handoff> handoffs_{kHandoffCapacity};
  std::vector<Handoff> taken_;  // the loop's own: handoffs of this round

  std::mutex tasks_mutex_;  // guards tasks_ and stopped_
  std::vector<Task> tasks_;
  bool stopped_ = false;

  DeviceWriter write_device_;
  std::shared_ptr<tun::TapAdapter> device_;
  std::size_t device_buffer_ = tun::kPacketBufferSize;
  Router route_;
  std::function<void(Error)> device_failed_;
  std::vector<std::vector<std::uint8_t>> read_;  // the loop's own: one round's reads
  int listener_ = -1;
  Acceptor accept_;
  const std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts_;  // since the last accept, by any loop
  int backoff_step_ = 0;  // this loop's back-off: it doubles with each failure in a row

  std::unordered_map<std::uint64_t, std::shared_ptr<ClientSession>> sessions_;
  // Last: joined before the members it uses go.
  std::thread thread_;
};

}  // namespace vexlo::server
