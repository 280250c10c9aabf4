// Tunnel messages read straight out of binary property-list bytes, without a Value tree in
// between: the packet path's reader.
//
// The reader takes the shape our own writer produces (every key known, every value of its
// field's type, ASCII strings); anything else is left to the tree decoder, which alone gives
// errors, so results and errors never depend on the path taken.
#include "common/protocols/simpletunnelext/message_reader.h"

#include <array>
#include <cstring>

#include "common/plist/binary_objects.h"
#include "common/protocols/simpletunnelext/message_layout.h"
#include "common/protocols/simpletunnelext/packets_reader.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace layout;  // the layout's fields and objects are this file's vocabulary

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
    std::size_t next = 0;  // keys usually come in declaration order: the one after the last is tried first
    for (std::uint64_t i = 0; i < dict.count; ++i) {
      plist::BinaryObjects::Object key;
      std::string_view name;
      // Raw bytes will do: a key that is not ASCII equals no known one and is left to the tree.
      if (!objects_.Get(objects_.Member(dict, i), key) || key.type != 0x5 || !objects_.AsBytes(key, name)) return false;
      std::size_t f = next;
      if (f >= N || !Same(known[f], name)) {
        f = 0;
        while (f < N && !Same(known[f], name)) ++f;
      }
      if (f == N || (seen & (1u << f))) return false;
      seen |= 1u << f;
      refs[f] = objects_.Member(dict, dict.count + i);
      next = f + 1;
    }
    return true;
  }

  // Names are short: eight bytes at a time beats a call to memcmp.
  static bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    std::size_t n = a.size();
    for (; n >= 8; n -= 8, x += 8, y += 8) {
      std::uint64_t u, v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      if (u != v) return false;
    }
    for (; n > 0; --n) {
      if (*x++ != *y++) return false;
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
    if (s.empty()) {
      out.clear();
    } else {
      out.assign(s);
    }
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

  // True when objects ref.. are an empty configuration laid down as our writer does it (one-byte
  // references, consecutive objects), which the one-by-one reading would find empty too.
  bool EmptyConfiguration(std::uint64_t ref) {
    const EmptyConfigurationImage& image = EmptyImage();
    std::uint64_t start;
    if (objects_.ref_size() != 1 || ref + kConfigurationObjects > 256 || !objects_.OffsetOf(ref, start)) return false;
    const std::uint8_t* bytes = objects_.Bytes(start, image.size);
    if (bytes == nullptr) return false;
    for (std::uint64_t k = 1; k < kConfigurationObjects; ++k) {
      std::uint64_t offset;
      if (!objects_.OffsetOf(ref + k, offset) || offset != start + image.offsets[k]) return false;
    }
    std::array<std::uint8_t, EmptyConfigurationImage::kCapacity> expected;
    image.Numbered(ref, expected.data());
    return std::memcmp(bytes, expected.data(), image.size) == 0 &&
           objects_.Spend(kConfigurationObjects, image.key_bytes);
  }

  bool Configuration(std::uint64_t ref, TunnelConfiguration& c) {
    if (EmptyConfiguration(ref)) {
      ClearConfiguration(c);
      return true;
    }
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
      case kIdentifier:
        return Signed(ref, m.Identifier);
      case kCommand:
        return Enum(ref, m.Command);
      case kResultCode:
        return Enum(ref, m.ResultCode);
      case kTunnelType:
        return Enum(ref, m.TunnelType);
      case kVersion:
        return Unsigned(ref, m.Version);
      case kOptions:
        return Unsigned(ref, m.Options);
      case kClientInfo:
        return String(ref, m.ClientInfo);
      case kUsername:
        return String(ref, m.Username);
      case kPassword:
        return String(ref, m.Password);
      case kToken:
        return String(ref, m.Token);
      case kMethod:
        return String(ref, m.Method);
      case kURL:
        return String(ref, m.URL);
      case kDeviceID:
        return String(ref, m.DeviceID);
      case kSessionID: {
        std::span<const std::uint8_t> bytes;
        if (!Data(ref, bytes)) return false;
        m.SessionID.assign(bytes.begin(), bytes.end());
        return true;
      }
      case kConfiguration:
        return Configuration(ref, m.Configuration);
      case kPackets: {
        plist::BinaryObjects::Object array;
        if (!objects_.Get(ref, array) || array.type != 0xA) return false;
        m.Packets.clear();
        m.Packets.reserve(array.count);
        for (std::uint64_t i = 0; i < array.count; ++i) {
          std::span<const std::uint8_t> bytes;
          if (!objects_.GetData(objects_.Member(array, i), bytes)) return false;
          m.Packets.push_back(Packet::View(bytes));  // a view into the frame body, which the message keeps
        }
        return true;
      }
      case kProtocols:
        return List(ref, m.Protocols, [this](std::uint64_t r, std::uint64_t& p) { return Unsigned(r, p); });
      case kTimezone:
        return String(ref, m.Timezone);
      case kReason:
        return String(ref, m.Reason);
      case kDeviceState:
        return Unsigned(ref, m.DeviceState);
      case kFieldCount:
        break;
    }
    return false;
  }

  plist::BinaryObjects& objects_;  // not owned; outlives the reader
};

}  // namespace

bool DecodeBinaryMessage(std::span<const std::uint8_t> body, TunnelMessage& message) {
  plist::BinaryObjects objects;
  if (!objects.Open(body)) return false;
  // The packets layout spends from the output budget only when it accepts the body.
  return ReadPacketsMessage(objects, message) || DirectReader(objects).Message(objects.top(), message);
}

}  // namespace vexlo::simpletunnelext
