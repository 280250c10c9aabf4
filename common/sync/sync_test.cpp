#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync/channel.h"
#include "common/sync/context.h"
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
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 5);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, HandOverSendFailsWhenClosedUntaken) {
  Channel<int> ch(0);
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, RecvDeadlineAndStop) {
  Channel<int> ch(1);
  RecvStatus status;
  EXPECT_EQ(ch.RecvFor(10ms, &status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::kTimeout);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.RecvFor(10s, &status, stop.get_token()), std::nullopt);
  EXPECT_EQ(status, RecvStatus::kClosed);
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.RecvFor(1s, &status), 3);
  EXPECT_EQ(status, RecvStatus::kValue);
}

TEST(Channel, BlockedSendWakesOnStop) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread sender([&](std::stop_token stop) { EXPECT_FALSE(ch.Send(2, stop)); });
  std::this_thread::sleep_for(10ms);
  sender.request_stop();
  sender.join();
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Context, CancelWakesWaiters) {
  Context ctx;
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::jthread waiter([&] { ctx.Wait(); });
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(Ticker, HoldsAtMostOneUndeliveredTick) {
  Ticker ticker(2ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticker.C().Size(), 1u);
  EXPECT_TRUE(ticker.C().RecvFor(1s).has_value());
  ticker.Stop();
  ticker.Stop();
}

}  // namespace
}  // namespace vexlo::sync
