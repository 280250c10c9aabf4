#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/sync/call_gate.h"
#include "common/sync/channel.h"
#include "common/sync/context.h"
#include "common/sync/stop.h"
#include "common/sync/ticker.h"

namespace vexlo::sync {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, HandOverReturnsOnlyWhenTaken) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  EXPECT_FALSE(sent.load());  // cannot have returned: nothing was received yet
  EXPECT_EQ(ch.Recv(), 5);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, HandOverSendFailsWhenClosedUntaken) {
  // Whether the sender is already waiting or not when the channel closes, it fails and
  // leaves nothing behind.
  Channel<int> ch(0);
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, RecvDeadlineAndStop) {
  Channel<int> ch(1);
  RecvStatus status;
  EXPECT_EQ(ch.RecvFor(10ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::kTimeout);
  StopSource stop;
  std::thread canceller([&] { stop.RequestStop(); });
  EXPECT_EQ(ch.RecvFor(1h, &status, stop.Token()), std::nullopt);  // before or during the wait
  EXPECT_EQ(status, RecvStatus::kClosed);
  canceller.join();
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.RecvFor(1s, &status), 3);
  EXPECT_EQ(status, RecvStatus::kValue);
}

TEST(Channel, BlockedSendWakesOnStop) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  StopSource stop;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(2, stop.Token())); });
  stop.RequestStop();
  sender.join();
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Channel, SendDeadline) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  EXPECT_FALSE(full.SendUntil(2, std::chrono::steady_clock::now() + 10ms));  // no room in time
  EXPECT_EQ(full.Size(), 1u);
  std::thread receiver([&] { EXPECT_EQ(full.Recv(), 1); });
  EXPECT_TRUE(full.SendUntil(3, std::chrono::steady_clock::now() + 1h));  // room made while waiting
  receiver.join();
  EXPECT_EQ(full.TryRecv(), 3);

  Channel<int> hand_over(0);
  EXPECT_FALSE(hand_over.SendUntil(4, std::chrono::steady_clock::now() + 10ms));  // nobody took it
  EXPECT_EQ(hand_over.Size(), 0u);
}

// A stop that races with the start and the end of many waits wakes every one of them: no
// wake-up is lost and no waiter outlives its signal.
TEST(Stop, RacingStopsWakeEveryWaiter) {
  Channel<int> ch(1);
  for (int i = 0; i < 500; ++i) {
    StopSource stop;
    std::thread waiter([&] { EXPECT_EQ(ch.RecvFor(1h, nullptr, stop.Token()), std::nullopt); });
    stop.RequestStop();
    waiter.join();
  }
  EXPECT_FALSE(StopToken().StopPossible());
  EXPECT_FALSE(StopToken().StopRequested());
  StopSource once;
  EXPECT_TRUE(once.RequestStop());
  EXPECT_FALSE(once.RequestStop());
  EXPECT_TRUE(once.Token().StopRequested());
}

TEST(CallGate, CloseWaitsForTheCallsInsideAndLetsNoneInAfter) {
  CallGate gate;
  ASSERT_TRUE(gate.Enter());
  auto closed = std::async(std::launch::async, [&] { return gate.Close(); });
  // Close is held while the call is inside; a wrong early return shows at once.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  gate.Leave();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(CallGate::Pass(gate));
  EXPECT_FALSE(gate.Close());  // only the first close is the one that shut it
}

TEST(CallGate, APassLeavesAtTheEndOfItsScope) {
  CallGate gate;
  {
    CallGate::Pass pass(gate);
    EXPECT_TRUE(pass);
  }
  EXPECT_TRUE(gate.Shut());
  gate.WaitUntilEmpty();  // returns: the pass has left
  EXPECT_FALSE(gate.Shut());
}

TEST(Context, CancelWakesWaiters) {
  Context ctx;
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(Ticker, HoldsAtMostOneUndeliveredTick) {
  Ticker ticker(2ms);
  EXPECT_TRUE(ticker.C().RecvFor(10s).has_value());
  std::this_thread::sleep_for(30ms);  // many periods pass unread
  EXPECT_LE(ticker.C().Size(), 1u);
  EXPECT_TRUE(ticker.C().RecvFor(10s).has_value());
  ticker.Stop();
  ticker.Stop();
}

}  // namespace
}  // namespace vexlo::sync
