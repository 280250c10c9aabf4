// RadiusAccounting: the record queue, the interim timer and the sending thread.
#include "server/radius_accounting.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "common/log/log.h"

namespace vexlo::server {
namespace {

// The start time in hex, at least eight digits; 17 bytes hold the 16 digits of a 64-bit value and
// the NUL. A run started in another second gets another prefix, so tunnel ids that repeat after a
// restart still give new session ids.
std::string SessionPrefix() {
  char text[17];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(std::time(nullptr)));
  return text;
}

std::string_view KindName(RadiusAccountingRecord::Kind kind) {
  switch (kind) {
    case RadiusAccountingRecord::Kind::kStart: return "start";
    case RadiusAccountingRecord::Kind::kStop: return "stop";
    case RadiusAccountingRecord::Kind::kInterim: return "interim";
  }
  return "?";
}

}  // namespace

RadiusAccounting::RadiusAccounting(const RadiusClient& client, std::chrono::seconds interim)
    : client_(client), interim_(interim), session_prefix_(SessionPrefix()) {}

Result<std::unique_ptr<RadiusAccounting>> RadiusAccounting::Start(const RadiusClient& client,
                                                                  std::chrono::seconds interim) {
  std::unique_ptr<RadiusAccounting> accounting(new RadiusAccounting(client, interim));
  try {
    // The thread keeps a plain pointer: the object is on the heap and does not move when the
    // unique_ptr is handed over, and Stop joins the thread before the object goes away.
    accounting->worker_ = std::thread([a = accounting.get()] { a->Work(); });
  } catch (const std::exception& e) {
    return Error::New(std::string("cannot start the accounting task: ") + e.what());
  }
  return accounting;
}

RadiusAccounting::~RadiusAccounting() { Stop(); }

// The caller holds mutex_. When the queue is full the oldest record makes room for the new one,
// and its name is logged before pop_front ends the reference.
void RadiusAccounting::Queue(RadiusAccountingRecord record) {
  if (queue_.size() >= kQueueCapacity) {
    const RadiusAccountingRecord& dropped = queue_.front();
    log::Warn("radius accounting: too many records waiting, dropping the " + std::string(KindName(dropped.kind)) +
              " record of session " + dropped.session_id);
    queue_.pop_front();
  }
  queue_.push_back(std::move(record));
  wake_.notify_all();
}

void RadiusAccounting::Opened(std::uint64_t id, std::string user, std::string calling_station,
                              net::IPv4Address address, TrafficFn traffic) {
  Tunnel tunnel;
  tunnel.record.kind = RadiusAccountingRecord::Kind::kStart;
  tunnel.record.session_id = session_prefix_ + "-" + std::to_string(id);
  tunnel.record.user = std::move(user);
  tunnel.record.calling_station = std::move(calling_station);
  tunnel.record.framed_address = address;
  tunnel.opened = Clock::now();
  tunnel.next_interim = tunnel.opened + interim_;
  tunnel.traffic = std::move(traffic);
  std::lock_guard lock(mutex_);
  // Once stopping, a new tunnel is neither announced nor remembered, so a later Closed for it
  // finds nothing and queues no stop record.
  if (stopping_) return;
  // Queued as a copy, before the move below: the tunnel keeps its record as the template for
  // interim and stop records. The wake-up also makes the worker work out its next deadline with
  // this tunnel included.
  Queue(tunnel.record);
  tunnels_.insert_or_assign(id, std::move(tunnel));
}

void RadiusAccounting::Closed(std::uint64_t id, const TunnelTraffic& traffic, RadiusTerminateCause cause) {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(id);
  // Unknown or already closed: a second call for the same id sends no second stop record.
  if (it == tunnels_.end()) return;
  RadiusAccountingRecord record = std::move(it->second.record);
  record.kind = RadiusAccountingRecord::Kind::kStop;
  record.traffic = traffic;
  record.cause = cause;
  // Whole seconds, rounded down: 59.9 s is reported as 59.
  record.session_time = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.opened);
  tunnels_.erase(it);
  Queue(std::move(record));
}

// Each round waits under the lock, takes the due interims and the whole queue, then releases the
// lock to read counters and send, so Opened and Closed need not wait for the RADIUS server.
void RadiusAccounting::Work() {
  for (;;) {
    std::vector<RadiusAccountingRecord> batch;
    std::vector<std::pair<RadiusAccountingRecord, TrafficFn>> interims;
    {
      std::unique_lock lock(mutex_);
      // The maximum stands for no interim due, with interims off or no tunnel open; the wait then
      // has no deadline.
      auto next = Clock::time_point::max();
      if (interim_.count() > 0) {
        for (const auto& [id, tunnel] : tunnels_) next = std::min(next, tunnel.next_interim);
      }
      const auto ready = [&] { return stopping_ || !queue_.empty() || Clock::now() >= next; };
      if (next == Clock::time_point::max()) {
        wake_.wait(lock, ready);
      } else {
        wake_.wait_until(lock, next, ready);
      }
      // A stop lets queued records go out first, until drain_by_.
      if (stopping_ && (queue_.empty() || Clock::now() >= drain_by_)) return;
      const auto now = Clock::now();
      if (interim_.count() > 0 && !stopping_) {
        for (auto& [id, tunnel] : tunnels_) {
          if (tunnel.next_interim > now) continue;
          // Counted from now, not from the missed deadline, so a delayed worker sends one interim
          // instead of a burst: with a 60 s interval, due at 60 but reached at 150, the next is
          // due at 210.
          tunnel.next_interim = now + interim_;
          RadiusAccountingRecord record = tunnel.record;
          record.kind = RadiusAccountingRecord::Kind::kInterim;
          record.session_time = std::chrono::duration_cast<std::chrono::seconds>(now - tunnel.opened);
          interims.emplace_back(std::move(record), tunnel.traffic);
        }
      }
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    for (auto& [record, traffic] : interims) {
      try {
        record.traffic = traffic ? traffic() : TunnelTraffic{};
      } catch (...) {
        // This interim is skipped; the tunnel's next deadline is already set.
        continue;
      }
      // After the queued records, so a session's start precedes its interim. A stop queued
      // meanwhile waits for the next round and follows it.
      batch.push_back(std::move(record));
    }
    for (const RadiusAccountingRecord& record : batch) {
      Error e = client_.Account(record);
      if (e) {
        log::Warn("radius accounting: the " + std::string(KindName(record.kind)) + " record of session " +
                      record.session_id + " was not acknowledged: ",
                  e);
      } else {
        log::Debug("radius accounting: " + std::string(KindName(record.kind)) + " record of session " +
                   record.session_id + " acknowledged");
      }
      std::lock_guard lock(mutex_);
      // Tested between records, so an Account call under way can overrun the bound; the rest of
      // the batch is given up.
      if (stopping_ && Clock::now() >= drain_by_) return;
    }
  }
}

void RadiusAccounting::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Later calls, the destructor's included, do not extend the deadline.
    if (!stopping_) {
      stopping_ = true;
      drain_by_ = Clock::now() + kDrainBound;
    }
  }
  wake_.notify_all();
  // A lock of its own, because the worker needs mutex_ to finish and joining under that would
  // deadlock. A second caller waits here, then finds nothing left to join.
  std::lock_guard join(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

}  // namespace vexlo::server
