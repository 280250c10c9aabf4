#include "server/login_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>
#include <thread>

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;
using Outcome = LoginPool::Outcome;

// A check that holds its worker until released, and notes the users it was asked about.
class Gate {
 public:
  bool Check(std::string_view user, std::string_view password) {
    std::unique_lock lock(mutex_);
    seen_.insert(std::string(user));
    order_.emplace_back(user);
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
    return password == "right";
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitSeen(const std::string& user) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_.count(user) > 0; });
  }
  std::set<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

// Polls for up to about ten seconds, for conditions such as the queue length that have nothing to
// wait on.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LoginPool, AnswersEachLoginOnAWorker) {
  std::set<std::thread::id> workers;
  std::mutex mutex;
  auto pool = LoginPool::Start(2, 4, [&](std::string_view user, std::string_view password) {
    std::lock_guard lock(mutex);
    workers.insert(std::this_thread::get_id());
    return user == "alice" && password == "right";
  });
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Check("src", "alice", "right", 5s), Outcome::kAccepted);
  EXPECT_EQ((*pool)->Check("src", "alice", "wrong", 5s), Outcome::kRejected);
  EXPECT_EQ((*pool)->Check("src", "bob", "right", 5s), Outcome::kRejected);
  EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u) << "checks run on the workers";
  (*pool)->Stop();
  EXPECT_EQ((*pool)->Check("src", "alice", "right", 5s), Outcome::kCancelled) << "a stopped pool checks nothing";
}

// One worker, room for one waiting login: what waits too long, finds no room, or is given up
// is refused without being checked; what a worker has begun is answered.
TEST(LoginPool, BoundsTheQueueAndTheWait) {
  Gate gate;
  auto started = LoginPool::Start(1, 1, [&](std::string_view u, std::string_view p) { return gate.Check(u, p); });
  ASSERT_TRUE(started);
  LoginPool& pool = **started;

  auto first = std::async(std::launch::async, [&] { return pool.Check("src", "first", "right", 10s); });
  ASSERT_TRUE(gate.WaitSeen("first"));
  EXPECT_EQ(pool.Check("src", "late", "right", 200ms), Outcome::kBusy) << "no worker took it within its bound";
  EXPECT_EQ(pool.Waiting(), 0u) << "a refused login leaves the queue";

  sync::StopSource give_up;
  auto queued =
      std::async(std::launch::async, [&] { return pool.Check("src", "queued", "right", 10s, give_up.Token()); });
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
  EXPECT_EQ(pool.Check("src", "crowded", "right", 10s), Outcome::kBusy) << "the queue is full";
  give_up.RequestStop();
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get(), Outcome::kCancelled);

  gate.Open();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome::kAccepted);
  EXPECT_EQ(pool.Check("src", "after", "wrong", 10s), Outcome::kRejected);
  EXPECT_EQ(gate.Seen(), (std::set<std::string>{"first", "after"}));
}

// Logins are checked in arrival order; a source or a user name that has its share of the queue
// (a quarter: 2 of 8 here) gets no more of it, while others still do.
TEST(LoginPool, ServesInArrivalOrderAndCapsEachSourceAndUser) {
  Gate gate;
  auto started = LoginPool::Start(1, 8, [&](std::string_view u, std::string_view p) { return gate.Check(u, p); });
  ASSERT_TRUE(started);
  LoginPool& pool = **started;
  ASSERT_EQ(pool.Share(), 2u);
  auto first = std::async(std::launch::async, [&] { return pool.Check("a", "first", "right", 10s); });
  ASSERT_TRUE(gate.WaitSeen("first"));

  struct Login {
    const char* source;
    const char* user;
    bool queued;
  };
  const Login logins[] = {
      {"nat", "n1", true},   {"nat", "n2", true},   {"nat", "n3", false},  // the source's share
      {"b", "shared", true}, {"c", "shared", true}, {"d", "shared", false},  // the user's share
      {"e", "e1", true},
  };
  std::vector<std::future<Outcome>> waiting;
  std::vector<std::string> expected = {"first"};
  std::size_t queued = 0;
  for (const Login& l : logins) {
    SCOPED_TRACE(std::string(l.source) + "/" + l.user);
    if (!l.queued) {
      EXPECT_EQ(pool.Check(l.source, l.user, "right", 10s), Outcome::kBusy);
      continue;
    }
    waiting.push_back(
        std::async(std::launch::async, [&pool, l] { return pool.Check(l.source, l.user, "right", 10s); }));
    expected.emplace_back(l.user);
    ++queued;
    ASSERT_TRUE(Eventually([&] { return pool.Waiting() == queued; })) << "queued in this order";
  }
  gate.Open();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get(), Outcome::kAccepted);
  }
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.Order(), expected);
  // The shares are given back as the logins leave the queue.
  EXPECT_EQ(pool.Check("nat", "n3", "right", 10s), Outcome::kAccepted);
  EXPECT_EQ(pool.Check("d", "shared", "right", 10s), Outcome::kAccepted);
}

TEST(LoginPool, StopCancelsWaitingLoginsAndFinishesTheCurrentCheck) {
  Gate gate;
  auto started = LoginPool::Start(1, 4, [&](std::string_view u, std::string_view p) { return gate.Check(u, p); });
  ASSERT_TRUE(started);
  LoginPool& pool = **started;
  auto running = std::async(std::launch::async, [&] { return pool.Check("src", "running", "right", 10s); });
  ASSERT_TRUE(gate.WaitSeen("running"));
  auto waiting = std::async(std::launch::async, [&] { return pool.Check("src", "waiting", "right", 10s); });
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));

  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Outcome::kCancelled);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "Stop waits for the check under way";
  gate.Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), Outcome::kAccepted);
  EXPECT_EQ(gate.Seen(), (std::set<std::string>{"running"}));
}

TEST(LoginPool, ACheckThatHangsIsAnsweredAtTheWaitAndHoldsOnlyItsWorker) {
  // The gate is owned by the check, as the server's back end is: the pool may end first.
  auto gate = std::make_shared<Gate>();
  auto started = LoginPool::Start(2, 4, [gate](std::string_view u, std::string_view p) {
    return u == "hangs" ? gate->Check(u, p) : p == "right";
  });
  ASSERT_TRUE(started);
  std::unique_ptr<LoginPool> pool = std::move(*started);

  EXPECT_EQ(pool->Check("src", "hangs", "right", 200ms), Outcome::kTimedOut);
  EXPECT_EQ(pool->Overdue(), 1u);
  EXPECT_EQ(pool->Running(), 1u) << "a held check is still under way";
  EXPECT_EQ(pool->Check("src", "other", "right", 5s), Outcome::kAccepted) << "the other worker serves";
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return pool->Overdue() == 0 && pool->Running() == 0; }))
      << "the worker is back when its check returns";
  EXPECT_EQ(pool->Check("src", "hangs", "right", 5s), Outcome::kAccepted);

  // A login cancelled during its check leaves the worker held too; Stop does not wait for it.
  auto closed = std::make_shared<Gate>();
  auto second =
      LoginPool::Start(1, 4, [closed](std::string_view u, std::string_view p) { return closed->Check(u, p); });
  ASSERT_TRUE(second);
  pool = std::move(*second);
  sync::StopSource ending;
  auto cancelled =
      std::async(std::launch::async, [&] { return pool->Check("src", "hangs", "right", 10s, ending.Token()); });
  ASSERT_TRUE(closed->WaitSeen("hangs"));
  ending.RequestStop();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), Outcome::kCancelled);
  EXPECT_EQ(pool->Overdue(), 1u);
  auto stopped = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waited for a check nobody waits for";
  stopped.wait();
  closed->Open();  // the worker left behind ends on its own
}

// Logins for a waiter that cannot block: the answer comes through done on a worker, or the
// waiter takes it back at the end of its wait or when its session goes; each login is
// answered exactly once either way.
TEST(LoginPool, SubmittedLoginsAreAnsweredOnceByTheWorkerOrByTheWaitersLeave) {
  Gate gate;
  auto pool = LoginPool::Start(1, 2, [&](std::string_view user, std::string_view password) {
    return gate.Check(user, password);
  });
  ASSERT_TRUE(pool);
  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<std::string, Outcome>> got;
    LoginPool::Done For(std::string user) {
      return [this, user](Outcome outcome) {
        std::lock_guard lock(mutex);
        got.emplace_back(user, outcome);
      };
    }
    std::size_t Size() {
      std::lock_guard lock(mutex);
      return got.size();
    }
  } answers;
  std::shared_ptr<LoginPool::Ticket> running, queued, gone, refused;
  ASSERT_FALSE((*pool)->Submit("a", "held", "right", 10s, answers.For("held"), running));
  ASSERT_TRUE(gate.WaitSeen("held"));
  ASSERT_FALSE((*pool)->Submit("b", "queued", "right", 10s, answers.For("queued"), queued));
  ASSERT_FALSE((*pool)->Submit("c", "gone", "right", 10s, answers.For("gone"), gone));
  // Queue full: answered at once, done never called, no ticket.
  EXPECT_EQ((*pool)->Submit("d", "late", "right", 10s, answers.For("late"), refused), Outcome::kBusy);
  EXPECT_EQ(refused, nullptr);
  // The waiters leave: a queued one's session went, a queued one's wait ran out.
  EXPECT_EQ((*pool)->Leave(gone, true), Outcome::kCancelled);
  EXPECT_EQ((*pool)->Waiting(), 1u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return answers.Size() == 2; }));
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.got, (std::vector<std::pair<std::string, Outcome>>{{"held", Outcome::kAccepted},
                                                                         {"queued", Outcome::kAccepted}}));
  }
  // Leaving after the answer came gives the same answer; a second leave gives nothing.
  EXPECT_EQ((*pool)->Leave(running, false), Outcome::kAccepted);
  EXPECT_EQ((*pool)->Leave(gone, false), Outcome::kCancelled);
  EXPECT_EQ((*pool)->Overdue(), 0u);
  EXPECT_EQ(gate.Seen(), (std::set<std::string>{"held", "queued"}));
}

TEST(LoginPool, ASubmittedCheckThatOutlastsItsWaitHoldsItsWorkerAndStopCancelsTheQueue) {
  Gate gate;
  auto pool = LoginPool::Start(1, 4, [&](std::string_view user, std::string_view password) {
    return gate.Check(user, password);
  });
  ASSERT_TRUE(pool);
  std::atomic<int> called{0};
  std::atomic<int> cancelled{0};
  auto done = [&](Outcome outcome) {
    ++called;
    if (outcome == Outcome::kCancelled) ++cancelled;
  };
  std::shared_ptr<LoginPool::Ticket> slow, waiting;
  ASSERT_FALSE((*pool)->Submit("a", "slow", "right", 10s, done, slow));
  ASSERT_TRUE(gate.WaitSeen("slow"));
  ASSERT_FALSE((*pool)->Submit("b", "waiting", "right", 10s, done, waiting));
  // The waiter's time is up while the check runs: its worker is held, and done is not called.
  EXPECT_EQ((*pool)->Leave(slow, false), Outcome::kTimedOut);
  EXPECT_EQ((*pool)->Overdue(), 1u);
  // Stop cancels the queued one through done; the held worker is left to its check.
  std::jthread stop([&] { (*pool)->Stop(); });
  ASSERT_TRUE(Eventually([&] { return cancelled.load() == 1; }));
  gate.Open();
  stop.join();
  EXPECT_EQ(called.load(), 1);
}

}  // namespace
}  // namespace vexlo::server
