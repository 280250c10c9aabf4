// LoginPool: the bounded queue of logins, its workers and the waits of the sessions.
#include "server/login_pool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

namespace vexlo::server {
namespace {

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::size_t& Entry(std::map<std::string, std::size_t, std::less<>>& tally, std::string_view key) {
  auto it = tally.find(key);
  if (it == tally.end()) it = tally.emplace(std::string(key), 0).first;
  return it->second;
}

void Drop(std::map<std::string, std::size_t, std::less<>>& tally, std::string_view key) {
  auto it = tally.find(key);
  if (it != tally.end() && --it->second == 0) tally.erase(it);
}

}  // namespace

// One login. The waiter and the worker share it; the state says who may touch the password:
// the waiter while it is queued, the worker once it runs.
struct LoginPool::Job {
  enum class State { kQueued, kRunning, kDone, kGone };
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  State state = State::kQueued;
  Outcome outcome = Outcome::kCancelled;
  std::string source;  // the queue's own: never changed while queued
  std::string user;
  std::string password;
  Clock::time_point start_by;
  CheckFn check;  // empty: the pool's
  ~Job() { Wipe(password); }
};

Result<std::unique_ptr<LoginPool>> LoginPool::Start(std::size_t workers, std::size_t capacity, CheckFn check) {
  std::unique_ptr<LoginPool> pool(new LoginPool(capacity, std::move(check)));
  try {
    for (std::size_t i = 0; i < workers; ++i) pool->workers_.emplace_back([p = pool.get()] { p->Work(); });
  } catch (const std::exception& e) {
    pool->Stop();
    return Error::New(std::string("cannot start login workers: ") + e.what());
  }
  return pool;
}

LoginPool::~LoginPool() { Stop(); }

std::size_t LoginPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LoginPool::Unqueued(const Job& job) {
  Drop(queued_by_source_, job.source);
  Drop(queued_by_user_, job.user);
}

std::size_t LoginPool::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

LoginPool::Outcome LoginPool::Check(std::string_view source, std::string_view user, std::string_view password,
                                    Clock::duration wait, sync::StopToken cancel, CheckFn check) {
  auto job = std::make_shared<Job>();
  job->check = std::move(check);
  job->source.assign(source);
  job->user.assign(user);
  job->password.assign(password);
  job->start_by = Clock::now() + wait;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Outcome::kCancelled;
    if (queue_.size() >= capacity_) return Outcome::kBusy;
    std::size_t& by_source = Entry(queued_by_source_, source);
    std::size_t& by_user = Entry(queued_by_user_, user);
    if (by_source >= share_ || by_user >= share_) {
      // Entries made just now for the check are dropped again when they hold nothing.
      if (by_source == 0) queued_by_source_.erase(queued_by_source_.find(source));
      if (by_user == 0) queued_by_user_.erase(queued_by_user_.find(user));
      return Outcome::kBusy;
    }
    ++by_source;
    ++by_user;
    queue_.push_back(job);
  }
  wake_.notify_one();

  Outcome outcome = Outcome::kCancelled;
  bool unqueue = false;
  {
    sync::StopWaker waker(cancel, [job] {
      std::lock_guard lock(job->mutex);
      job->changed.notify_all();
    });
    std::unique_lock lock(job->mutex);
    job->changed.wait_until(lock, job->start_by,
                            [&] { return job->state != Job::State::kQueued || cancel.StopRequested(); });
    if (job->state == Job::State::kQueued) {
      job->state = Job::State::kGone;
      Wipe(job->password);
      unqueue = true;
      outcome = cancel.StopRequested() ? Outcome::kCancelled : Outcome::kBusy;
    } else {
      job->changed.wait_until(lock, Clock::now() + kCheckBound,
                              [&] { return job->state == Job::State::kDone || cancel.StopRequested(); });
      if (job->state == Job::State::kDone) {
        outcome = job->outcome;
      } else {
        job->state = Job::State::kGone;  // the worker wipes the password when its check ends
      }
    }
  }
  if (unqueue) {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) {
      queue_.erase(it);
      Unqueued(*job);
    }
  }
  return outcome;
}

void LoginPool::Work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      Unqueued(*job);
    }
    {
      std::lock_guard lock(job->mutex);
      // A login past its start bound is left for its waiter to refuse as busy.
      if (job->state != Job::State::kQueued || Clock::now() > job->start_by) continue;
      job->state = Job::State::kRunning;
    }
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    bool accepted = false;
    try {
      accepted = job->check ? job->check(job->user, job->password) : check_(job->user, job->password);
    } catch (...) {
      accepted = false;
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    std::lock_guard lock(job->mutex);
    Wipe(job->password);
    if (job->state == Job::State::kRunning) {
      job->state = Job::State::kDone;
      job->outcome = accepted ? Outcome::kAccepted : Outcome::kRejected;
      job->changed.notify_all();
    }
  }
}

void LoginPool::Stop() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    left.swap(queue_);
    queued_by_source_.clear();
    queued_by_user_.clear();
  }
  wake_.notify_all();
  for (auto& job : left) {
    std::lock_guard lock(job->mutex);
    if (job->state != Job::State::kQueued) continue;
    job->state = Job::State::kDone;
    job->outcome = Outcome::kCancelled;
    Wipe(job->password);
    job->changed.notify_all();
  }
  std::lock_guard join(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace vexlo::server
