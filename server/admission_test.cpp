#include "server/admission.h"

#include <gtest/gtest.h>

#include <set>

namespace vexlo::server {
namespace {

net::IPv4Address Ip(const char* text) { return *net::IPv4Address::Parse(text); }

// What one connection attempt should come to: admitted, admitted after ending the handshake
// of the attempt with index `evicts`, or refused.
struct Attempt {
  const char* source;
  std::optional<Refusal> refusal = std::nullopt;
  int evicts = -1;
};

struct ConnectCase {
  const char* name;
  Admission::Limits limits;
  std::vector<Attempt> attempts;
  std::set<int> heard_something = {};  // attempts whose handshakes have received bytes
};

TEST(Admission, ConnectionsWithinTheHandshakeLimits) {
  const ConnectCase cases[] = {
      {"every handshake slot taken: the oldest makes room",
       {2, 8, 10, 4},
       {{"a"}, {"b"}, {"c", std::nullopt, 0}, {"d", std::nullopt, 1}}},
      {"no more ended handshakes than there are slots, then refused",
       {1, 8, 10, 4},
       {{"a"}, {"b", std::nullopt, 0}, {"c", Refusal::kHandshakes}}},
      {"a source at its share: its own oldest that heard nothing makes room, others untouched",
       {10, 2, 10, 4},
       {{"a"}, {"b"}, {"a"}, {"a", std::nullopt, 2}, {"b"}, {"b", std::nullopt, 1}},
       {0}},
      {"a source at its share, every one of its handshakes heard: its oldest",
       {10, 2, 10, 4},
       {{"x"}, {"a"}, {"a"}, {"a", std::nullopt, 1}},
       {1, 2}},
      {"a source at its share while ended handshakes fill the slots: refused",
       {1, 1, 10, 4},
       {{"a"}, {"a", std::nullopt, 0}, {"a", Refusal::kHandshakesPerSource}}},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Admission admission(c.limits);
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, int> index_of;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      SCOPED_TRACE(i);
      auto entry =
          admission.Connect(a.source, [&](std::uint64_t id) { return !c.heard_something.count(index_of[id]); });
      EXPECT_EQ(entry.refusal, a.refusal);
      if (a.evicts < 0) {
        EXPECT_FALSE(entry.evicted);
      } else {
        ASSERT_TRUE(entry.evicted);
        EXPECT_EQ(*entry.evicted, ids[static_cast<std::size_t>(a.evicts)]);
        // An ended handshake cannot become a session; its slot stays counted until it ends.
        EXPECT_EQ(admission.Establish(*entry.evicted, false), Admission::Step::kEnded);
      }
      ids.push_back(entry.refusal ? 0 : entry.id);
      if (!entry.refusal) index_of[entry.id] = static_cast<int>(i);
    }
  }
}

TEST(Admission, SessionSlotsAndTheEndOfEachStage) {
  Admission admission({10, 10, 2, 4});
  const auto a = admission.Connect("s", {}).id;
  const auto b = admission.Connect("s", {}).id;
  const auto c = admission.Connect("s", {}).id;
  EXPECT_EQ(admission.Handshakes(), 3u);
  EXPECT_EQ(admission.Establish(a, false), Admission::Step::kGoOn);
  EXPECT_EQ(admission.Establish(b, false), Admission::Step::kGoOn);
  // Every session slot is taken: the third handshake's end is a refusal, and so is a newcomer.
  EXPECT_EQ(admission.Establish(c, false), Admission::Step::kNoSession);
  EXPECT_EQ(admission.Connect("t", {}).refusal, Refusal::kSessions);
  EXPECT_EQ(admission.Handshakes(), 0u);
  EXPECT_EQ(admission.Connections(), 2u);
  EXPECT_TRUE(admission.Connected(a));
  EXPECT_FALSE(admission.Connected(c));

  admission.OpenTunnel(a, "alice", "f1", Ip("198.18.1.2"));
  EXPECT_EQ(admission.Tunnels(), 1u);
  auto tunnel = admission.Finish(a);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->address, Ip("198.18.1.2"));
  EXPECT_EQ(tunnel->user, "alice");
  EXPECT_FALSE(admission.Finish(a));  // once only
  EXPECT_FALSE(admission.Finish(c));  // refused: nothing held
  EXPECT_EQ(admission.Connections(), 1u);
  EXPECT_EQ(admission.Tunnels(), 0u);
  EXPECT_EQ(admission.Live(), (std::vector<std::uint64_t>{b}));
  EXPECT_EQ(admission.Clients(), 3u);
  EXPECT_TRUE(admission.HasFinished());
  EXPECT_EQ(admission.TakeFinished(), (std::vector<std::uint64_t>{a, c}));
  EXPECT_TRUE(admission.TakeFinished().empty());
  EXPECT_EQ(admission.Clients(), 1u);
  // A slot again.
  EXPECT_FALSE(admission.Connect("t", {}).refusal);
}

TEST(Admission, AHandshakeThatEndsGivesItsSlotBack) {
  Admission admission({1, 1, 10, 4});
  const auto a = admission.Connect("s", {}).id;
  const auto b = admission.Connect("s", {});  // ends a's handshake
  ASSERT_EQ(b.evicted, a);
  EXPECT_EQ(admission.Handshakes(), 2u);  // a still holds its descriptor
  EXPECT_EQ(admission.Connect("s", {}).refusal, Refusal::kHandshakesPerSource);
  (void)admission.Finish(a);
  EXPECT_EQ(admission.Handshakes(), 1u);
  (void)admission.Finish(b.id);
  EXPECT_EQ(admission.Handshakes(), 0u);
  const auto c = admission.Connect("s", {});
  EXPECT_FALSE(c.refusal);
  EXPECT_FALSE(c.evicted);
  // While the server stops, a finished handshake does not become a session.
  EXPECT_EQ(admission.Establish(c.id, true), Admission::Step::kEnded);
}

TEST(Admission, TunnelsPerUserAndTheSameDevice) {
  Admission admission({10, 10, 10, 2});
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(admission.Connect("s", {}).id);
    ASSERT_EQ(admission.Establish(ids.back(), false), Admission::Step::kGoOn);
  }
  admission.OpenTunnel(ids[0], "alice", "laptop", Ip("198.18.1.2"));
  EXPECT_FALSE(admission.UserFull("alice"));
  admission.OpenTunnel(ids[1], "alice", "phone", Ip("198.18.1.3"));
  EXPECT_TRUE(admission.UserFull("alice"));
  EXPECT_FALSE(admission.UserFull("bob"));
  admission.OpenTunnel(ids[2], "bob", "laptop", Ip("198.18.1.4"));
  admission.OpenTunnel(ids[3], "carol", "", Ip("198.18.1.5"));

  struct Case {
    const char* user;
    const char* fingerprint;
    std::uint64_t asking;
    std::vector<std::uint64_t> same;
  };
  const Case cases[] = {
      {"alice", "laptop", ids[4], {ids[0]}},
      {"alice", "laptop", ids[0], {}},  // its own tunnel is not an older one
      {"bob", "phone", ids[4], {}},     // another user's certificate
      {"carol", "", ids[4], {}},        // no certificate fingerprint: nothing to match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admission.SameDevice(c.user, c.fingerprint, c.asking), c.same) << c.user << " " << c.fingerprint;
  }
  EXPECT_EQ(admission.Live(true), (std::vector<std::uint64_t>{ids[0], ids[1], ids[2], ids[3]}));
  auto closed = admission.CloseTunnel(ids[0]);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->address, Ip("198.18.1.2"));
  EXPECT_FALSE(admission.UserFull("alice"));
  EXPECT_FALSE(admission.CloseTunnel(ids[0]));
  EXPECT_TRUE(admission.Connected(ids[0]));  // the session itself goes on until it ends
  EXPECT_FALSE(admission.Finish(ids[0]));    // its tunnel was given back already
}

}  // namespace
}  // namespace vexlo::server
