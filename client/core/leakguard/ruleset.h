// The nftables ruleset of the block: one table of the inet family per tunnel, written as the
// text that libnftables takes, replaced whole in one transaction. Pure: no I/O.
//
// Output and forwarded traffic is rejected (TCP with a reset, the rest with ICMP
// "administratively prohibited") except: loopback; the tunnel device; the tunnel's own marked
// connection to the server's address and port; DHCPv4 and DHCPv6 requests; router and
// neighbour solicitations and advertisements (hop limit 255, so never routed); and with
// allow_lan the local networks. DNS (udp and tcp 53, tcp 853) leaves through the tunnel only,
// even towards the local networks; stray queries are refused at once (port unreachable, TCP
// reset) so that resolvers fail fast. Input: packets for the tunnel address that arrive on
// another interface are dropped. The table is owned by the netlink socket that made it
// ("flags owner"): the kernel removes it when that socket closes, with the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::leakguard {

struct RulesetSpec {
  std::string table;           // TableName(...)
  std::string device;          // the tunnel device
  std::string tunnel_address;  // IPv4
  std::string server_address;  // IPv4 or IPv6
  std::uint16_t server_port = 0;
  std::uint32_t mark = 0;
  bool allow_lan = false;
  // With allow_lan: the subnets of the physical interfaces' own addresses ("198.18.0.0/30",
  // "fd00:1::/64"). IPv4 and IPv6 link-local, multicast and the IPv4 broadcast address are
  // always added to them.
  std::vector<std::string> lan;
};

// "vexlo_" and the tunnel's name, with every character that nftables does not take in a
// name ('-', '.') as '_'.
std::string TableName(std::string_view tunnel_name);

// The transaction that makes the table, replacing one of that name that this process holds.
// Every value is checked before it becomes part of the text: "invalid device name \"x\"",
// "invalid address \"x\"", "invalid subnet \"x\"", "invalid server port 0".
Result<std::string> Ruleset(const RulesetSpec& spec);
// The command that removes the table.
std::string RemoveTable(std::string_view table);

// What the block lets through, one entry each, for `vexlo status`: "loopback", "tun0",
// "198.18.0.1 tcp port 443 (the tunnel's connection)", "DHCP", "neighbour discovery", and with
// allow_lan "local network 198.18.0.0/30" for each subnet.
std::vector<std::string> Allowed(const RulesetSpec& spec);

}  // namespace vexlo::leakguard
