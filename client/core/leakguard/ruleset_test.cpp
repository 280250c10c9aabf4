// The block's ruleset text for each combination of options, the values it refuses, and what
// `vexlo status` says it lets through.
#include "client/core/leakguard/ruleset.h"

#include <gtest/gtest.h>

namespace vexlo::leakguard {
namespace {

// Checks the generated text by string comparison alone, without touching the kernel. Spec()
// returns a valid baseline, and the table-driven tests change a fresh copy of it for each case, so
// a result can be traced to that change. Accepted specs are compared with the complete text that
// Expected derives from kTable, which means that any edit to a rule, its order or its spacing in
// Ruleset has to be made in kTable too. Refused specs are compared by their exact error message.
RulesetSpec Spec() {
  RulesetSpec spec;
  spec.table = "vexlo_work";
  spec.device = "tun0";
  spec.tunnel_address = "198.18.1.2";
  spec.server_address = "198.18.0.1";
  spec.server_port = 443;
  spec.mark = 0x766c;
  return spec;
}

// The whole table of the default case: a full tunnel to an IPv4 server, no local network.
constexpr const char* kTable =
    "table inet vexlo_work { flags owner; }\n"
    "delete table inet vexlo_work\n"
    "table inet vexlo_work {\n"
    "\tflags owner\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority filter; policy drop;\n"
    "\t\toifname \"lo\" accept\n"
    "\t\toifname \"tun0\" accept\n"
    "\t\tmeta mark 0x0000766c ip daddr 198.18.0.1 tcp dport 443 accept\n"
    "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
    "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n"
    "\t\tjump held_back\n"
    "\t}\n"
    "\tchain forward {\n"
    "\t\ttype filter hook forward priority filter; policy drop;\n"
    "\t\toifname \"tun0\" accept\n"
    "\t\tiifname \"tun0\" ct state established,related accept\n"
    "\t\tjump held_back\n"
    "\t}\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\tiifname != \"tun0\" ip daddr 198.18.1.2 drop\n"
    "\t}\n"
    "\tchain held_back {\n"
    "\t\tudp dport 53 reject with icmpx type port-unreachable\n"
    "\t\ttcp dport { 53, 853 } reject with tcp reset\n"
    "%LAN%"
    "\t\tmeta l4proto tcp reject with tcp reset\n"
    "\t\treject with icmpx type admin-prohibited\n"
    "\t}\n"
    "}\n";

// Turns kTable into the text for one case by swapping the two parts that vary: the local network
// rules and the rule for the server connection.
std::string Expected(const std::string& server_rule, const std::string& lan_rules) {
  std::string text = kTable;
  // The marker has no tab or newline of its own, so an empty lan_rules leaves no blank line
  // behind; rules passed in must bring theirs.
  text.replace(text.find("%LAN%"), 5, lan_rules);
  // Must stay identical to the rule in kTable: if find misses it, replace throws
  // std::out_of_range.
  const std::string base_rule = "meta mark 0x0000766c ip daddr 198.18.0.1 tcp dport 443 accept";
  text.replace(text.find(base_rule), base_rule.size(), server_rule);
  return text;
}

TEST(Ruleset, EachCombinationOfOptions) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(RulesetSpec&);
    // The bare rule, without the leading tabs and newline that kTable keeps around it, unlike
    // lan_rules, which holds whole lines.
    std::string server_rule;
    std::string lan_rules;
  };
  const std::string v4_server = "meta mark 0x0000766c ip daddr 198.18.0.1 tcp dport 443 accept";
  const Case cases[] = {
      {"full tunnel, IPv4 server", [](RulesetSpec&) {}, v4_server, ""},
      {"IPv6 server on another port",
       [](RulesetSpec& s) {
         // The family keyword has to change with the address, from "ip daddr" to "ip6 daddr".
         s.server_address = "fd00:1::1";
         s.server_port = 8443;
       },
       "meta mark 0x0000766c ip6 daddr fd00:1::1 tcp dport 8443 accept", ""},
      {"local network allowed",
       [](RulesetSpec& s) {
         s.allow_lan = true;
         s.lan = {"198.18.0.0/30", "fd00::/64", "198.19.7.0/24"};
       },
       v4_server,
       "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255, 198.18.0.0/30, 198.19.7.0/24 } accept\n"
       "\t\tip6 daddr { fe80::/10, ff00::/8, fd00::/64 } accept\n"},
      {"local network allowed, the host has no address of its own", [](RulesetSpec& s) { s.allow_lan = true; },
       v4_server,
       "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n"
       "\t\tip6 daddr { fe80::/10, ff00::/8 } accept\n"},
      {"subnets without allow_lan are not let through", [](RulesetSpec& s) { s.lan = {"198.18.0.0/30"}; }, v4_server,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesetSpec spec = Spec();
    c.change(spec);
    auto text = Ruleset(spec);
    // Stops the test before the dereference below, as a refused spec has no text.
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, Expected(c.server_rule, c.lan_rules));
  }
}

// Nothing reaches the text that could end a string or add a statement.
TEST(Ruleset, RefusesValuesThatAreNotWhatTheyClaim) {
  struct Case {
    void (*change)(RulesetSpec&);
    const char* error;
  };
  const Case cases[] = {
      {[](RulesetSpec& s) { s.device = "tun0\" accept"; }, "invalid device name \"tun0\" accept\""},
      {[](RulesetSpec& s) { s.device = ""; }, "invalid device name \"\""},
      {[](RulesetSpec& s) { s.device = "a-name-too-long-x"; }, "invalid device name \"a-name-too-long-x\""},
      {[](RulesetSpec& s) { s.tunnel_address = "fd00::2"; }, "invalid address \"fd00::2\""},
      {[](RulesetSpec& s) { s.tunnel_address = "198.18.1.2; flush ruleset"; },
       "invalid address \"198.18.1.2; flush ruleset\""},
      {[](RulesetSpec& s) { s.server_address = "vpn.example.net"; }, "invalid address \"vpn.example.net\""},
      {[](RulesetSpec& s) { s.server_address = ""; }, "invalid address \"\""},
      {[](RulesetSpec& s) { s.server_port = 0; }, "invalid server port 0"},
      {[](RulesetSpec& s) { s.lan = {"198.18.0.0"}; }, "invalid subnet \"198.18.0.0\""},
      {[](RulesetSpec& s) { s.lan = {"198.18.0.0/33"}; }, "invalid subnet \"198.18.0.0/33\""},
      {[](RulesetSpec& s) { s.lan = {"fd00::/129"}; }, "invalid subnet \"fd00::/129\""},
      {[](RulesetSpec& s) { s.lan = {"198.18.0.0/}"}; }, "invalid subnet \"198.18.0.0/}\""},
  };
  for (const Case& c : cases) {
    RulesetSpec spec = Spec();
    // Turns the local network rules on, so a bad subnet that slipped past the checks would be
    // written into the text.
    spec.allow_lan = true;
    c.change(spec);
    auto text = Ruleset(spec);
    // A text here means that the value was accepted, and there would be no error to read below.
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

TEST(Ruleset, NamesAndWhatIsLetThrough) {
  EXPECT_EQ(TableName("work"), "vexlo_work");
  EXPECT_EQ(TableName("home-office.2"), "vexlo_home_office_2");
  EXPECT_EQ(RemoveTable("vexlo_work"), "delete table inet vexlo_work\n");

  RulesetSpec spec = Spec();
  // The order counts as well as the words: the guard's own test reads the device at index 1.
  EXPECT_EQ(Allowed(spec),
            (std::vector<std::string>{"loopback", "tun0", "198.18.0.1 tcp port 443 (the tunnel's connection)", "DHCP",
                                      "neighbour discovery"}));
  // The same spec goes on to the IPv6 and local network case. Brackets keep the address apart from
  // the port in this list, whereas the ruleset text takes the address bare.
  spec.server_address = "fd00:1::1";
  spec.allow_lan = true;
  spec.lan = {"198.18.0.0/30"};
  EXPECT_EQ(Allowed(spec), (std::vector<std::string>{
                               "loopback", "tun0", "[fd00:1::1] tcp port 443 (the tunnel's connection)", "DHCP",
                               "neighbour discovery", "local network 198.18.0.0/30", "link-local and multicast"}));
}

}  // namespace
}  // namespace vexlo::leakguard
