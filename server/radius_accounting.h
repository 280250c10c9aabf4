// RadiusAccounting: the accounting records of the open tunnels, sent by a thread of its own
// so that a slow or absent RADIUS server never holds up a session.
//
// Opened queues a Start record and keeps the tunnel; every interim interval an Interim-Update
// with the tunnel's traffic so far is queued for it; Closed queues the Stop record with the
// final traffic and the cause. Records go out in the order they were queued. The queue is
// bounded: when it is full the oldest record is dropped, with a warning. A record that no
// server acknowledged is logged and not sent again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors/error.h"
#include "server/radius_client.h"

namespace vexlo::server {

class RadiusAccounting {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads an open tunnel's traffic so far; called on the accounting thread. Must not throw.
  using TrafficFn = std::function<TunnelTraffic()>;
  static constexpr std::size_t kQueueCapacity = 4096;
  // How long Stop goes on sending the records still queued.
  static constexpr std::chrono::seconds kDrainBound{10};

  // client: not owned; outlives this. interim: 0 for no Interim-Update.
  static Result<std::unique_ptr<RadiusAccounting>> Start(const RadiusClient& client, std::chrono::seconds interim);
  // Stops (see there).
  ~RadiusAccounting();
  RadiusAccounting(const RadiusAccounting&) = delete;
  RadiusAccounting& operator=(const RadiusAccounting&) = delete;

  // A tunnel opened. id: unique among the server's sessions. Thread-safe.
  void Opened(std::uint64_t id, std::string user, std::string calling_station, net::IPv4Address address,
              TrafficFn traffic);
  // A tunnel that Opened announced closed; other ids are ignored. Thread-safe.
  void Closed(std::uint64_t id, const TunnelTraffic& traffic, RadiusTerminateCause cause);
  // Sends what is queued (for at most kDrainBound) and ends the thread. Idempotent.
  void Stop();

 private:
  struct Tunnel {
    RadiusAccountingRecord record;  // the Start record
    Clock::time_point opened;
    Clock::time_point next_interim;
    TrafficFn traffic;
  };
  RadiusAccounting(const RadiusClient& client, std::chrono::seconds interim);
  void Queue(RadiusAccountingRecord record);  // with mutex_ held
  void Work();

  const RadiusClient& client_;
  const std::chrono::seconds interim_;
  const std::string session_prefix_;  // tells this run's session ids from an earlier run's
  std::mutex mutex_;                  // guards the fields below
  std::condition_variable wake_;
  std::deque<RadiusAccountingRecord> queue_;
  std::map<std::uint64_t, Tunnel> tunnels_;
  bool stopping_ = false;
  Clock::time_point drain_by_;
  std::mutex join_mutex_;  // serialises Stop's join
  std::thread worker_;
};

}  // namespace vexlo::server
