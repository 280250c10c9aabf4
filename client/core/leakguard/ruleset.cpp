// The block's nftables text.
#include "client/core/leakguard/ruleset.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/dns/dns.h"

namespace vexlo::leakguard {
namespace {

// Builds the block's nftables text from a RulesetSpec by plain string concatenation. Ruleset
// checks the values first and writes nothing until they pass, since libnftables parses whatever
// ends up in the text. The output and forward chains accept their own exceptions, then jump to the
// shared held_back chain, which rejects the rest. Allowed describes the same exceptions in words
// and is kept in step by hand. A colon is enough to tell the families apart once
// dns::IsServerAddress has accepted the address.
bool IsIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// Interface names as the kernel allows them and nftables can quote: at most 15 characters,
// no quotes, blanks or slashes.
bool IsDeviceName(std::string_view name) {
  // A list of accepted characters, so that a '*' is refused too: nftables would read "tun*" as
  // every device beginning with tun.
  return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool IsSubnet(std::string_view subnet) {
  std::size_t slash = subnet.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = subnet.substr(0, slash);
  std::string_view length = subnet.substr(slash + 1);
  int bits = -1;
  // from_chars stops at the first character that is no digit, so end must be the end of the
  // string: "24x" parses as 24 but is refused here.
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (ec != std::errc() || end != length.data() + length.size() || length.empty()) return false;
  return dns::IsServerAddress(address) && bits >= 0 && bits <= (IsIPv6(address) ? 128 : 32);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The local networks' rules; DNS towards them was refused before.
std::string LanRules(const RulesetSpec& spec) {
  // These fixed entries keep both sets filled when spec.lan is empty.
  std::vector<std::string> v4 = {"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255"};
  std::vector<std::string> v6 = {"fe80::/10", "ff00::/8"};
  for (const std::string& subnet : spec.lan) (IsIPv6(subnet) ? v6 : v4).push_back(subnet);
  return "\t\tip daddr { " + Joined(v4) + " } accept\n" + "\t\tip6 daddr { " + Joined(v6) + " } accept\n";
}

}  // namespace

std::string TableName(std::string_view tunnel_name) {
  std::string name = "vexlo_";
  for (char c : tunnel_name) name += (c == '-' || c == '.') ? '_' : c;
  return name;
}

// The table name and the mark go in unchecked, so spec.table must come from TableName.
Result<std::string> Ruleset(const RulesetSpec& spec) {
  if (!IsDeviceName(spec.device)) return Error::New("invalid device name \"" + spec.device + "\"");
  for (const std::string* address : {&spec.tunnel_address, &spec.server_address}) {
    if (!dns::IsServerAddress(*address)) return Error::New("invalid address \"" + *address + "\"");
  }
  // The input chain matches this address with "ip daddr", which takes IPv4 only.
  if (IsIPv6(spec.tunnel_address)) return Error::New("invalid address \"" + spec.tunnel_address + "\"");
  if (spec.server_port == 0) return Error::New("invalid server port 0");
  // Checked even without allow_lan, when no subnet is written.
  for (const std::string& subnet : spec.lan) {
    if (!IsSubnet(subnet)) return Error::New("invalid subnet \"" + subnet + "\"");
  }

  const std::string table = "table inet " + spec.table;
  const std::string dev = "\"" + spec.device + "\"";
  const std::string server_family = IsIPv6(spec.server_address) ? "ip6" : "ip";
  std::string text;
  // Made when absent, so that the delete that follows always finds it: the whole replaces
  // any former version of the table in one transaction. With the flag already, as the kernel
  // does not change the owner flag of a standing table.
  text += table + " { flags owner; }\n";
  text += "delete " + table + "\n";
  text += table + " {\n";
  // Needed again, because the delete has just removed the table that carried the flag.
  text += "\tflags owner\n";
  text += "\tchain output {\n";
  text += "\t\ttype filter hook output priority filter; policy drop;\n";
  // Accepted ahead of held_back, so DNS to a resolver on the host itself still passes; the next
  // rule does the same for DNS inside the tunnel.
  text += "\t\toifname \"lo\" accept\n";
  text += "\t\toifname " + dev + " accept\n";
  // Mark, address and port must all match: unmarked traffic to the same server goes on to
  // held_back.
  text += "\t\tmeta mark " + Hex(spec.mark) + " " + server_family + " daddr " + spec.server_address + " tcp dport " +
          std::to_string(spec.server_port) + " accept\n";
  text += "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
  text += "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
  text += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept\n";
  text += "\t\tjump held_back\n";
  text += "\t}\n";
  text += "\tchain forward {\n";
  text += "\t\ttype filter hook forward priority filter; policy drop;\n";
  text += "\t\toifname " + dev + " accept\n";
  // Lets replies to forwarded connections back in; a new connection from the tunnel goes on to
  // held_back.
  text += "\t\tiifname " + dev + " ct state established,related accept\n";
  text += "\t\tjump held_back\n";
  text += "\t}\n";
  text += "\tchain input {\n";
  text += "\t\ttype filter hook input priority filter; policy accept;\n";
  text += "\t\tiifname != " + dev + " ip daddr " + spec.tunnel_address + " drop\n";
  text += "\t}\n";
  text += "\tchain held_back {\n";
  text += "\t\tudp dport 53 reject with icmpx type port-unreachable\n";
  text += "\t\ttcp dport { 53, 853 } reject with tcp reset\n";
  if (spec.allow_lan) text += LanRules(spec);
  text += "\t\tmeta l4proto tcp reject with tcp reset\n";
  text += "\t\treject with icmpx type admin-prohibited\n";
  text += "\t}\n";
  text += "}\n";
  return text;
}

// Fails in nftables when no such table stands, so the guard sends it only after an install.
std::string RemoveTable(std::string_view table) { return "delete table inet " + std::string(table) + "\n"; }

std::vector<std::string> Allowed(const RulesetSpec& spec) {
  const std::string server = IsIPv6(spec.server_address) ? "[" + spec.server_address + "]" : spec.server_address;
  std::vector<std::string> allowed = {
      "loopback", spec.device, server + " tcp port " + std::to_string(spec.server_port) + " (the tunnel's connection)",
      "DHCP", "neighbour discovery"};
  if (spec.allow_lan) {
    for (const std::string& subnet : spec.lan) allowed.push_back("local network " + subnet);
    // Stands for the fixed entries of LanRules, so it is listed even when spec.lan is empty.
    allowed.push_back("link-local and multicast");
  }
  return allowed;
}

}  // namespace vexlo::leakguard
