// LoginPool: a few worker threads that check passwords, so that a burst of logins takes a
// bounded share of the machine and never holds up the tasks that relay packets.
//
// A login waits in a bounded queue for a worker; workers take logins in arrival order. It is
// refused as busy at once when the queue is full or its source or its user name already has
// its share of the queue (a quarter of it, at least one), and when no worker has taken it
// within its wait bound; a waiter can also give up through its stop token. A check that a
// worker has begun runs to its end; a waiter that has gone by then leaves its result unread.
// Every copy of a password that the pool holds is wiped once it is no longer needed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/sync/stop.h"

namespace vexlo::server {

class LoginPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Checks one user name and password; runs on a worker. Must not throw.
  using CheckFn = std::function<bool(std::string_view user, std::string_view password)>;
  // The longest a waiter waits for a check that a worker has begun.
  static constexpr std::chrono::seconds kCheckBound{60};

  enum class Outcome { kAccepted, kRejected, kBusy, kCancelled };

  // Starts `workers` threads; fails when they cannot be had.
  static Result<std::unique_ptr<LoginPool>> Start(std::size_t workers, std::size_t capacity, CheckFn check);
  // Stops (see there).
  ~LoginPool();
  LoginPool(const LoginPool&) = delete;
  LoginPool& operator=(const LoginPool&) = delete;

  // Has a worker check user and password and waits for the answer: kBusy when the queue is
  // full, source or user has its share of it, or no worker took the login within wait;
  // kCancelled when cancel is triggered or the pool stops first (or the check outlasts
  // kCheckBound). source: the key of the client's address (SourceKey). check, when given, is
  // run instead of the pool's own (it may keep what it learnt for the waiter). Thread-safe.
  Outcome Check(std::string_view source, std::string_view user, std::string_view password, Clock::duration wait,
                sync::StopToken cancel = {}, CheckFn check = {});
  // Logins waiting for a worker.
  std::size_t Waiting() const;
  // Checks under way on the workers.
  std::size_t Running() const;
  // How many of them one source or one user name may have.
  std::size_t Share() const { return share_; }
  // Ends the workers once their current checks are done; waiting logins are cancelled.
  // Idempotent; not from a check.
  void Stop();

 private:
  struct Job;
  using Tally = std::map<std::string, std::size_t, std::less<>>;
  LoginPool(std::size_t capacity, CheckFn check)
      : capacity_(capacity), share_(std::max<std::size_t>(1, capacity / 4)), check_(std::move(check)) {}
  void Work();
  // With mutex_ held: job has left the queue.
  void Unqueued(const Job& job);

  const std::size_t capacity_;
  const std::size_t share_;
  const CheckFn check_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  Tally queued_by_source_;
  Tally queued_by_user_;
  std::size_t running_ = 0;
  bool stopped_ = false;
  std::mutex join_mutex_;  // serialises Stop's joins
  std::vector<std::thread> workers_;
};

}  // namespace vexlo::server
