/*
 * Drives both ends of the in-memory pair and checks chunk borders, deadlines and closing. Two
 * tests write and read on one thread, which works because Write queues its bytes without waiting
 * for a reader. The last one reads on a second thread while the first closes the same end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/net/conn.h"

namespace vexlo::net {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Pipe, ReadsStayWithinOneWrite) {
  auto [a, b] = NewPipe();
  ASSERT_TRUE(a->Write(Bytes({1, 2})));
  ASSERT_TRUE(a->Write(Bytes({3, 4, 5})));
  std::uint8_t buf[8];
  EXPECT_EQ(*b->Read(buf, kNoDeadline), 2u);
  // Takes only the 3, so the next read gets the rest of that write, 4 and 5.
  EXPECT_EQ(*b->Read(std::span(buf, 1), kNoDeadline), 1u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(*b->Read(buf, kNoDeadline), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(*b->Read(std::span(buf, 0), kNoDeadline), 0u);
}

TEST(Pipe, DeadlineCloseAndEndOfStream) {
  auto [a, b] = NewPipe();
  std::uint8_t buf[4];
  EXPECT_TRUE(b->Read(buf, Clock::now() + 5ms).error().Is(ErrTimeout));
  ASSERT_TRUE(a->Write(Bytes({9})));
  a->Close();
  EXPECT_EQ(*b->Read(buf, kNoDeadline), 1u);  // what was written is still delivered
  EXPECT_TRUE(b->Read(buf, kNoDeadline).error().Is(ErrEOF));
  EXPECT_TRUE(a->Read(buf, kNoDeadline).error().Is(ErrClosed));
  EXPECT_TRUE(a->Write(Bytes({1})).error().Is(ErrClosed));
  EXPECT_EQ(b->Write(Bytes({1})).error().Message(), "io: read/write on closed pipe");
}

TEST(Pipe, CloseWakesPendingRead) {
  auto [a, b] = NewPipe();
  // Close may come before or during the Read; both give ErrClosed, so the test needs no sleep. The
  // jthread joins when it leaves scope.
  std::jthread reader([&, b = b] {
    std::uint8_t buf[4];
    EXPECT_TRUE(b->Read(buf, Clock::now() + 30s).error().Is(ErrClosed));
  });
  b->Close();
}

}  // namespace
}  // namespace vexlo::net
