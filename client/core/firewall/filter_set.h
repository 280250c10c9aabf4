// The leak-protection filter set: what the host lets through while a tunnel holds the default
// route, as plain records. The Windows platform file turns each record into one filter of the
// host's filtering engine; everything here is portable so that the set is tested on any host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::firewall {

// Where a filter applies: outbound connections and inbound accepts, for each address family.
enum class Layer { kConnectV4, kConnectV6, kReceiveV4, kReceiveV6 };
enum class Action { kPermit, kBlock };

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Filter weights inside our own sublayer: the heaviest matching filter decides.
inline constexpr std::uint8_t kWeightLoopback = 15;
inline constexpr std::uint8_t kWeightTunnelDns = 15;
inline constexpr std::uint8_t kWeightBlockDns = 14;
inline constexpr std::uint8_t kWeightPermit = 12;
inline constexpr std::uint8_t kWeightBlockAll = 0;

// One filter. Its conditions must all hold; a condition left at its default matches anything.
struct Filter {
  std::string Name;  // what it is for, shown by the host's firewall tools
  Layer On = Layer::kConnectV4;
  Action Verdict = Action::kBlock;
  std::uint8_t Weight = 0;
  std::vector<std::uint8_t> AppId;  // the program whose traffic it is, as the host names it
  bool Loopback = false;            // the traffic is on the loopback interface
  std::uint64_t Interface = 0;      // the traffic's local interface, by LUID
  std::uint8_t Protocol = 0;        // kProtocolTcp or kProtocolUdp
  std::uint16_t LocalPort = 0;
  std::uint16_t RemotePort = 0;
  std::string RemoteAddress;  // one IPv4 or IPv6 host

  // "[Filter <layer> permit|block <weight> "<name>"" and the conditions that are set:
  // " app=<n>B loopback interface=0x<luid> udp|tcp local=<port> remote=<port> to=<address>]".
  std::string String() const;
  bool operator==(const Filter&) const = default;
};

struct FilterInputs {
  bool On = false;                      // the tunnel holds the default route and the user wants the block
  std::uint64_t TunnelInterface = 0;    // the tunnel adapter's LUID
  std::vector<std::uint8_t> AppId;      // this program's own executable
  std::vector<std::string> DNSServers;  // checked IPv4 or IPv6 addresses
};

// The filters, in the order they are added; none when the block is off. Permitted: this
// program, loopback, the tunnel interface, DHCP (v4 and v6). DNS (udp and tcp 53, tcp 853)
// leaves only to the pushed servers through the tunnel. Everything else is blocked, IPv6
// included.
std::vector<Filter> BuildFilterSet(const FilterInputs& inputs);

}  // namespace vexlo::firewall
