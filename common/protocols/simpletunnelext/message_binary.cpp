// Tunnel messages written straight into binary property-list bytes and read straight out of
// them, without a Value tree in between: the packet path's codec.
//
// The writer announces the same objects in the same order as EncodeBinary(ToPlist(message)),
// so the bytes are identical. The reader takes the shape our own writer produces (every key
// known, every value of its field's type, ASCII strings); anything else is left to the tree
// decoder, which alone gives errors, so results and errors never depend on the path taken.
#include "common/protocols/simpletunnelext/message_binary.h"

#include <array>
#include <limits>

#include "common/plist/binary_objects.h"
#include "common/plist/binary_writer.h"

namespace vexlo::simpletunnelext {
namespace {

// The message's keys in declaration order.
enum Field : int {
  kIdentifier, kCommand, kResultCode, kTunnelType, kVersion, kOptions, kClientInfo, kUsername, kPassword, kToken,
  kMethod, kURL, kDeviceID, kSessionID, kConfiguration, kPackets, kProtocols, kTimezone, kReason, kDeviceState,
  kFieldCount,
};
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "identifier", "command", "result-code", "tunnel-type", "Version",   "Options",   "ClientInfo",
    "Username",   "Password", "Token",      "Method",      "URL",       "DeviceID",  "SessionID",
    "configuration", "packets", "protocols", "Timezone",   "Reason",    "DeviceState",
};

plist::Integer Signed(std::int64_t v) { return plist::Integer{v, false}; }
plist::Integer Unsigned(std::uint64_t u) {
  return plist::Integer{static_cast<std::int64_t>(u), u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
}

// The fields ToPlist writes, in its order.
struct Present {
  std::array<Field, kFieldCount> fields;
  std::size_t count = 0;
};

Present PresentFields(const TunnelMessage& m) {
  Present p;
  auto add = [&p](Field f, bool present) {
    if (present) p.fields[p.count++] = f;
  };
  add(kIdentifier, true);
  add(kCommand, true);
  add(kResultCode, true);
  add(kTunnelType, true);
  add(kVersion, m.Version != 0);
  add(kOptions, m.Options != 0);
  add(kClientInfo, !m.ClientInfo.empty());
  add(kUsername, !m.Username.empty());
  add(kPassword, !m.Password.empty());
  add(kToken, !m.Token.empty());
  add(kMethod, !m.Method.empty());
  add(kURL, !m.URL.empty());
  add(kDeviceID, !m.DeviceID.empty());
  add(kSessionID, !m.SessionID.empty());
  add(kConfiguration, true);
  add(kPackets, !m.Packets.empty());
  add(kProtocols, !m.Protocols.empty());
  add(kTimezone, !m.Timezone.empty());
  add(kReason, !m.Reason.empty());
  add(kDeviceState, m.DeviceState != 0);
  return p;
}

template <typename Sink>
void WalkRoutes(const std::vector<net::Route>& routes, Sink& sink) {
  sink.Array(routes.size());
  for (const auto& r : routes) {
    sink.Dict(2);
    sink.String("Address");
    sink.String("Netmask");
    sink.String(r.Address);
    sink.String(r.Netmask);
  }
}

template <typename Sink>
void WalkStrings(const std::vector<std::string>& items, Sink& sink) {
  sink.Array(items.size());
  for (const auto& s : items) sink.String(s);
}

template <typename Sink>
void WalkConfiguration(const TunnelConfiguration& c, Sink& sink) {
  sink.Dict(3);
  sink.String("IPv4");
  sink.String("DNS");
  sink.String("MTU");
  sink.Dict(5);
  for (const char* key : {"Address", "Netmask", "ServerAddress", "Routes", "ExcludedRoutes"}) sink.String(key);
  sink.String(c.IPv4.Address);
  sink.String(c.IPv4.Netmask);
  sink.String(c.IPv4.ServerAddress);
  WalkRoutes(c.IPv4.Routes, sink);
  WalkRoutes(c.IPv4.ExcludedRoutes, sink);
  sink.Dict(2);
  sink.String("Servers");
  sink.String("SearchDomains");
  WalkStrings(c.DNS.Servers, sink);
  WalkStrings(c.DNS.SearchDomains, sink);
  sink.Int(Signed(c.MTU));
}

template <typename Sink>
void WalkValue(const TunnelMessage& m, Field f, Sink& sink) {
  switch (f) {
    case kIdentifier: return sink.Int(Signed(m.Identifier));
    case kCommand: return sink.Int(Signed(m.Command));
    case kResultCode: return sink.Int(Signed(m.ResultCode));
    case kTunnelType: return sink.Int(Signed(m.TunnelType));
    case kVersion: return sink.Int(Unsigned(m.Version));
    case kOptions: return sink.Int(Unsigned(m.Options));
    case kClientInfo: return sink.String(m.ClientInfo);
    case kUsername: return sink.String(m.Username);
    case kPassword: return sink.String(m.Password);
    case kToken: return sink.String(m.Token);
    case kMethod: return sink.String(m.Method);
    case kURL: return sink.String(m.URL);
    case kDeviceID: return sink.String(m.DeviceID);
    case kSessionID: return sink.Data(m.SessionID);
    case kConfiguration: return WalkConfiguration(m.Configuration, sink);
    case kPackets:
      sink.Array(m.Packets.size());
      for (const Packet& p : m.Packets) sink.Data(p.bytes());
      return;
    case kProtocols:
      sink.Array(m.Protocols.size());
      for (std::uint64_t p : m.Protocols) sink.Int(Unsigned(p));
      return;
    case kTimezone: return sink.String(m.Timezone);
    case kReason: return sink.String(m.Reason);
    case kDeviceState: return sink.Int(Unsigned(m.DeviceState));
    case kFieldCount: break;
  }
}

// Reads a known shape through plist::BinaryObjects; every method returns false for anything
// outside that shape, and the caller then falls back to the tree decoder. No cycle can pass:
// each container kind only takes members of a lower kind (message > configuration > IPv4 and
// DNS > lists > routes > strings), which also bounds the depth.
class DirectReader {
 public:
  explicit DirectReader(plist::BinaryObjects& objects) : objects_(objects) {}

  bool Message(std::uint64_t ref, TunnelMessage& m) {
    std::array<std::uint64_t, kFieldCount> refs;
    std::uint32_t seen = 0;
    if (!Dict(ref, kKeys, refs, seen)) return false;
    for (int f = 0; f < kFieldCount; ++f) {
      if (seen & (1u << f) && !ReadField(static_cast<Field>(f), refs[f], m)) return false;
    }
    return true;
  }

 private:
  // Looks up a dictionary's keys among known (each at most once) and records their values'
  // references by field number.
  template <std::size_t N>
  bool Dict(std::uint64_t ref, const std::array<std::string_view, N>& known, std::array<std::uint64_t, N>& refs,
            std::uint32_t& seen) {
    plist::BinaryObjects::Object dict;
    if (!objects_.Get(ref, dict) || dict.type != 0xD) return false;
    for (std::uint64_t i = 0; i < dict.count; ++i) {
      plist::BinaryObjects::Object key;
      std::string_view name;
      if (!objects_.Get(objects_.Member(dict, i), key) || key.type != 0x5 || !objects_.AsAscii(key, name)) return false;
      std::size_t f = 0;
      while (f < N && known[f] != name) ++f;
      if (f == N || (seen & (1u << f))) return false;
      seen |= 1u << f;
      refs[f] = objects_.Member(dict, dict.count + i);
    }
    return true;
  }

  bool Int(std::uint64_t ref, plist::Integer& out) {
    plist::BinaryObjects::Object o;
    return objects_.Get(ref, o) && o.type == 0x1 && plist::BinaryObjects::AsInteger(o, out);
  }

  bool Signed(std::uint64_t ref, std::int64_t& out) {
    plist::Integer i;
    if (!Int(ref, i) || i.is_unsigned) return false;
    out = i.value;
    return true;
  }

  template <typename E>
  bool Enum(std::uint64_t ref, E& out) {
    std::int64_t raw;
    if (!Signed(ref, raw)) return false;
    out = static_cast<E>(raw);
    return true;
  }

  bool Unsigned(std::uint64_t ref, std::uint64_t& out) {
    plist::Integer i;
    if (!Int(ref, i) || (!i.is_unsigned && i.value < 0)) return false;
    out = static_cast<std::uint64_t>(i.value);
    return true;
  }

  bool String(std::uint64_t ref, std::string& out) {
    plist::BinaryObjects::Object o;
    std::string_view s;
    if (!objects_.Get(ref, o) || o.type != 0x5 || !objects_.AsAscii(o, s)) return false;
    out.assign(s);
    return true;
  }

  bool Data(std::uint64_t ref, std::span<const std::uint8_t>& out) {
    plist::BinaryObjects::Object o;
    if (!objects_.Get(ref, o) || o.type != 0x4) return false;
    out = {o.bytes, static_cast<std::size_t>(o.count)};
    return true;
  }

  template <typename T, typename ReadOne>
  bool List(std::uint64_t ref, std::vector<T>& out, ReadOne read_one) {
    plist::BinaryObjects::Object array;
    if (!objects_.Get(ref, array) || array.type != 0xA) return false;
    out.clear();
    out.resize(array.count);
    for (std::uint64_t i = 0; i < array.count; ++i) {
      if (!read_one(objects_.Member(array, i), out[i])) return false;
    }
    return true;
  }

  bool Strings(std::uint64_t ref, std::vector<std::string>& out) {
    return List(ref, out, [this](std::uint64_t r, std::string& s) { return String(r, s); });
  }

  bool Routes(std::uint64_t ref, std::vector<net::Route>& out) {
    return List(ref, out, [this](std::uint64_t r, net::Route& route) {
      static constexpr std::array<std::string_view, 2> kRouteKeys = {"Address", "Netmask"};
      std::array<std::uint64_t, 2> refs;
      std::uint32_t seen = 0;
      return Dict(r, kRouteKeys, refs, seen) && (!(seen & 1) || String(refs[0], route.Address)) &&
             (!(seen & 2) || String(refs[1], route.Netmask));
    });
  }

  bool Configuration(std::uint64_t ref, TunnelConfiguration& c) {
    static constexpr std::array<std::string_view, 3> kConfigurationKeys = {"IPv4", "DNS", "MTU"};
    static constexpr std::array<std::string_view, 5> kIPv4Keys = {"Address", "Netmask", "ServerAddress", "Routes",
                                                                   "ExcludedRoutes"};
    static constexpr std::array<std::string_view, 2> kDNSKeys = {"Servers", "SearchDomains"};
    std::array<std::uint64_t, 3> refs;
    std::uint32_t seen = 0;
    if (!Dict(ref, kConfigurationKeys, refs, seen)) return false;
    if (seen & 1) {
      std::array<std::uint64_t, 5> ipv4;
      std::uint32_t has = 0;
      if (!Dict(refs[0], kIPv4Keys, ipv4, has) || ((has & 1) && !String(ipv4[0], c.IPv4.Address)) ||
          ((has & 2) && !String(ipv4[1], c.IPv4.Netmask)) || ((has & 4) && !String(ipv4[2], c.IPv4.ServerAddress)) ||
          ((has & 8) && !Routes(ipv4[3], c.IPv4.Routes)) || ((has & 16) && !Routes(ipv4[4], c.IPv4.ExcludedRoutes))) {
        return false;
      }
    }
    if (seen & 2) {
      std::array<std::uint64_t, 2> dns;
      std::uint32_t has = 0;
      if (!Dict(refs[1], kDNSKeys, dns, has) || ((has & 1) && !Strings(dns[0], c.DNS.Servers)) ||
          ((has & 2) && !Strings(dns[1], c.DNS.SearchDomains))) {
        return false;
      }
    }
    return !(seen & 4) || Signed(refs[2], c.MTU);
  }

  bool ReadField(Field f, std::uint64_t ref, TunnelMessage& m) {
    switch (f) {
      case kIdentifier: return Signed(ref, m.Identifier);
      case kCommand: return Enum(ref, m.Command);
      case kResultCode: return Enum(ref, m.ResultCode);
      case kTunnelType: return Enum(ref, m.TunnelType);
      case kVersion: return Unsigned(ref, m.Version);
      case kOptions: return Unsigned(ref, m.Options);
      case kClientInfo: return String(ref, m.ClientInfo);
      case kUsername: return String(ref, m.Username);
      case kPassword: return String(ref, m.Password);
      case kToken: return String(ref, m.Token);
      case kMethod: return String(ref, m.Method);
      case kURL: return String(ref, m.URL);
      case kDeviceID: return String(ref, m.DeviceID);
      case kSessionID: {
        std::span<const std::uint8_t> bytes;
        if (!Data(ref, bytes)) return false;
        m.SessionID.assign(bytes.begin(), bytes.end());
        return true;
      }
      case kConfiguration: return Configuration(ref, m.Configuration);
      case kPackets:
        return List(ref, m.Packets, [this](std::uint64_t r, Packet& packet) {
          std::span<const std::uint8_t> bytes;
          if (!Data(r, bytes)) return false;
          packet = Packet::View(bytes);  // a view into the frame body, which the message keeps
          return true;
        });
      case kProtocols:
        return List(ref, m.Protocols, [this](std::uint64_t r, std::uint64_t& p) { return Unsigned(r, p); });
      case kTimezone: return String(ref, m.Timezone);
      case kReason: return String(ref, m.Reason);
      case kDeviceState: return Unsigned(ref, m.DeviceState);
      case kFieldCount: break;
    }
    return false;
  }

  plist::BinaryObjects& objects_;  // not owned; outlives the reader
};

}  // namespace

Error AppendMessage(const TunnelMessage& message, std::vector<std::uint8_t>& out) {
  const Present present = PresentFields(message);
  plist::EncodeBinaryWalk(
      [&](auto& sink) {
        sink.Dict(present.count);
        for (std::size_t i = 0; i < present.count; ++i) sink.String(kKeys[present.fields[i]]);
        for (std::size_t i = 0; i < present.count; ++i) WalkValue(message, present.fields[i], sink);
      },
      out);
  return {};
}

bool DecodeBinaryMessage(std::span<const std::uint8_t> body, TunnelMessage& message) {
  plist::BinaryObjects objects;
  if (!objects.Open(body)) return false;
  return DirectReader(objects).Message(objects.top(), message);
}

}  // namespace vexlo::simpletunnelext
