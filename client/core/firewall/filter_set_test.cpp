// The leak-protection filter set for each kind of tunnel, pinned line by line.
#include "client/core/firewall/filter_set.h"

#include <gtest/gtest.h>

namespace vexlo::firewall {
namespace {

// Checks BuildFilterSet from two sides: the exact text and order of the whole list, and the
// relations between weights that make the list work. The first test builds its expected lists with
// Join, which sets a case's DNS permits between a fixed start and a fixed end. The second ignores
// names and order and compares each permit's weight with those of the blocks, so it still holds if
// the weights are renumbered consistently.
constexpr std::uint64_t kLuid = 0x0006000800000011ULL;

// The filters that every protected tunnel has, before its DNS permits.
const std::vector<std::string> kBase = {
    "[Filter connect-v4 permit 12 \"permit this program (connect-v4)\" app=4B]",
    "[Filter connect-v6 permit 12 \"permit this program (connect-v6)\" app=4B]",
    "[Filter receive-v4 permit 12 \"permit this program (receive-v4)\" app=4B]",
    "[Filter receive-v6 permit 12 \"permit this program (receive-v6)\" app=4B]",
    "[Filter connect-v4 permit 15 \"permit loopback (connect-v4)\" loopback]",
    "[Filter connect-v6 permit 15 \"permit loopback (connect-v6)\" loopback]",
    "[Filter receive-v4 permit 15 \"permit loopback (receive-v4)\" loopback]",
    "[Filter receive-v6 permit 15 \"permit loopback (receive-v6)\" loopback]",
    "[Filter connect-v4 permit 12 \"permit the tunnel interface (connect-v4)\" interface=0x6000800000011]",
    "[Filter connect-v6 permit 12 \"permit the tunnel interface (connect-v6)\" interface=0x6000800000011]",
    "[Filter receive-v4 permit 12 \"permit the tunnel interface (receive-v4)\" interface=0x6000800000011]",
    "[Filter receive-v6 permit 12 \"permit the tunnel interface (receive-v6)\" interface=0x6000800000011]",
    "[Filter connect-v4 permit 12 \"permit DHCP (connect-v4)\" udp local=68 remote=67]",
    "[Filter connect-v6 permit 12 \"permit DHCPv6 (connect-v6)\" udp local=546 remote=547]",
    "[Filter receive-v4 permit 12 \"permit DHCP (receive-v4)\" udp local=68 remote=67]",
    "[Filter receive-v6 permit 12 \"permit DHCPv6 (receive-v6)\" udp local=546 remote=547]",
};
// The DNS blocks and the final blocks, after the DNS permits.
const std::vector<std::string> kBlocks = {
    "[Filter connect-v4 block 14 \"block DNS (connect-v4)\" udp remote=53]",
    "[Filter connect-v4 block 14 \"block DNS over tcp (connect-v4)\" tcp remote=53]",
    "[Filter connect-v4 block 14 \"block DNS over TLS (connect-v4)\" tcp remote=853]",
    "[Filter connect-v6 block 14 \"block DNS (connect-v6)\" udp remote=53]",
    "[Filter connect-v6 block 14 \"block DNS over tcp (connect-v6)\" tcp remote=53]",
    "[Filter connect-v6 block 14 \"block DNS over TLS (connect-v6)\" tcp remote=853]",
    "[Filter connect-v4 block 0 \"block everything else (connect-v4)\"]",
    "[Filter connect-v6 block 0 \"block everything else (connect-v6)\"]",
    "[Filter receive-v4 block 0 \"block everything else (receive-v4)\"]",
    "[Filter receive-v6 block 0 \"block everything else (receive-v6)\"]",
};

// The DNS permits go in the middle because BuildFilterSet adds them after DHCP and before the
// blocks. With none the result is 16 + 10 = 26 lines; with the four lines of two servers it is 30.
std::vector<std::string> Join(std::vector<std::string> dns) {
  std::vector<std::string> out = kBase;
  out.insert(out.end(), dns.begin(), dns.end());
  out.insert(out.end(), kBlocks.begin(), kBlocks.end());
  return out;
}

TEST(FilterSetTest, EachKindOfTunnel) {
  struct Case {
    const char* name;
    FilterInputs inputs;
    std::vector<std::string> expected;
  };
  // Four bytes, which the expected lines show as app=4B; the text carries the length, not the
  // bytes.
  const std::vector<std::uint8_t> app{1, 2, 3, 4};
  // The inner braces fill FilterInputs by position: On, TunnelInterface, AppId, DNSServers, so the
  // order of those fields matters here. Each name server takes two expected lines, udp then tcp,
  // on the connect layer of its address family.
  const Case cases[] = {
      {"full tunnel", {true, kLuid, app, {}}, Join({})},
      {"full tunnel with DNS servers",
       {true, kLuid, app, {"198.18.5.53", "fd00::53"}},
       Join({
           "[Filter connect-v4 permit 15 \"permit DNS to 198.18.5.53 through the tunnel (connect-v4)\" "
           "interface=0x6000800000011 udp remote=53 to=198.18.5.53]",
           "[Filter connect-v4 permit 15 \"permit DNS to 198.18.5.53 through the tunnel (connect-v4)\" "
           "interface=0x6000800000011 tcp remote=53 to=198.18.5.53]",
           "[Filter connect-v6 permit 15 \"permit DNS to fd00::53 through the tunnel (connect-v6)\" "
           "interface=0x6000800000011 udp remote=53 to=fd00::53]",
           "[Filter connect-v6 permit 15 \"permit DNS to fd00::53 through the tunnel (connect-v6)\" "
           "interface=0x6000800000011 tcp remote=53 to=fd00::53]",
       })},
      // Split tunnel and the preference off both come as "off": nothing is filtered.
      {"off", {false, kLuid, app, {"198.18.5.53"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const Filter& f : BuildFilterSet(c.inputs)) lines.push_back(f.String());
    // Whole vectors are compared, so a missing, extra or moved filter fails as surely as a changed
    // one. In the last case both are empty although a name server is given, since On is tested
    // before anything is added.
    EXPECT_EQ(lines, c.expected);
  }
}

// Every filter that lets something through outweighs the final blocks, and the DNS blocks
// outweigh the permits of the tunnel and of this program, so that DNS leaves only to the
// pushed servers.
TEST(FilterSetTest, WeightsDecideInTheRightOrder) {
  // One pushed server gives 28 filters: the 26 fixed ones, and a udp and a tcp permit for its
  // address.
  auto filters = BuildFilterSet({true, kLuid, {1}, {"198.18.5.53"}});
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.String());
    if (f.Verdict == Action::kPermit) {
      // Strictly greater, because a tie would leave the verdict between permit and block open.
      EXPECT_GT(f.Weight, kWeightBlockAll);
    }
    // Picks the two permits for the pushed server, 15 against 14. The DHCP permits have remote
    // ports 67 and 547 and are passed over.
    if (f.Verdict == Action::kPermit && f.RemotePort == 53) {
      EXPECT_GT(f.Weight, kWeightBlockDns);
    }
    // Picks the four permits for this program and the four for the tunnel interface, 12 against
    // 14. The port test keeps out the DNS permits, which name the interface too but must outweigh
    // the blocks. The loopback permits match neither half, so their 15 is allowed.
    if (f.Verdict == Action::kPermit && (!f.AppId.empty() || (f.Interface != 0 && f.RemotePort == 0))) {
      EXPECT_LT(f.Weight, kWeightBlockDns);
    }
  }
}

}  // namespace
}  // namespace vexlo::firewall
