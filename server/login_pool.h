// LoginPool: a few worker threads that check passwords, so that a burst of logins takes a
// bounded share of the machine and never holds up the tasks that relay packets.
//
// A login waits in a bounded queue for a worker; workers take logins in arrival order. It is
// refused as busy at once when the queue is full or its source or its user name already has
// its share of the queue (a quarter of it, at least one), and when no worker has taken it
// within its wait bound; a waiter can also give up through its stop token. The same bound holds
// for the check itself: a login is answered within its wait even when the check never returns
// (a password back end that hangs). A check that a worker has begun runs to its end; a waiter
// that has gone by then leaves its result unread, and a worker whose check outlasted its login
// is lost to the pool until the check returns (counted by Overdue, and logged when it goes and
// when it comes back). Every copy of a password that the pool holds is wiped once it is no
// longer needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // Checks one user name and password; runs on a worker. Must not throw. What it uses must
  // outlive the pool (a check that hangs may still run after Stop): capture it by ownership.
  using CheckFn = std::function<bool(std::string_view user, std::string_view password)>;

  enum class Outcome { kAccepted, kRejected, kBusy, kTimedOut, kCancelled };

  // Starts `workers` threads; fails when they cannot be had.
  static Result<std::unique_ptr<LoginPool>> Start(std::size_t workers, std::size_t capacity, CheckFn check);
  // Stops (see there).
  ~LoginPool();
  LoginPool(const LoginPool&) = delete;
  LoginPool& operator=(const LoginPool&) = delete;

  // Has a worker check user and password and waits for the answer, at most wait in all: kBusy
  // when the queue is full, source or user has its share of it, or no worker took the login
  // within wait; kTimedOut when a worker took it but its check had not ended by then;
  // kCancelled when cancel is triggered or the pool stops first. source: the key of the
  // client's address (SourceKey). check, when given, is run instead of the pool's own (it may
  // keep what it learnt for the waiter; like the pool's, what it uses it must own). Thread-safe.
  Outcome Check(std::string_view source, std::string_view user, std::string_view password, Clock::duration wait,
                sync::StopToken cancel = {}, CheckFn check = {});
  // As Check, for a waiter that cannot block (an event loop). A login answered at once (busy, or
  // the pool stopped) returns its outcome and done is never called. Otherwise ticket is set and
  // done is called once, on a worker or in Stop, with kAccepted, kRejected or kCancelled, unless
  // Leave took the login back first. done must not block; it runs with no pool lock held.
  using Done = std::function<void(Outcome)>;
  struct Ticket;
  std::optional<Outcome> Submit(std::string_view source, std::string_view user, std::string_view password,
                                Clock::duration wait, Done done, std::shared_ptr<Ticket>& ticket, CheckFn check = {});
  // The waiter of a submitted login leaves: at the end of its wait (kBusy when no worker took
  // it, kTimedOut when its check still runs) or because its session ended (cancelled:
  // kCancelled). When the check has already ended, its outcome: done has been called or is
  // being called with it too, so the waiter takes whichever comes first.
  Outcome Leave(const std::shared_ptr<Ticket>& ticket, bool cancelled);
  // Logins waiting for a worker.
  std::size_t Waiting() const;
  // Checks under way on the workers, overdue ones included.
  std::size_t Running() const;
  // Workers held by a check that its login no longer waits for (it timed out or was cancelled).
  std::size_t Overdue() const;
  // How many queued logins one source or one user name may have.
  std::size_t Share() const;
  // Ends the workers once their current checks are done; waiting logins are cancelled. Workers
  // held by checks no login waits for are left to end on their own when those return. Idempotent;
  // not from a check.
  void Stop();

 private:
  using Job = Ticket;
  struct Shared;
  explicit LoginPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Queues job: its outcome when it is answered at once instead.
  std::optional<Outcome> Enqueue(const std::shared_ptr<Job>& job);
  static void Work(const std::shared_ptr<Shared>& shared);

  // What the workers use: a worker left in an overdue check keeps it alive.
  const std::shared_ptr<Shared> shared_;
  std::mutex join_mutex_;  // serialises Stop's joins
  std::vector<std::thread> workers_;
};

}  // namespace vexlo::server
