// The socket seam: poll timeouts from deadlines, addresses as text, and the options of a
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "common/net/socket_internal.h"

namespace vexlo::net::detail {
namespace {

using namespace std::chrono_literals;

TEST(SocketCommon, PollTimeoutRoundsUpAndStaysInRange) {
  struct Case {
    const char* name;
    Deadline deadline;
    int low, high;  // the expected timeout lies in [low, high]
  };
  const auto now = Clock::now();
  const Case cases[] = {
      {"no deadline", kNoDeadline, -1, -1},
      {"passed", now - 1s, 0, 0},
      {"less than a millisecond left counts as one", Clock::now() + 200us, 0, 1},
      {"whole seconds", Clock::now() + 5s, 4990, 5000},
      {"beyond what an int holds", now + std::chrono::hours(24 * 365 * 100), INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int timeout = PollTimeout(c.deadline);
    // Time that passed since the deadline was made (a loaded machine, a sanitizer) is not the
    // function's error: a finite lower bound is at most what was left when it returned.
    int low = c.low;
    if (c.low > 0 && c.low < INT_MAX) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - Clock::now()).count();
      low = static_cast<int>(std::min<long long>(low, left));
    }
    EXPECT_GE(timeout, low);
    EXPECT_LE(timeout, c.high);
  }
}

Endpoint V4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  Endpoint e;
  std::copy(a.begin(), a.end(), e.address.begin());
  e.port = port;
  return e;
}

Endpoint V6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  Endpoint e;
  e.ipv6 = true;
  e.address = a;
  e.port = port;
  return e;
}

TEST(SocketCommon, FormatsEndpointsWithBracketsForIPv6) {
  struct Case {
    Endpoint endpoint;
    const char* text;
  };
  const Case cases[] = {
      {V4({198, 18, 0, 1}, 8443), "198.18.0.1:8443"},
      {V4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), "[::1]:443"},
      {V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a}, 65535), "[2001:db8::2a]:65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatEndpoint(c.endpoint), c.text);
  }
}

TEST(SocketCommon, ResolvesAnAddressLiteralWithoutALookup) {
  auto list = Resolve("198.18.0.1", 443, false);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_NE(list->get(), nullptr);
  // The bounded form gives the same answer, and a cancelled one gives up without waiting.
  auto bounded = ResolveBounded("198.18.0.1", 443, kNoDeadline, {});
  ASSERT_TRUE(bounded) << bounded.error().Message();
  EXPECT_NE(bounded->get(), nullptr);
  sync::StopSource cancel;
  cancel.RequestStop();
  auto cancelled = ResolveBounded("198.18.0.1", 443, kNoDeadline, cancel.Token());
  EXPECT_TRUE(!cancelled ? cancelled.error().Is(ErrCanceled) : cancelled->get() != nullptr);
}

// The system takes every option that makes a silent peer fail the connection, on the dialled
// end and on the accepted one.
TEST(Socket, ConnectionsAcceptTheDeadPeerLimits) {
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto dialled = ConnectTcp("127.0.0.1", LocalPort(*listener), Clock::now() + 5s);
  ASSERT_TRUE(dialled) << dialled.error().Message();
  auto accepted = AcceptTcp(*listener, Clock::now() + 5s);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_FALSE(WatchForDeadPeer(*dialled)) << WatchForDeadPeer(*dialled).Message();
  EXPECT_FALSE(WatchForDeadPeer(*accepted)) << WatchForDeadPeer(*accepted).Message();
  CloseSocket(*accepted);
  CloseSocket(*dialled);
  CloseSocket(*listener);
}

// A failed dial or listen names what was asked and the system's reason for the last address.
TEST(Socket, FailuresNameWhatWasAskedAndTheSystemsReason) {
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::uint16_t port = LocalPort(*listener);
  const std::string where = "127.0.0.1:" + std::to_string(port) + ": ";

  auto taken = ListenTcp("127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message().rfind("listen tcp " + where, 0), 0u) << taken.error().Message();
  EXPECT_GT(taken.error().Message().size(), ("listen tcp " + where).size());

  CloseSocket(*listener);
  auto refused = ConnectTcp("127.0.0.1", port, Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("dial tcp " + where, 0), 0u) << refused.error().Message();
  EXPECT_GT(refused.error().Message().size(), ("dial tcp " + where).size());
  EXPECT_FALSE(refused.error().Is(ErrTimeout));
}

}  // namespace
}  // namespace vexlo::net::detail
