/*
 * Checks the answers to open requests step by step, without a network, a real login or a device.
 * The steps that come before an address is taken are called on a policy alone, with tables of
 * cases that give the verdict's kind, code, counter and log line. Granting runs in a fixture that
 * holds a policy, an admission and a pool, and a session must be connected there before a tunnel
 * is granted to it. Those tests also compare the admission's tunnel count with the pool's
 * addresses in use, because a grant has to change both together and a refusal neither.
 */
#include "server/open_policy.h"

#include <gtest/gtest.h>

namespace vexlo::server {
namespace {

using Kind = OpenVerdict::Kind;

// The result is dereferenced without a check, so the text must be a well-formed address.
net::IPv4Address Ip(const char* text) { return *net::IPv4Address::Parse(text); }

// A /29 has eight addresses. Without the network address .0, the server's .1 and the broadcast
// address .7, five are left, few enough for a test to use them all up.
ServerOptions Options() {
  ServerOptions o;
  o.pool = *net::ParseCidr("198.18.1.0/29");  // .2 to .6 for clients
  o.routes = {{"198.18.9.0", "255.255.255.0"}};
  o.dns_servers = {"198.18.1.1"};
  o.mtu = 1400;
  o.max_sessions_per_user = 2;
  return o;
}

// The user name also serves as the certificate's common name, so a request passes the match-cn
// check unless a case changes one of them. Two calls with the defaults stand for the same device
// connecting twice.
OpenRequest Request(std::uint64_t id, const char* user = "alice", const char* fingerprint = "f-laptop") {
  return OpenRequest{id, user, fingerprint, user, "198.18.0.2:40000", simpletunnelext::TunnelLayerIP};
}

TEST(OpenPolicy, ScreensWhatNeedsNoState) {
  // Each case starts from the ordinary options and request and changes just what it is about, so
  // the expected verdict follows from that one change.
  struct Case {
    const char* name;
    std::function<void(ServerOptions&, OpenRequest&)> change;
    std::optional<Kind> kind;  // nullopt: the login goes on
    std::int64_t code = 0;
    std::optional<Refusal> refusal = std::nullopt;
    const char* line = "";
  };
  const Case cases[] = {
      {"an ordinary request", [](ServerOptions&, OpenRequest&) {}, std::nullopt},
      {"the refuse switch", [](ServerOptions& o, OpenRequest&) { o.refuse_code = 9; }, Kind::kRefuse, 9, std::nullopt,
       "refusing tunnel for user alice from 198.18.0.2:40000 with code 9"},
      {"another tunnel type", [](ServerOptions&, OpenRequest& r) { r.tunnel_type = 2; }, Kind::kRefuse,
       kResultUnsupportedTunnel, std::nullopt,
       "refusing tunnel for user alice from 198.18.0.2:40000: unsupported tunnel type 2"},
      {"a name no users file holds, not echoed", [](ServerOptions&, OpenRequest& r) { r.user = "a\nlevel=fatal"; },
       Kind::kRefuse, kResultAuthenticationFailed, Refusal::kAuthentication,
       "authentication failed for an invalid user name from 198.18.0.2:40000"},
      {"the certificate of another user under match-cn",
       [](ServerOptions& o, OpenRequest& r) {
         o.match_cn = true;
         // The user stays alice, so the names differ. The code is that of a wrong password, and
         // the counter is what tells this case apart.
         r.common_name = "bob";
       },
       Kind::kRefuse, kResultAuthenticationFailed, Refusal::kCertificateName,
       "authentication failed for user alice from 198.18.0.2:40000: the certificate is not the user's"},
      {"the user's own certificate under match-cn", [](ServerOptions& o, OpenRequest&) { o.match_cn = true; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = Options();
    OpenRequest request = Request(1);
    c.change(o, request);
    // The policy copies its options when it is built, so it is made after the change has been
    // applied.
    auto verdict = OpenPolicy(o).Screen(request);
    // Must be an ASSERT: the lines below dereference both sides, and this makes sure that they are
    // set or empty together.
    ASSERT_EQ(verdict.has_value(), c.kind.has_value());
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind, *c.kind);
    EXPECT_EQ(verdict->code, c.code);
    EXPECT_EQ(verdict->refusal, c.refusal);
    EXPECT_EQ(verdict->line, c.line);
  }
}

// A refusal code makes the client give up, so a full queue or a slow back end must come out as not
// now with code 0. Each outcome used here has its own row.
TEST(OpenPolicy, OverloadIsNotNowAndOnlyAWrongPasswordIsARefusal) {
  const OpenPolicy policy(Options());
  const OpenRequest request = Request(1);
  struct Case {
    LoginPool::Outcome outcome;
    std::optional<Kind> kind;
    std::int64_t code;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {LoginPool::Outcome::kAccepted, std::nullopt, 0, std::nullopt},
      {LoginPool::Outcome::kRejected, Kind::kRefuse, kResultAuthenticationFailed, Refusal::kAuthentication},
      {LoginPool::Outcome::kBusy, Kind::kNotNow, 0, Refusal::kLoginBusy},
      {LoginPool::Outcome::kTimedOut, Kind::kNotNow, 0, Refusal::kLoginBusy},
      {LoginPool::Outcome::kCancelled, Kind::kNotNow, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    auto verdict = policy.AfterLogin(request, c.outcome);
    ASSERT_EQ(verdict.has_value(), c.kind.has_value());
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind, *c.kind);
    EXPECT_EQ(verdict->code, c.code);
    EXPECT_EQ(verdict->refusal, c.refusal);
    // The line has to be empty exactly when no counter is named, which ties the two together for
    // every row that gives a verdict.
    EXPECT_EQ(verdict->line.empty(), !c.refusal);  // a cancelled login ends quietly
  }
  // The refusal passed in must come back as the verdict's counter, for the window per user as well
  // as the one per address.
  for (Refusal limited : {Refusal::kLoginsPerUser, Refusal::kLoginsPerSource}) {
    auto verdict = policy.Limited(request, limited);
    EXPECT_EQ(verdict.kind, Kind::kNotNow);
    EXPECT_EQ(verdict.refusal, limited);
  }
  // Bad settings are refused for good, with the code for a missing address but a counter of their
  // own.
  auto unusable = policy.Unusable(request, Error::New("bad mtu"));
  EXPECT_EQ(unusable.kind, Kind::kRefuse);
  EXPECT_EQ(unusable.code, kResultNoAddress);
  EXPECT_EQ(unusable.refusal, Refusal::kUserConfig);
  EXPECT_EQ(unusable.line, "refusing tunnel for user alice from 198.18.0.2:40000: bad mtu");
}

// A policy with its admission and pool, and connected sessions to grant tunnels to.
class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(Options()); }
  // Replaces all three parts, so tunnels and addresses of an earlier case are gone. A test that
  // needs other options calls it again before it connects sessions.
  void Make(ServerOptions o) {
    policy_.emplace(o);
    // Only the last limit is varied. The others lie well above the eleven sessions that the
    // largest test here connects, so they do not get in the way.
    admission_.emplace(Admission::Limits{64, 64, 64, o.max_sessions_per_user});
    pool_.emplace(*AddressPool::New(o.pool, o.ServerAddress()));
  }
  // Grant needs a session that is connected in the admission, so this takes one through both steps
  // and returns its id.
  std::uint64_t Connected() {
    const std::uint64_t id = admission_->Connect("198.18.0.2", {}).id;
    // An EXPECT, because an ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ(admission_->Establish(id, false), Admission::Step::kGoOn);
    return id;
  }
  OpenVerdict Grant(const OpenRequest& request, const GrantFacts& facts = {}) {
    return policy_->Grant(request, facts, *admission_, *pool_);
  }

  std::optional<OpenPolicy> policy_;
  std::optional<Admission> admission_;
  std::optional<AddressPool> pool_;
};

TEST_F(GrantTest, AcceptsWithTheSettingsToPush) {
  auto verdict = Grant(Request(Connected()));
  ASSERT_EQ(verdict.kind, Kind::kAccept);
  // .1 is the server's own address, so the first free one is .2.
  EXPECT_EQ(verdict.address, Ip("198.18.1.2"));
  const auto& c = verdict.configuration;
  EXPECT_EQ(c.IPv4.Address, "198.18.1.2");
  // A /29 leaves three host bits, hence 248 in the last byte.
  EXPECT_EQ(c.IPv4.Netmask, "255.255.255.248");
  // The options name no server address, so it is the pool's first host.
  EXPECT_EQ(c.IPv4.ServerAddress, "198.18.1.1");
  EXPECT_EQ(c.IPv4.Routes, (std::vector<net::Route>{{"198.18.9.0", "255.255.255.0"}}));
  EXPECT_EQ(c.DNS.Servers, (std::vector<std::string>{"198.18.1.1"}));
  EXPECT_EQ(c.MTU, 1400);
  EXPECT_TRUE(verdict.info);
  EXPECT_EQ(verdict.line, "tunnel opened for user alice from 198.18.0.2:40000: address 198.18.1.2");
  // The tunnel in the admission and the address in the pool must appear together.
  EXPECT_EQ(admission_->Tunnels(), 1u);
  EXPECT_EQ(pool_->InUse(), 1u);

  // The user's own settings replace the server's; a RADIUS time limit is passed on.
  UserConfig own;
  own.routes = {{"198.18.7.0", "255.255.255.0"}};
  own.mtu = 1300;
  GrantFacts facts{own, std::nullopt, std::chrono::seconds(600), {}};
  // Another user with another certificate, so the tunnel of alice is not replaced. The file fixes
  // no address, so this takes the free path as well.
  auto bob = Grant(Request(Connected(), "bob", "f-bob"), facts);
  ASSERT_EQ(bob.kind, Kind::kAccept);
  EXPECT_EQ(bob.configuration.IPv4.Routes, own.routes);
  EXPECT_EQ(bob.configuration.MTU, 1300);
  EXPECT_EQ(bob.session_timeout, std::chrono::seconds(600));
}

// Both the certificate and the user must match for a replacement. Each of the other cases changes
// one condition and expects the older tunnel to stay.
TEST_F(GrantTest, TheSameCertificateAndUserReplaceTheOlderTunnel) {
  struct Case {
    const char* name;
    bool duplicate_certificates;
    const char* second_user;
    const char* second_fingerprint;
    bool replaces;
  };
  const Case cases[] = {
      {"same certificate and user: replaced", false, "alice", "f-laptop", true},
      {"another certificate of the user: both stay", false, "alice", "f-phone", false},
      {"the certificate with another user: both stay", false, "bob", "f-laptop", false},
      {"duplicate certificates allowed: both stay", true, "alice", "f-laptop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = Options();
    o.duplicate_certificates = c.duplicate_certificates;
    // With a share of one the order inside Grant shows: were the share checked before the older
    // tunnel is closed, the first case would end as not now.
    o.max_sessions_per_user = 1;  // a replaced tunnel makes room for its successor
    // Rebuilt for each case, so the first grant gets .2 each time.
    Make(o);
    const std::uint64_t older = Connected();
    ASSERT_EQ(Grant(Request(older)).kind, Kind::kAccept);
    auto verdict = Grant(Request(Connected(), c.second_user, c.second_fingerprint));
    if (c.replaces) {
      ASSERT_EQ(verdict.replaced.size(), 1u);
      EXPECT_EQ(verdict.replaced[0].id, older);
      EXPECT_EQ(verdict.replaced[0].address, Ip("198.18.1.2"));
      EXPECT_EQ(verdict.kind, Kind::kAccept);
      EXPECT_EQ(verdict.address, Ip("198.18.1.2"));  // given back first, so free again
      EXPECT_EQ(admission_->Tunnels(), 1u);
      // One address in use after two grants shows that the older one went back to the pool and was
      // not leaked.
      EXPECT_EQ(pool_->InUse(), 1u);
    } else {
      EXPECT_TRUE(verdict.replaced.empty());
      // Of the cases where both stay, the user's share stops a second tunnel of alice, while bob
      // has a share of his own and is accepted.
      const bool same_user = std::string(c.second_user) == "alice";
      // The user's share is one tunnel: a second one of alice must wait.
      EXPECT_EQ(verdict.kind, same_user ? Kind::kNotNow : Kind::kAccept);
      if (same_user) {
        EXPECT_EQ(verdict.refusal, Refusal::kSessionsPerUser);
      }
      EXPECT_EQ(admission_->Tunnels(), same_user ? 1u : 2u);
    }
  }
}

// The five users share one certificate fingerprint, yet none replaces another, as the users
// differ. With the pool full, each case must then fail without changing the counts.
TEST_F(GrantTest, RefusalsAndWhatTheyLeaveBehind) {
  // The pool's five addresses go to five users.
  for (const char* user : {"u1", "u2", "u3", "u4", "u5"})
    ASSERT_EQ(Grant(Request(Connected(), user)).kind, Kind::kAccept);
  struct Case {
    const char* name;
    OpenRequest request;
    GrantFacts facts;
    Kind kind;
    std::int64_t code;
    std::optional<Refusal> refusal;
    const char* line;
  };
  UserConfig fixed_outside;
  fixed_outside.address = Ip("198.18.2.9");
  UserConfig fixed_taken;
  fixed_taken.address = Ip("198.18.1.3");
  // All cases use bob, who has no tunnel: his share of two is not reached and he has nothing to
  // replace, so the refusal comes from the address or the device. The rows share one pool and
  // admission, so a row that left something behind would upset the next.
  const Case cases[] = {
      {"pool exhausted",
       Request(Connected(), "bob"),
       {},
       Kind::kRefuse,
       kResultNoAddress,
       Refusal::kNoAddress,
       "address pool exhausted, refusing tunnel for user bob from 198.18.0.2:40000"},
      {"the RADIUS address is in use",
       Request(Connected(), "bob"),
       {std::nullopt, Ip("198.18.1.4"), {}, {}},
       Kind::kRefuse,
       kResultNoAddress,
       Refusal::kNoAddress,
       "refusing tunnel for user bob from 198.18.0.2:40000: its RADIUS address 198.18.1.4 is not a free address of "
       "the pool"},
      {"the fixed address is in use",
       Request(Connected(), "bob"),
       {fixed_taken, std::nullopt, {}, {}},
       Kind::kRefuse,
       kResultNoAddress,
       Refusal::kNoAddress,
       "refusing tunnel for user bob from 198.18.0.2:40000: its fixed address 198.18.1.3 is in use"},
      {"the fixed address is outside the pool",
       Request(Connected(), "bob"),
       {fixed_outside, std::nullopt, {}, {}},
       Kind::kRefuse,
       kResultNoAddress,
       Refusal::kNoAddress,
       "refusing tunnel for user bob from 198.18.0.2:40000: its fixed address 198.18.2.9 is not in the pool"},
      {"the device cannot be read",
       Request(Connected(), "bob"),
       {std::nullopt, std::nullopt, {}, Error::New("gone")},
       Kind::kRefuse,
       kResultDeviceFailed,
       std::nullopt,
       "refusing tunnel for user bob from 198.18.0.2:40000: the tun device cannot be read: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = Grant(c.request, c.facts);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.line, c.line);
    EXPECT_FALSE(verdict.address);
    // Still five of each: a refusal records no tunnel and keeps no address.
    EXPECT_EQ(admission_->Tunnels(), 5u);
    EXPECT_EQ(pool_->InUse(), 5u);
  }
  // An address that comes back is handed out again, a RADIUS one as it was given.
  auto freed = admission_->Finish(admission_->Live(true).at(2));
  ASSERT_TRUE(freed);
  // Finish ends the tunnel in the admission, but the pool hears of it only here. Without this the
  // address would stay in use and the grant below would be refused.
  pool_->Release(freed->address);
  auto verdict = Grant(Request(Connected(), "bob"), {std::nullopt, freed->address, {}, {}});
  EXPECT_EQ(verdict.kind, Kind::kAccept);
  EXPECT_EQ(verdict.address, freed->address);
}

// The second request has the user and certificate of the first and would replace it on a working
// device. The device error must be found first, or the user would lose the old tunnel and get no
// new one.
TEST_F(GrantTest, TheDeviceFailingReplacesNothing) {
  const std::uint64_t older = Connected();
  ASSERT_EQ(Grant(Request(older)).kind, Kind::kAccept);
  auto verdict = Grant(Request(Connected()), {std::nullopt, std::nullopt, {}, Error::New("gone")});
  EXPECT_EQ(verdict.code, kResultDeviceFailed);
  EXPECT_TRUE(verdict.replaced.empty());
  // The second session is connected but holds no tunnel, so it must not be in this list.
  EXPECT_EQ(admission_->Live(true), (std::vector<std::uint64_t>{older}));
}

}  // namespace
}  // namespace vexlo::server
