// The event loop over socketpairs (readiness, removal inside a round), its timer, its wakers
// and Stop from other threads, and the mailbox between threads.
#include "server/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/mailbox.h"

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Far beyond what any round here needs; reached only when the loop misses what it waits for.
constexpr auto kBound = 10s;

// A connected pair of non-blocking stream sockets: what is written to one end can be read at the
// other. The tests watch ends[0] and write to or close ends[1]. The pair owns both descriptors, so
// handlers must not use them once it has gone out of scope.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    close(ends[0]);
    close(ends[1]);
  }
  void Send(int end, const std::string& text) const { ASSERT_EQ(write(ends[end], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
};

std::unique_ptr<EventLoop> NewLoop() {
  auto loop = EventLoop::New();
  // The message is streamed only when the check fails, so error() is not called on a loop that was
  // made.
  EXPECT_TRUE(loop) << loop.error().Message();
  return loop ? std::move(*loop) : nullptr;
}

// Runs rounds until done() or kBound.
void RunUntil(EventLoop& loop, const std::function<bool()>& done) {
  // done() is tested before each round, so a condition that already holds runs none. A failed
  // assertion returns from this helper only; the calling test carries on after it.
  const auto give_up = Clock::now() + kBound;
  while (!done() && Clock::now() < give_up) ASSERT_FALSE(loop.RunOnce(100ms));
  ASSERT_TRUE(done()) << "the loop did not get there within " << kBound.count() << " s";
}

TEST(EventLoopTest, DeliversReadinessAsTheInterestAsks) {
  auto loop = NewLoop();
  SocketPair pair;
  std::vector<EventLoop::Ready> seen;
  ASSERT_FALSE(loop->Add(pair.ends[0], EventLoop::kRead, [&](EventLoop::Ready ready) {
    seen.push_back(ready);
    char byte;
    // Drains the end. It does not block, so read gives -1 once it is empty and 0 once the other
    // end is closed, and either ends the loop.
    while (ready.readable && read(pair.ends[0], &byte, 1) == 1) {
    }
  }));
  EXPECT_TRUE(loop->Add(pair.ends[0], EventLoop::kRead, [](EventLoop::Ready) {}));  // already watched

  // Nothing to read: a round passes without the handler.
  ASSERT_FALSE(loop->RunOnce(10ms));
  EXPECT_TRUE(seen.empty());

  pair.Send(1, "x");
  RunUntil(*loop, [&] { return !seen.empty(); });
  EXPECT_TRUE(seen.back().readable);
  EXPECT_FALSE(seen.back().writable);

  seen.clear();
  // A socket with room in its send buffer is writable straight away, so this step needs no Send.
  ASSERT_FALSE(loop->Modify(pair.ends[0], EventLoop::kWrite));
  RunUntil(*loop, [&] { return !seen.empty(); });
  EXPECT_TRUE(seen.back().writable);
  EXPECT_FALSE(seen.back().readable);  // readable, but not asked for

  seen.clear();
  close(pair.ends[1]);
  // Closed by hand above. With -1 here the destructor cannot close the same number again after
  // something else has been given it.
  pair.ends[1] = -1;
  ASSERT_FALSE(loop->Modify(pair.ends[0], EventLoop::kRead));
  RunUntil(*loop, [&] { return !seen.empty(); });
  EXPECT_TRUE(seen.back().readable);  // the hang-up: a read finds the end of the stream
  EXPECT_TRUE(seen.back().failed);

  loop->Remove(pair.ends[0]);
  EXPECT_EQ(loop->Descriptors(), 0u);
  // The descriptor was removed, so changing its interest must give an error.
  EXPECT_TRUE(loop->Modify(pair.ends[0], EventLoop::kRead));
}

TEST(EventLoopTest, ADescriptorRemovedInARoundGetsNothingMoreOfIt) {
  auto loop = NewLoop();
  SocketPair a, b;
  int calls = 0;
  // Whichever handler runs first removes both descriptors, its own among them.
  auto handler = [&](EventLoop::Ready) {
    ++calls;
    loop->Remove(a.ends[0]);
    loop->Remove(b.ends[0]);
  };
  ASSERT_FALSE(loop->Add(a.ends[0], EventLoop::kRead, handler));
  ASSERT_FALSE(loop->Add(b.ends[0], EventLoop::kRead, handler));
  // Both ends become readable before a round runs, so one round can find both events. The handler
  // that runs first removes the other end while that end's event may still be pending, and calls
  // must stay at 1.
  a.Send(1, "x");
  b.Send(1, "y");
  RunUntil(*loop, [&] { return calls > 0; });
  // Three more rounds give a stray event the chance to raise calls to 2.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(loop->RunOnce(10ms));
  EXPECT_EQ(calls, 1);

  // The freed slot serves a new descriptor, whose events are its own.
  int fresh = 0;
  // The "y" sent earlier was never read, so this new watch finds the end readable without another
  // Send.
  ASSERT_FALSE(loop->Add(b.ends[0], EventLoop::kRead, [&](EventLoop::Ready) {
    ++fresh;
    loop->Remove(b.ends[0]);
  }));
  RunUntil(*loop, [&] { return fresh > 0; });
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, TimersFireOnceInTimeOrderAndFollowTheirMoves) {
  auto loop = NewLoop();
  std::vector<std::string> fired;
  // Each time is an offset from this one point. After the moves below the order is a at 10 ms,
  // moved earlier at 30 (from 10 min), c at 40, moved later at 60 (from 5) and moved twice at 70
  // (from 1, by way of 80). The timer at 20 is cancelled.
  const auto start = Clock::now();
  loop->At(start + 40ms, [&] { fired.push_back("c"); });
  loop->At(start + 10ms, [&] { fired.push_back("a"); });
  const auto cancelled = loop->At(start + 20ms, [&] { fired.push_back("cancelled"); });
  const auto later = loop->At(start + 5ms, [&] { fired.push_back("moved later"); });
  const auto earlier = loop->At(start + 10min, [&] { fired.push_back("moved earlier"); });
  const auto bounced = loop->At(start + 1ms, [&] { fired.push_back("moved twice"); });
  loop->Cancel(cancelled);
  EXPECT_TRUE(loop->Reschedule(later, start + 60ms));
  EXPECT_TRUE(loop->Reschedule(earlier, start + 30ms));
  // Later, then back to a time between: one firing at the last time set.
  EXPECT_TRUE(loop->Reschedule(bounced, start + 80ms));
  EXPECT_TRUE(loop->Reschedule(bounced, start + 70ms));

  RunUntil(*loop, [&] { return fired.size() == 5; });
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "moved earlier", "c", "moved later", "moved twice"}));
  EXPECT_GE(Clock::now() - start, 70ms);
  // These rounds can wait 90 ms in all, past the 80 ms that the twice-moved timer held for a
  // moment, so a firing left over from that time would show up as a sixth entry.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(loop->RunOnce(30ms));
  EXPECT_EQ(fired.size(), 5u);
  EXPECT_EQ(loop->Timers(), 0u);
  EXPECT_FALSE(loop->Reschedule(later, start));  // fired
  EXPECT_FALSE(loop->Reschedule(cancelled, start));
}

TEST(EventLoopTest, ADeadlinePushedBackOnEveryRoundFiresOnlyOnceItIsReached) {
  auto loop = NewLoop();
  SocketPair pair;
  bool fired = false;
  const auto timer = loop->After(30ms, [&] { fired = true; });
  // Activity for a while: each read pushes the deadline back.
  ASSERT_FALSE(loop->Add(pair.ends[0], EventLoop::kRead, [&](EventLoop::Ready) {
    char byte;
    // Empties the end, since a byte left behind could make it ready again later and push the
    // deadline back after the sending has stopped.
    while (read(pair.ends[0], &byte, 1) == 1) {
    }
    loop->Reschedule(timer, loop->Now() + 30ms);
  }));
  // Four times the 30 ms deadline, so a timer that ignored its moves would fire inside the loop
  // below.
  const auto quiet_from = Clock::now() + 120ms;
  while (Clock::now() < quiet_from) {
    pair.Send(1, "x");
    ASSERT_FALSE(loop->RunOnce(5ms));
    ASSERT_FALSE(fired) << "fired while the deadline kept moving";
  }
  RunUntil(*loop, [&] { return fired; });
  // Less than 30 ms because the last push came a little before quiet_from. Pushed at 118 ms, the
  // timer is due at 148, which is 28 ms after the 120 ms mark.
  EXPECT_GE(Clock::now() - quiet_from, 25ms);
}

TEST(EventLoopTest, WakersAndStopWorkFromOtherThreads) {
  auto loop = NewLoop();
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> woken{0};
  bool on_loop_thread = true;
  auto waker = loop->NewWaker([&] {
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    ++woken;
  });
  ASSERT_TRUE(waker) << waker.error().Message();
  {
    // The jthreads join at the end of this block, so all the wakes are over before the loop runs
    // its first round.
    std::vector<std::jthread> wakers;
    for (int t = 0; t < 4; ++t) {
      wakers.emplace_back([&] {
        for (int i = 0; i < 100; ++i) (*waker)->Wake();
      });
    }
  }
  RunUntil(*loop, [&] { return woken.load() > 0; });
  // Four hundred wakes before the round: one call, not one per wake.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(on_loop_thread);

  // The delay gives Run time to start waiting, so that Stop has to interrupt it. Declared after
  // the loop, the thread is joined before the loop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop->Stop();
  });
  const auto start = Clock::now();
  ASSERT_FALSE(loop->Run());
  EXPECT_LT(Clock::now() - start, kBound);

  waker->reset();  // its descriptor leaves the loop with it
  EXPECT_EQ(loop->Descriptors(), 0u);
}

// Stands in for a loop's waker and counts the calls. The count is atomic because Push calls Wake,
// and producers push from several threads at once.
class CountingWaker final : public EventLoop::Waker {
 public:
  void Wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

TEST(MailboxTest, KeepsEachProducersOrderAndRefusesWhenFull) {
  Mailbox<std::pair<int, int>> box(8);
  CountingWaker waker;
  box.Bind(&waker);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // next[p] is the index expected next from producer p. Only the test's own thread touches it, so
  // it needs no lock.
  std::vector<int> next(kProducers, 0);
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // i moves on only after a successful Push. A refused value is offered again before the one
      // after it, which keeps each producer's order.
      for (int i = 0; i < kEach;) {
        std::pair<int, int> value{p, i};
        if (box.Push(value)) {
          ++i;
        } else {
          ++refused;
          std::this_thread::yield();
        }
      }
      ++done;
    });
  }
  std::vector<std::pair<int, int>> taken;
  int received = 0;
  const auto give_up = Clock::now() + kBound;
  while (received < kProducers * kEach && Clock::now() < give_up) {
    taken.clear();
    box.TakeAll(taken);
    ASSERT_LE(taken.size(), box.Capacity());
    for (auto [producer, index] : taken) {
      ASSERT_EQ(index, next[producer]) << "producer " << producer << " out of order";
      ++next[producer];
    }
    received += static_cast<int>(taken.size());
  }
  // Destroying the jthreads joins them, so the counters read below no longer change.
  producers.clear();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_GT(refused.load(), 0);  // eight slots for four busy producers
  // A wake-up only when the ring was empty: never more than one per value.
  EXPECT_GE(waker.wakes.load(), 1);
  EXPECT_LE(waker.wakes.load(), received);
}

TEST(MailboxTest, WakesOnlyWhenTheRingWasEmpty) {
  // With two slots, "a" finds the ring empty and wakes, "b" fills it without a wake and the third
  // value is refused. Once TakeAll has emptied the ring, "c" wakes again, which makes two.
  Mailbox<std::string> box(2);
  CountingWaker waker;
  box.Bind(&waker);
  std::string value = "a";
  EXPECT_TRUE(box.Push(value));
  EXPECT_TRUE(box.Push(std::string("b")));
  value = "refused";
  EXPECT_FALSE(box.Push(value));
  EXPECT_EQ(value, "refused");  // left to the caller
  EXPECT_EQ(waker.wakes.load(), 1);
  std::vector<std::string> out;
  box.TakeAll(out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(box.Push(std::string("c")));
  EXPECT_EQ(waker.wakes.load(), 2);
}

TEST(MailboxTest, WakesTheLoopThatOwnsIt) {
  auto loop = NewLoop();
  Mailbox<int> box(16);
  std::vector<int> got;
  auto waker = loop->NewWaker([&] { box.TakeAll(got); });
  ASSERT_TRUE(waker);
  box.Bind(waker->get());
  std::jthread producer([&] {
    // Ten values fit in the sixteen slots, so no push is refused although nothing is taken yet.
    // Moving an int only copies it, so the loop counter stays intact.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(box.Push(std::move(i)));
  });
  // The producer has ended before the first round, so its wake-up must be kept until the loop
  // runs.
  producer.join();
  RunUntil(*loop, [&] { return got.size() == 10; });
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 9);
}

}  // namespace
}  // namespace vexlo::server
