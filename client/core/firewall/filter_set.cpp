// The leak-protection filter set, built from the tunnel's facts.
#include "client/core/firewall/filter_set.h"

#include <array>
#include <cstdio>

namespace vexlo::firewall {
namespace {

// Turns the facts of a tunnel into an ordered list of filters, and a filter into one line of text.
// BuildFilterSet starts each record with Make and then narrows it by setting conditions; a record
// left as Make returns it matches all traffic of its layer. Weights settle conflicts, not list
// order: a DNS query through the tunnel to a server that was not pushed matches the tunnel permit
// at 12 and the DNS block at 14, so it is blocked.
constexpr std::array kAllLayers{Layer::kConnectV4, Layer::kConnectV6, Layer::kReceiveV4, Layer::kReceiveV6};
constexpr std::array kConnectLayers{Layer::kConnectV4, Layer::kConnectV6};

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kDnsOverTlsPort = 853;

const char* LayerText(Layer layer) {
  switch (layer) {
    case Layer::kConnectV4:
      return "connect-v4";
    case Layer::kConnectV6:
      return "connect-v6";
    case Layer::kReceiveV4:
      return "receive-v4";
    case Layer::kReceiveV6:
      return "receive-v6";
  }
  return "?";
}

bool IsV6(Layer layer) { return layer == Layer::kConnectV6 || layer == Layer::kReceiveV6; }

std::string Named(std::string what, Layer layer) { return what + " (" + LayerText(layer) + ")"; }

Filter Make(std::string name, Layer layer, Action action, std::uint8_t weight) {
  Filter f;
  f.Name = Named(std::move(name), layer);
  f.On = layer;
  f.Verdict = action;
  f.Weight = weight;
  return f;
}

}  // namespace

std::string Filter::String() const {
  std::string out = "[Filter ";
  out += LayerText(On);
  out += Verdict == Action::kPermit ? " permit " : " block ";
  out += std::to_string(Weight) + " \"" + Name + "\"";
  // Only the length is printed, so ids of equal length read the same.
  if (!AppId.empty()) out += " app=" + std::to_string(AppId.size()) + "B";
  if (Loopback) out += " loopback";
  if (Interface != 0) {
    // Room for the 16 hex digits of a 64-bit value and the terminator. Leading zeros are dropped:
    // 0x0006000800000011 prints as 0x6000800000011.
    char luid[24];
    std::snprintf(luid, sizeof(luid), "%llx", static_cast<unsigned long long>(Interface));
    out += " interface=0x" + std::string(luid);
  }
  if (Protocol == kProtocolTcp) out += " tcp";
  if (Protocol == kProtocolUdp) out += " udp";
  if (LocalPort != 0) out += " local=" + std::to_string(LocalPort);
  if (RemotePort != 0) out += " remote=" + std::to_string(RemotePort);
  if (!RemoteAddress.empty()) out += " to=" + RemoteAddress;
  return out + "]";
}

std::vector<Filter> BuildFilterSet(const FilterInputs& inputs) {
  std::vector<Filter> out;
  if (!inputs.On) return out;

  for (Layer layer : kAllLayers) {
    Filter own = Make("permit this program", layer, Action::kPermit, kWeightPermit);
    // An empty id is no condition and would permit every program, so the caller must supply one
    // when the block is on.
    own.AppId = inputs.AppId;
    out.push_back(std::move(own));
  }
  for (Layer layer : kAllLayers) {
    // At 15 this outweighs the DNS blocks at 14, so queries to a resolver on this host still pass.
    Filter loopback = Make("permit loopback", layer, Action::kPermit, kWeightLoopback);
    loopback.Loopback = true;
    out.push_back(std::move(loopback));
  }
  for (Layer layer : kAllLayers) {
    Filter tunnel = Make("permit the tunnel interface", layer, Action::kPermit, kWeightPermit);
    // Zero would mean any interface, so a real LUID is needed here and in the DNS permits.
    tunnel.Interface = inputs.TunnelInterface;
    out.push_back(std::move(tunnel));
  }
  // DHCP: the client port to the server port out, and the answers back in.
  for (Layer layer : kAllLayers) {
    Filter dhcp = Make(IsV6(layer) ? "permit DHCPv6" : "permit DHCP", layer, Action::kPermit, kWeightPermit);
    dhcp.Protocol = kProtocolUdp;
    // Local and remote are seen from this host, so the same pair fits the request and the answer.
    dhcp.LocalPort = IsV6(layer) ? 546 : 68;
    dhcp.RemotePort = IsV6(layer) ? 547 : 67;
    out.push_back(std::move(dhcp));
  }
  // Name servers: only the pushed ones, and only through the tunnel.
  for (const std::string& server : inputs.DNSServers) {
    const Layer layer = server.find(':') == std::string::npos ? Layer::kConnectV4 : Layer::kConnectV6;
    for (std::uint8_t protocol : {kProtocolUdp, kProtocolTcp}) {
      Filter dns = Make("permit DNS to " + server + " through the tunnel", layer, Action::kPermit, kWeightTunnelDns);
      dns.Interface = inputs.TunnelInterface;
      dns.Protocol = protocol;
      dns.RemotePort = kDnsPort;
      dns.RemoteAddress = server;
      out.push_back(std::move(dns));
    }
  }
  for (Layer layer : kConnectLayers) {
    struct Port {
      std::uint8_t protocol;
      std::uint16_t port;
      const char* name;
    };
    // No interface or program is set, so these also stop DNS from this program and through the
    // tunnel, whose permits weigh only 12.
    for (Port p : {Port{kProtocolUdp, kDnsPort, "block DNS"}, Port{kProtocolTcp, kDnsPort, "block DNS over tcp"},
                   Port{kProtocolTcp, kDnsOverTlsPort, "block DNS over TLS"}}) {
      Filter dns = Make(p.name, layer, Action::kBlock, kWeightBlockDns);
      dns.Protocol = p.protocol;
      dns.RemotePort = p.port;
      out.push_back(std::move(dns));
    }
  }
  // With no conditions and weight 0, these decide only where no other filter matches. The list
  // then holds 26 filters without name servers, and two more for each server.
  for (Layer layer : kAllLayers) out.push_back(Make("block everything else", layer, Action::kBlock, kWeightBlockAll));
  return out;
}

}  // namespace vexlo::firewall
