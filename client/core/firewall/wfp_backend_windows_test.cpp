// The Windows backend against the fake filtering engine: the filter set it commits for each
// kind of tunnel, its transactions, replacement without a gap, and failures.
#include <gtest/gtest.h>

#include "client/core/firewall/fake_firewall_calls_windows.h"
#include "client/core/firewall/wfp_windows.h"
#include "tests/support/log_capture.h"

namespace vexlo::firewall {
namespace {

const core::TunnelFacts kFull{"Ethernet 3", true, {}};
const core::TunnelFacts kFullWithDns{"Ethernet 3", true, {"198.18.5.53", "198.18.5.54"}};
const core::TunnelFacts kSplit{"Ethernet 3", false, {"198.18.5.53"}};

std::vector<Filter> Expected(const std::vector<std::string>& dns) {
  return BuildFilterSet({true, FakeFirewallCalls::kTunnelLuid, FakeFirewallCalls::kAppId, dns});
}

// The calls of one committed session: open, the program's app id (looked up with the first
// session only), transaction, sublayer, filters, commit.
std::vector<std::string> CommittedSession(std::size_t number, std::size_t filters) {
  const std::string n = std::to_string(number);
  std::vector<std::string> out{"open " + n};
  if (number == 1) out.push_back("appid");
  out.insert(out.end(), {"begin " + n, "sublayer " + n});
  out.insert(out.end(), filters, "filter " + n);
  out.push_back("commit " + n);
  return out;
}

class WfpBackendTest : public ::testing::Test {
 protected:
  vexlo::testing::LogCapture log_;
  std::shared_ptr<FakeFirewallCalls> engine_ = std::make_shared<FakeFirewallCalls>();
};

TEST_F(WfpBackendTest, FilterSetForEachKindOfTunnel) {
  struct Case {
    const char* name;
    bool preference;
    core::TunnelFacts facts;
    std::vector<Filter> expected;
  };
  const Case cases[] = {
      {"full tunnel", true, kFull, Expected({})},
      {"full tunnel with DNS servers", true, kFullWithDns, Expected({"198.18.5.53", "198.18.5.54"})},
      {"split tunnel", true, kSplit, {}},
      {"preference off", false, kFullWithDns, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeFirewallCalls>();
    {
      WfpBackend backend(engine_, c.preference);
      EXPECT_FALSE(backend.Apply(c.facts));
      EXPECT_EQ(engine_->InForce(), c.expected);
      EXPECT_EQ(engine_->OpenSessions(), c.expected.empty() ? 0u : 1u);
      std::vector<std::string> calls =
          c.expected.empty() ? std::vector<std::string>{} : CommittedSession(1, c.expected.size());
      EXPECT_EQ(engine_->Calls(), calls);
      backend.Remove();
      if (!c.expected.empty()) calls.push_back("close 1");
      EXPECT_EQ(engine_->Calls(), calls);
      EXPECT_TRUE(engine_->InForce().empty());
    }
    EXPECT_EQ(engine_->OpenSessions(), 0u);
  }
}

// Where the engine cannot be opened (as under Wine) nothing else of it is called.
TEST_F(WfpBackendTest, AnEngineThatCannotBeOpenedIsAskedNothingElse) {
  engine_->Fail("EngineOpen", 0x000006e4);
  WfpBackend backend(engine_, true);
  EXPECT_EQ(backend.Apply(kFull).Message(), "FwpmEngineOpen0: error 0x000006e4");
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(WfpBackendTest, PermitsThisProgramByItsOwnPath) {
  WfpBackend backend(engine_, true);
  ASSERT_FALSE(backend.Apply(kFull));
  ASSERT_EQ(engine_->AppIdPaths().size(), 1u);
  const std::wstring path = engine_->AppIdPaths()[0];
  EXPECT_TRUE(path.ends_with(L"firewall_test.exe")) << path.size();
}

// Through reconnects the block stays: the same facts change nothing, new facts are committed in
// a new session (with a sublayer of its own) before the old one closes, and a tunnel that no
// longer holds the default route ends the block.
TEST_F(WfpBackendTest, ReplacedWithoutAGap) {
  WfpBackend backend(engine_, true);
  ASSERT_FALSE(backend.Apply(kFull));
  ASSERT_FALSE(backend.Apply(kFull));
  auto calls = CommittedSession(1, Expected({}).size());
  EXPECT_EQ(engine_->Calls(), calls);

  ASSERT_FALSE(backend.Apply(kFullWithDns));
  auto second = CommittedSession(2, Expected({"198.18.5.53", "198.18.5.54"}).size());
  calls.insert(calls.end(), second.begin(), second.end());
  calls.push_back("close 1");
  EXPECT_EQ(engine_->Calls(), calls);
  EXPECT_EQ(engine_->InForce(), Expected({"198.18.5.53", "198.18.5.54"}));
  ASSERT_EQ(engine_->Sublayers().size(), 1u);

  ASSERT_FALSE(backend.Apply(kSplit));
  EXPECT_EQ(engine_->Calls().back(), "close 2");
  EXPECT_EQ(engine_->OpenSessions(), 0u);
  EXPECT_EQ(log_.Count("info", "leak protection off"), 2);
}

TEST_F(WfpBackendTest, SublayersOfSuccessiveSessionsDiffer) {
  WfpBackend backend(engine_, true);
  ASSERT_FALSE(backend.Apply(kFull));
  auto first = engine_->Sublayers();
  ASSERT_FALSE(backend.Apply(kFullWithDns));
  auto second = engine_->Sublayers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
}

// A failure at any step leaves the host as it was: nothing on a first tunnel, the set of the
// tunnel before on a reconnect. Once the transaction has begun it is aborted, and the new
// session is closed.
TEST_F(WfpBackendTest, FailureLeavesTheHostAsItWas) {
  struct Case {
    const char* call;
    std::size_t nth;
    std::string error;
    std::vector<std::string> tail;  // the last calls of the failed attempt
  };
  const Case cases[] = {
      {"AppIdFromFileName", 1, "FwpmGetAppIdFromFileName0: error 0x80070002", {"appid", "close N"}},
      {"EngineOpen", 1, "FwpmEngineOpen0: error 0x80320009", {}},
      {"TransactionBegin", 1, "FwpmTransactionBegin0: error 0x80320009", {"begin N", "close N"}},
      {"SublayerAdd", 1, "FwpmSubLayerAdd0: error 0x80320009", {"sublayer N", "abort N", "close N"}},
      {"FilterAdd",
       5,
       "FwpmFilterAdd0 \"permit loopback (connect-v4)\": error 0x80320009",
       {"filter N", "abort N", "close N"}},
      {"TransactionCommit", 1, "FwpmTransactionCommit0: error 0x80320009", {"commit N", "abort N", "close N"}},
      {"interface", 0, "no interface \"Ethernet 9\": Element not found.", {}},
  };
  for (const bool reconnect : {false, true}) {
    for (const Case& c : cases) {
      // The app id is looked up with the first session only.
      if (reconnect && std::string_view(c.call) == "AppIdFromFileName") continue;
      SCOPED_TRACE(std::string(c.call) + (reconnect ? " on a reconnect" : " on a first tunnel"));
      engine_ = std::make_shared<FakeFirewallCalls>();
      WfpBackend backend(engine_, true);
      core::TunnelFacts facts = kFullWithDns;
      std::vector<Filter> before;
      std::size_t session = 1;
      if (reconnect) {
        ASSERT_FALSE(backend.Apply(kFull));
        before = engine_->InForce();
        session = 2;
      }
      const std::uint32_t code = std::string_view(c.call) == "AppIdFromFileName" ? 0x80070002 : 0x80320009;
      if (c.nth == 0) {
        facts.Interface = "Ethernet 9";
      } else {
        engine_->Fail(c.call, code, c.nth);
      }
      Error err = backend.Apply(facts);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(engine_->InForce(), before);
      EXPECT_EQ(engine_->OpenSessions(), reconnect ? 1u : 0u);
      auto calls = engine_->Calls();
      ASSERT_GE(calls.size(), c.tail.size());
      std::vector<std::string> tail(calls.end() - static_cast<std::ptrdiff_t>(c.tail.size()), calls.end());
      std::vector<std::string> expected_tail = c.tail;
      for (auto& line : expected_tail) {
        if (line.ends_with(" N")) line.replace(line.size() - 1, 1, std::to_string(session));
      }
      EXPECT_EQ(tail, expected_tail);
    }
  }
}

}  // namespace
}  // namespace vexlo::firewall
