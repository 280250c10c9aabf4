/*
 * Drives LoginQueue directly on one thread, with plain ints as items, so no pool, worker or lock
 * takes part. A table of push sequences checks who is let in, and one longer sequence checks
 * arrival order and that shares come back by Remove, Pop and Clear.
 */
#include "server/login_queue.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

TEST(LoginQueue, WhoMayWaitForAWorker) {
  struct Push {
    const char* source;
    const char* user;
    bool queued;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Push> pushes;
  };
  // Capacity 8 gives a share of 8 / 4 = 2; capacities 3 and 2 divide to 0 and are raised to 1.
  // "full" uses distinct sources and users, so only the capacity can refuse its fourth push.
  const Case cases[] = {
      {"full", 3, {{"a", "u1", true}, {"b", "u2", true}, {"c", "u3", true}, {"d", "u4", false}}},
      {"one source has its share of a quarter",
       8,
       {{"a", "u1", true}, {"a", "u2", true}, {"a", "u3", false}, {"b", "u3", true}}},
      {"one user has its share from any source",
       8,
       {{"a", "u1", true}, {"b", "u1", true}, {"c", "u1", false}, {"c", "u2", true}}},
      {"a queue smaller than four still takes one of each",
       2,
       {{"a", "u1", true}, {"a", "u2", false}, {"b", "u1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginQueue<int> queue(c.capacity);
    int n = 0;
    for (const Push& p : c.pushes) EXPECT_EQ(queue.Push(++n, p.source, p.user), p.queued) << p.source << " " << p.user;
  }
}

TEST(LoginQueue, ArrivalOrderAndSharesGivenBack) {
  LoginQueue<int> queue(8);  // share 2
  ASSERT_TRUE(queue.Push(1, "a", "u1"));
  ASSERT_TRUE(queue.Push(2, "a", "u2"));
  ASSERT_TRUE(queue.Push(3, "b", "u3"));
  EXPECT_FALSE(queue.Push(4, "a", "u4"));
  // A waiter that gave up leaves its place and its share.
  EXPECT_TRUE(queue.Remove(2));
  EXPECT_FALSE(queue.Remove(2));
  EXPECT_TRUE(queue.Push(4, "a", "u4"));
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_TRUE(queue.Push(5, "a", "u5"));  // a worker took 1: "a" has room again
  EXPECT_EQ(queue.Size(), 3u);
  EXPECT_EQ(queue.Clear(), (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Pop(), std::nullopt);
  // "a" held its full share, 4 and 5, when Clear ran: both pushes succeed only if Clear reset the
  // tallies too.
  EXPECT_TRUE(queue.Push(6, "a", "u1"));
  EXPECT_TRUE(queue.Push(7, "a", "u1"));
}

}  // namespace
}  // namespace vexlo::server
