// LoginPool: the bounded queue of logins, its workers and the waits of the sessions.
#include "server/login_pool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "common/log/log.h"
#include "server/login_queue.h"

namespace vexlo::server {
namespace {

// Cleansed before clear(), which only sets the length to zero and would leave the characters in
// memory. OPENSSL_cleanse is a write that the optimiser does not remove.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// "1.5 s": tenths are enough for the log.
std::string Seconds(std::chrono::steady_clock::duration d) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

// One login. The waiter and the worker share it; the state says who may touch the password:
// the waiter while it is queued, the worker once it runs.
struct LoginPool::Ticket {
  enum class State { kQueued, kRunning, kDone, kGone };
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  State state = State::kQueued;
  Outcome outcome = Outcome::kCancelled;
  bool abandoned = false;  // its waiter left while the check was under way
  bool timed_out = false;  // ... because the check outlasted the wait
  std::string source;      // for the queue
  std::string user;
  std::string password;
  Clock::duration wait{};
  Clock::time_point answer_by;
  CheckFn check;  // empty: the pool's
  Done done;      // empty: a waiter blocks in Check
  ~Ticket() { Wipe(password); }
};

struct LoginPool::Shared {
  Shared(std::size_t capacity, CheckFn check) : check(std::move(check)), queue(capacity) {}

  const CheckFn check;
  mutable std::mutex mutex;         // guards the fields below (the queue's Share is fixed)
  std::condition_variable wake;     // a login queued, or the pool stopped
  std::condition_variable changed;  // a worker ended, or a check became overdue
  LoginQueue<std::shared_ptr<Job>> queue;
  bool stopped = false;
  std::size_t live = 0;     // workers that have not ended
  std::size_t running = 0;  // checks under way
  std::size_t overdue = 0;  // workers held by a check that no login waits for
};

Result<std::unique_ptr<LoginPool>> LoginPool::Start(std::size_t workers, std::size_t capacity, CheckFn check) {
  std::unique_ptr<LoginPool> pool(new LoginPool(std::make_shared<Shared>(capacity, std::move(check))));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      {
        std::lock_guard lock(pool->shared_->mutex);
        ++pool->shared_->live;
      }
      try {
        pool->workers_.emplace_back([shared = pool->shared_] { Work(shared); });
      } catch (...) {
        std::lock_guard lock(pool->shared_->mutex);
        --pool->shared_->live;
        throw;
      }
    }
  } catch (const std::exception& e) {
    pool->Stop();
    return Error::New(std::string("cannot start login workers: ") + e.what());
  }
  return pool;
}

LoginPool::~LoginPool() { Stop(); }

std::size_t LoginPool::Waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.Size();
}

std::size_t LoginPool::Running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::size_t LoginPool::Overdue() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->overdue;
}

std::size_t LoginPool::Share() const { return shared_->queue.Share(); }

std::optional<LoginPool::Outcome> LoginPool::Enqueue(const std::shared_ptr<Job>& job) {
  {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.stopped) return Outcome::kCancelled;
    if (!s.queue.Push(job, job->source, job->user)) return Outcome::kBusy;
  }
  shared_->wake.notify_one();
  return std::nullopt;
}

namespace {

std::shared_ptr<LoginPool::Ticket> NewJob(std::string_view source, std::string_view user, std::string_view password,
                                          LoginPool::Clock::duration wait, LoginPool::CheckFn check,
                                          LoginPool::Done done);

}  // namespace

LoginPool::Outcome LoginPool::Check(std::string_view source, std::string_view user, std::string_view password,
                                    Clock::duration wait, sync::StopToken cancel, CheckFn check) {
  auto job = NewJob(source, user, password, wait, std::move(check), {});
  if (std::optional<Outcome> at_once = Enqueue(job)) return *at_once;
  {
    sync::StopWaker waker(cancel, [job] {
      std::lock_guard lock(job->mutex);
      job->changed.notify_all();
    });
    std::unique_lock lock(job->mutex);
    job->changed.wait_until(lock, job->answer_by,
                            [&] { return job->state == Job::State::kDone || cancel.StopRequested(); });
    if (job->state == Job::State::kDone) return job->outcome;
  }
  return Leave(job, cancel.StopRequested());
}

std::optional<LoginPool::Outcome> LoginPool::Submit(std::string_view source, std::string_view user,
                                                    std::string_view password, Clock::duration wait, Done done,
                                                    std::shared_ptr<Ticket>& ticket, CheckFn check) {
  auto job = NewJob(source, user, password, wait, std::move(check), std::move(done));
  if (std::optional<Outcome> at_once = Enqueue(job)) return at_once;
  ticket = std::move(job);
  return std::nullopt;
}

LoginPool::Outcome LoginPool::Leave(const std::shared_ptr<Ticket>& job, bool cancelled) {
  Outcome outcome = Outcome::kCancelled;
  bool unqueue = false;
  bool abandoned = false;
  std::size_t held = 0;
  {
    std::lock_guard lock(job->mutex);
    switch (job->state) {
      case Job::State::kDone:
        return job->outcome;
      case Job::State::kGone:
        return Outcome::kCancelled;
      case Job::State::kQueued:
        job->state = Job::State::kGone;
        Wipe(job->password);
        unqueue = true;
        outcome = cancelled ? Outcome::kCancelled : Outcome::kBusy;
        break;
      case Job::State::kRunning: {
        // The worker wipes the password when its check ends.
        job->state = Job::State::kGone;
        abandoned = job->abandoned = true;
        job->timed_out = !cancelled;
        outcome = job->timed_out ? Outcome::kTimedOut : Outcome::kCancelled;
        // Counted before the worker can see the mark and count it off.
        std::lock_guard count(shared_->mutex);
        held = ++shared_->overdue;
        break;
      }
    }
  }
  if (unqueue) {
    std::lock_guard lock(shared_->mutex);
    (void)shared_->queue.Remove(job);
  }
  if (abandoned) {
    shared_->changed.notify_all();
    if (outcome == Outcome::kTimedOut) {
      log::Warn("a login check has run past its wait of ", Seconds(job->wait),
                ": its worker is held until the check returns (", held, " held)");
    }
  }
  return outcome;
}

namespace {

std::shared_ptr<LoginPool::Ticket> NewJob(std::string_view source, std::string_view user, std::string_view password,
                                          LoginPool::Clock::duration wait, LoginPool::CheckFn check,
                                          LoginPool::Done done) {
  auto job = std::make_shared<LoginPool::Ticket>();
  job->check = std::move(check);
  job->done = std::move(done);
  job->source.assign(source);
  job->user.assign(user);
  job->password.assign(password);
  job->wait = wait;
  job->answer_by = LoginPool::Clock::now() + wait;
  return job;
}

}  // namespace

void LoginPool::Work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopped || !shared->queue.Empty(); });
      if (shared->stopped) break;
      job = *shared->queue.Pop();
    }
    {
      std::lock_guard lock(job->mutex);
      // A login past its bound is left for its waiter to refuse as busy.
      if (job->state != Job::State::kQueued || Clock::now() > job->answer_by) continue;
      job->state = Job::State::kRunning;
    }
    {
      std::lock_guard lock(shared->mutex);
      ++shared->running;
    }
    const auto began = Clock::now();
    bool accepted = false;
    try {
      accepted = job->check ? job->check(job->user, job->password) : shared->check(job->user, job->password);
    } catch (...) {
      accepted = false;
    }
    bool abandoned = false;
    bool timed_out = false;
    bool answer = false;
    {
      std::lock_guard lock(job->mutex);
      Wipe(job->password);
      abandoned = job->abandoned;
      timed_out = job->timed_out;
      if (job->state == Job::State::kRunning) {
        job->state = Job::State::kDone;
        job->outcome = accepted ? Outcome::kAccepted : Outcome::kRejected;
        job->changed.notify_all();
        answer = static_cast<bool>(job->done);
      }
    }
    if (answer) job->done(accepted ? Outcome::kAccepted : Outcome::kRejected);
    std::size_t held = 0;
    bool stopped = false;
    {
      std::lock_guard lock(shared->mutex);
      --shared->running;
      if (abandoned) held = --shared->overdue;
      stopped = shared->stopped;
    }
    // After Stop the program may be ending, its log with it.
    if (abandoned && timed_out && !stopped) {
      log::Info("a login worker is free again after a check of ", Seconds(Clock::now() - began), " (", held,
                " still held)");
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    --shared->live;
  }
  shared->changed.notify_all();
}

void LoginPool::Stop() {
  std::vector<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    left = shared_->queue.Clear();
  }
  shared_->wake.notify_all();
  for (auto& job : left) {
    bool answer = false;
    {
      std::lock_guard lock(job->mutex);
      if (job->state != Job::State::kQueued) continue;
      job->state = Job::State::kDone;
      job->outcome = Outcome::kCancelled;
      Wipe(job->password);
      job->changed.notify_all();
      answer = static_cast<bool>(job->done);
    }
    if (answer) job->done(Outcome::kCancelled);
  }
  std::lock_guard join(join_mutex_);
  std::size_t held = 0;
  {
    // A check under way ends, or its login stops waiting for it, within the login's wait.
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->live <= shared_->overdue; });
    held = shared_->live;
  }
  if (held > 0) log::Warn(held, " login workers are left behind in checks that have not returned");
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (held > 0) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

}  // namespace vexlo::server
