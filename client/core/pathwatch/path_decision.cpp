// The portable part of the path watcher: the best path to the server, the comparison with the
// path the tunnel started on, the coalescing of a burst of reports and the wake detector.
#include <algorithm>

#include "client/core/pathwatch/path_watch.h"

namespace vexlo::pathwatch {
namespace {

// A /24 gives ~((1 << 8) - 1) = 0xffffff00. Length 0 is answered apart because shifting a 32-bit
// value by 32 is undefined; lengths outside 0 to 32 are clamped.
std::uint32_t MaskOf(int prefix_length) {
  if (prefix_length <= 0) return 0;
  if (prefix_length >= 32) return 0xffffffffu;
  return ~((1u << (32 - prefix_length)) - 1u);
}

bool Contains(const net::IPv4Address& network, int prefix_length, const net::IPv4Address& address) {
  const std::uint32_t mask = MaskOf(prefix_length);
  return (network.ToUint32() & mask) == (address.ToUint32() & mask);
}

// The pointer leads into host.Links, so it holds only while that snapshot lives unchanged. Null
// when no link has the index.
const Link* FindLink(const Snapshot& host, std::int64_t index) {
  auto link = std::find_if(host.Links.begin(), host.Links.end(), [&](const Link& l) { return l.Index == index; });
  return link == host.Links.end() ? nullptr : &*link;
}

std::string LinkName(const Snapshot& host, std::int64_t index) {
  const Link* link = FindLink(host, index);
  return link && !link->Name.empty() ? link->Name : "#" + std::to_string(index);
}

// Links are compared by name, since an OwnRoute carries no index, and the metric is not compared.
// A route whose link is absent from the snapshot matches nothing.
bool Matches(const Snapshot& host, const Route& route, const OwnRoute& own) {
  const Link* link = FindLink(host, route.InterfaceIndex);
  const std::uint32_t mask = MaskOf(own.PrefixLength);
  return own.PrefixLength == route.PrefixLength &&
         (own.Destination.ToUint32() & mask) == (route.Destination.ToUint32() & mask) && own.Gateway == route.Gateway &&
         link && own.Interface == link->Name;
}

bool IsOwn(const Snapshot& host, const Route& route, const Watched& what) {
  const Link* link = FindLink(host, route.InterfaceIndex);
  if (link && !what.TunnelInterface.empty() && link->Name == what.TunnelInterface) return true;
  return std::any_of(what.OwnRoutes.begin(), what.OwnRoutes.end(),
                     [&](const OwnRoute& own) { return Matches(host, route, own); });
}

// Returns 0 for an address the host lacks. The texts must be equal character for character, so
// both sides need the same spelling.
std::int64_t InterfaceOfAddress(const Snapshot& host, const std::string& text) {
  for (const Address& address : host.Addresses) {
    if (address.Text == text) return address.InterfaceIndex;
  }
  return 0;
}

}  // namespace

bool HostHas(const Snapshot& host, const OwnRoute& route) {
  return std::any_of(host.Routes.begin(), host.Routes.end(), [&](const Route& r) { return Matches(host, r, route); });
}

std::optional<Path> BestPath(const Snapshot& host, const Watched& what) {
  const Route* best = nullptr;
  for (const Route& route : host.Routes) {
    if (!Contains(route.Destination, route.PrefixLength, what.Server)) continue;
    const Link* link = FindLink(host, route.InterfaceIndex);
    // A route can still be listed while its link is down, so the link's state is asked as well.
    if (!link || !link->Up) continue;
    if (IsOwn(host, route, what)) continue;
    // A /24 with metric 300 beats a default route with metric 100. Both comparisons are strict, so
    // of two equal routes the first listed stays.
    if (!best || route.PrefixLength > best->PrefixLength ||
        (route.PrefixLength == best->PrefixLength && route.Metric < best->Metric)) {
      best = &route;
    }
  }
  if (!best) return std::nullopt;
  return Path{best->InterfaceIndex, best->Gateway};
}

Baseline TakeBaseline(const Snapshot& host, const Watched& what) {
  Baseline start;
  start.Route = BestPath(host, what);
  start.InterfaceIndex = what.LocalAddress.empty() ? 0 : InterfaceOfAddress(host, what.LocalAddress);
  start.AddressSeen = start.InterfaceIndex != 0;
  // With the local address unknown, the interface of the best route stands in, so that a link
  // going down is still noticed.
  if (start.InterfaceIndex == 0 && start.Route) start.InterfaceIndex = start.Route->InterfaceIndex;
  return start;
}

std::string PathChange(const Baseline& start, const Snapshot& host, const Watched& what) {
  // Asked before the link: a removed link usually takes its address along, and the address is then
  // the reason given.
  if (start.AddressSeen && InterfaceOfAddress(host, what.LocalAddress) == 0) {
    return "address " + what.LocalAddress + " removed";
  }
  if (start.InterfaceIndex != 0) {
    const Link* link = FindLink(host, start.InterfaceIndex);
    if (!link) return "interface " + LinkName(host, start.InterfaceIndex) + " removed";
    if (!link->Up) return "interface " + link->Name + " down";
  }
  const std::optional<Path> now = BestPath(host, what);
  // No route yields no change. If the baseline had no route, the first one to appear differs from
  // it and counts as a change.
  if (!now || now == start.Route) return std::string();
  return "route to the server now via " + (now->Gateway ? now->Gateway->String() : std::string("the link")) + " on " +
         LinkName(host, now->InterfaceIndex);
}

void Coalescer::Report(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Clock::time_point> Coalescer::DueAt() const {
  if (!first_) return std::nullopt;
  // Reports at 0 and 300 ms are due at min(800, 2000) = 800 ms; with the last at 1900 ms it is
  // min(2400, 2000) = 2000 ms. last_ means something only while first_ is set.
  return std::min(last_ + kQuiet, *first_ + kLongest);
}

bool Coalescer::Due(Clock::time_point now) const {
  const auto at = DueAt();
  return at && now >= *at;
}

void Coalescer::Clear() { first_.reset(); }

bool WakeDetector::Check(std::chrono::nanoseconds lead) {
  // lead_ moves only on a wake, so several short sleeps add up until together they exceed the
  // threshold.
  if (lead - lead_ <= kThreshold) return false;
  lead_ = lead;
  return true;
}

}  // namespace vexlo::pathwatch
