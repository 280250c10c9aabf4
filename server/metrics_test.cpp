// The metrics text and its listener: what a scrape reads, and how the listener bounds what
// strangers send it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "server/metrics.h"
#include "server/metrics_listener.h"

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;

// Checks the exact text of the metrics and the behaviour of a running listener. The Metrics tests
// fill snapshots or session facts by hand, render them and search the result for whole lines. The
// MetricsListener tests start a real listener on a free loopback port and talk to it through Peer,
// a blocking client whose ReadToEnd tells a closed connection from one still open.
TEST(Metrics, EveryFigureWithItsTypeAndHelp) {
  CounterSnapshot s;
  s.sessions = 3;
  s.login_queue = 1;
  s.bytes_in = 12345;
  s.device_tx_dropped = 17;
  s.shed_at_entrance = 77;
  s.refused[static_cast<std::size_t>(Refusal::kAuthentication)] = 2;
  s.logins.buckets[0] = 1;  // up to 0.05 s
  s.logins.buckets[2] = 2;  // up to 0.25 s
  s.logins.buckets.back() = 1;  // above 30 s
  s.logins.sum_seconds = 31.5;
  // The quotes in the version check that it is escaped inside its label.
  std::string text = RenderMetrics(s, "1.2.3 \"beta\"");

  // Strings that span several lines also check that those lines are adjacent and in order. The
  // buckets 1, 0, 2 must read 1, 1, 3, and the one login above the last bound appears only in
  // +Inf, which makes 4.
  for (const char* expected : {
           "# TYPE vexlo_server_build_info gauge\nvexlo_server_build_info{version=\"1.2.3 \\\"beta\\\"\"} 1\n",
           "# HELP vexlo_server_sessions Open tunnels.\n# TYPE vexlo_server_sessions gauge\nvexlo_server_sessions 3\n",
           "# TYPE vexlo_server_login_queue gauge\nvexlo_server_login_queue 1\n",
           "# TYPE vexlo_server_bytes_in_total counter\nvexlo_server_bytes_in_total 12345\n",
           "# TYPE vexlo_server_device_tx_dropped_total counter\nvexlo_server_device_tx_dropped_total 17\n",
           "# TYPE vexlo_server_shed_at_entrance_total counter\nvexlo_server_shed_at_entrance_total 77\n",
           "vexlo_server_refused_total{reason=\"authentication\"} 2\n",
           "vexlo_server_refused_total{reason=\"login_busy\"} 0\n",
           "# TYPE vexlo_server_login_duration_seconds histogram\n",
           "vexlo_server_login_duration_seconds_bucket{le=\"0.05\"} 1\n"
           "vexlo_server_login_duration_seconds_bucket{le=\"0.1\"} 1\n"
           "vexlo_server_login_duration_seconds_bucket{le=\"0.25\"} 3\n",
           "vexlo_server_login_duration_seconds_bucket{le=\"30\"} 3\n"
           "vexlo_server_login_duration_seconds_bucket{le=\"+Inf\"} 4\n"
           "vexlo_server_login_duration_seconds_sum 31.5\n"
           "vexlo_server_login_duration_seconds_count 4\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << text;
  }
  // Every sample belongs to a family declared before it.
  std::string declared;
  for (std::size_t at = 0; at < text.size();) {
    // Relies on the text ending in a newline, as Writer's lines do: with npos, end + 1 would wrap
    // to 0 and the walk would start over.
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so the name runs from there to the next space.
      declared = line.substr(7, line.find(' ', 7) - 7);
    } else if (line[0] != '#') {
      // Only the beginning is compared, because a histogram's samples add _bucket, _sum or _count
      // to the family's name.
      EXPECT_EQ(line.rfind(declared, 0), 0u) << line << " after the family " << declared;
    }
  }
}

// Per-user figures sum a user's open tunnels; sessions without a tunnel count for nobody, and a
// user name is a label value like any other, escaped.
TEST(Metrics, PerUserFiguresSumTheOpenTunnels) {
  // Packets are derived from bytes by whole division, so 200 bytes make 2 packets and 9 bytes make
  // none.
  auto session = [](std::string user, bool open, std::uint64_t bytes_in, std::uint64_t bytes_out) {
    SessionFacts s;
    s.user = std::move(user);
    // Every open session can share one address, since TrafficByUser only looks at whether there is
    // one.
    if (open) s.address = *net::IPv4Address::Parse("198.18.1.2");
    s.bytes_in = bytes_in;
    s.packets_in = bytes_in / 100;
    s.bytes_out = bytes_out;
    s.packets_out = bytes_out / 100;
    return s;
  };
  // Bob's two sessions are not neighbours, so the sum has to go by name. Carol has no address and
  // the empty name no user, and each must be skipped for its own reason.
  auto users = TrafficByUser({session("bob", true, 1000, 200), session("alice", true, 300, 400),
                              session("bob", true, 500, 100), session("carol", false, 9, 9),
                              session("", true, 7, 7), session("eve \"x\"", true, 100, 0)});
  // Alice, bob and eve remain, in the order of their names and not of the sessions.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].user, "alice");
  EXPECT_EQ(users[1].user, "bob");
  EXPECT_EQ(users[1].tunnels, 2u);
  EXPECT_EQ(users[1].bytes_in, 1500u);
  // 200 and 100 bytes out make 2 + 1 packets.
  EXPECT_EQ(users[1].packets_out, 3u);
  std::string text = RenderUserMetrics(users);
  for (const char* expected : {
           "# TYPE vexlo_server_user_tunnels gauge\n"
           "vexlo_server_user_tunnels{user=\"alice\"} 1\n"
           "vexlo_server_user_tunnels{user=\"bob\"} 2\n"
           "vexlo_server_user_tunnels{user=\"eve \\\"x\\\"\"} 1\n",
           "vexlo_server_user_bytes_in{user=\"bob\"} 1500\n",
           "vexlo_server_user_bytes_out{user=\"alice\"} 400\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("carol"), std::string::npos);
  // The HELP and TYPE lines are still there without users, so the test looks for a label and not
  // for an empty text.
  EXPECT_EQ(RenderUserMetrics({}).find("{user="), std::string::npos) << "no series without users";
}

// Goes through Counters and not a hand-filled snapshot, so it checks how a duration finds its
// bucket. 10 ms and 50 ms share the first, 170 ms lies between the bounds 0.1 and 0.25 in the
// third, and 45 s is past the last bound of 30.
TEST(Metrics, LoginDurationsFallIntoTheirBuckets) {
  Counters counters;
  counters.LoginTook(10ms);
  counters.LoginTook(50ms);  // on a bound: that bucket
  counters.LoginTook(170ms);
  counters.LoginTook(45s);
  CounterSnapshot s;
  s.Add(counters);
  EXPECT_EQ(s.logins.buckets[0], 2u);
  EXPECT_EQ(s.logins.buckets[2], 1u);
  EXPECT_EQ(s.logins.buckets.back(), 1u);
  EXPECT_EQ(s.logins.count, 4u);
  // 0.01 + 0.05 + 0.17 + 45 seconds; the tolerance allows for rounding in the floating-point sum.
  EXPECT_NEAR(s.logins.sum_seconds, 45.23, 1e-9);
}

// A client of the listener on 127.0.0.1.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connect from the listen backlog, so success does not mean
    // that the listener has accepted yet.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Peer() { close(fd_); }
  bool connected() const { return connected_; }
  // A failed ASSERT returns from Send only; the calling test carries on.
  void Send(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Everything until the listener closes, waited for up to timeout ("<open>" if it did not close).
  std::string ReadToEnd(std::chrono::milliseconds timeout = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out anew each time round, so the time-out covers the whole read and not each piece
      // of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return got + "<open>";
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the remaining time decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      // A reset counts as closed just like an orderly end; the kernel may send one when a socket
      // is closed with unread bytes.
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(MetricsListener, AnswersOnlyGetMetrics) {
  // Atomic because render runs on the listener's thread. Declared before the listener, it also
  // outlives the thread that counts in it.
  std::atomic<int> renders{0};
  auto listener = MetricsListener::Start("127.0.0.1:0", [&] {
    ++renders;
    return std::string("vexlo_server_sessions 7\n");
  });
  ASSERT_TRUE(listener) << listener.error().Message();
  struct Case {
    const char* request;
    const char* status;
  } const cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/../etc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, as the listener closes after one answer.
    Peer peer((*listener)->Port());
    ASSERT_TRUE(peer.connected());
    peer.Send(c.request);
    std::string reply = peer.ReadToEnd();
    EXPECT_EQ(StatusLine(reply), c.status) << c.request;
    if (std::string(c.status).find("200") != std::string::npos) {
      EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
      // 24 is the length of the rendered line with its newline; the check below takes that many
      // bytes from the end as the body.
      EXPECT_NE(reply.find("\r\nContent-Length: 24\r\n"), std::string::npos);
      EXPECT_EQ(reply.substr(reply.size() - 24), "vexlo_server_sessions 7\n");
    }
  }
  // Two of the cases end in 200; the refused ones must not reach render.
  EXPECT_EQ(renders.load(), 2) << "only a scrape renders";
}

TEST(MetricsListener, BoundsWhatStrangersSend) {
  // Small limits, so that each bound is reached quickly: two connections fill the listener and an
  // idle one lasts 300 ms.
  MetricsListener::Limits limits;
  limits.max_connections = 2;
  limits.max_request = 1024;
  limits.timeout = 300ms;
  auto listener = MetricsListener::Start("127.0.0.1:0", [] { return std::string("x 1\n"); }, limits);
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::uint16_t port = (*listener)->Port();

  {  // a head larger than the limit, with or without its end
    Peer endless(port);
    // 2026 bytes without a blank line, well over the limit of 1024, so the 431 must come without
    // waiting for the head to end.
    endless.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(2000, 'a'));
    EXPECT_EQ(StatusLine(endless.ReadToEnd()), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  {  // a client that sends nothing, or half a request, is closed at the time-out
    Peer silent(port);
    Peer half(port);
    half.Send("GET /metr");
    auto began = std::chrono::steady_clock::now();
    // Empty means closed without an answer. Had the listener kept the connection, the result would
    // end in "<open>".
    EXPECT_EQ(silent.ReadToEnd(), "");
    EXPECT_EQ(half.ReadToEnd(), "");
    // Ten times the limit, which leaves room for a slow machine but stays below ReadToEnd's own 5
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
  {  // past the connection limit a newcomer is closed at once; those inside are still served
    Peer first(port);
    Peer second(port);
    first.Send("GET /metr");
    second.Send("GET /metr");
    // Must also stay well below the 300 ms limit, because first still has to finish its request
    // before its deadline.
    std::this_thread::sleep_for(50ms);  // both accepted before the third arrives
    Peer third(port);
    EXPECT_EQ(third.ReadToEnd(1s), "");
    // Completes the request begun above, so this also checks that a head split over two reads is
    // put together.
    first.Send("ics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusLine(first.ReadToEnd()), "HTTP/1.1 200 OK");
  }
}

TEST(MetricsListener, RefusesABadAddress) {
  // Each address stops at a different check: no colon, no host, a port that is not a number, a
  // port of five digits above 65535, and a host with the right form but a number too large for an
  // IPv4 address, which only getaddrinfo rejects.
  for (const char* address : {"127.0.0.1", ":9100", "127.0.0.1:x", "127.0.0.1:70000", "999.1.1.1:9100"}) {
    EXPECT_FALSE(MetricsListener::Start(address, [] { return std::string(); })) << address;
  }
}

}  // namespace
}  // namespace vexlo::server
