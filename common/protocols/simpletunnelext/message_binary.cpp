// Tunnel messages written straight into binary property-list bytes and read straight out of
// them, without a Value tree in between: the packet path's codec.
//
// The writer announces the same objects in the same order as EncodeBinary(ToPlist(message)),
// so the bytes are identical. The reader takes the shape our own writer produces (every key
// known, every value of its field's type, ASCII strings); anything else is left to the tree
// decoder, which alone gives errors, so results and errors never depend on the path taken.
#include "common/protocols/simpletunnelext/message_binary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "common/plist/binary_objects.h"
#include "common/plist/binary_writer.h"
#include "common/plist/bulk_copy.h"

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

// The packet path's messages have one shape: a few integers, an empty configuration, the
// packets and, for peers of protocol version 0, one protocol number per packet. They are written
// from the layout that shape always has, object numbers and offsets worked out as the bytes are
// laid down, rather than announced object by object to a sizer and an emitter. The bytes are
// the general walk's; the tests and the frame fuzzer compare the two.

bool IsEmpty(const TunnelConfiguration& c) {
  return c.IPv4.Address.empty() && c.IPv4.Netmask.empty() && c.IPv4.ServerAddress.empty() && c.IPv4.Routes.empty() &&
         c.IPv4.ExcludedRoutes.empty() && c.DNS.Servers.empty() && c.DNS.SearchDomains.empty() && c.MTU == 0;
}

bool IsPacketsShape(const TunnelMessage& m) {
  return !m.Packets.empty() && m.ClientInfo.empty() && m.Username.empty() && m.Password.empty() && m.Token.empty() &&
         m.Method.empty() && m.URL.empty() && m.DeviceID.empty() && m.SessionID.empty() && m.Timezone.empty() &&
         m.Reason.empty() && IsEmpty(m.Configuration);
}

// The value of an integer field; the packets shape has no other kind besides its configuration,
// packets and protocols.
plist::Integer IntegerField(const TunnelMessage& m, Field f) {
  switch (f) {
    case kIdentifier: return Signed(m.Identifier);
    case kCommand: return Signed(m.Command);
    case kResultCode: return Signed(m.ResultCode);
    case kTunnelType: return Signed(m.TunnelType);
    case kVersion: return Unsigned(m.Version);
    case kOptions: return Unsigned(m.Options);
    default: return Unsigned(m.DeviceState);
  }
}

// Objects of an empty configuration: the dictionary, its 3 keys, the IPv4 dictionary with its 5
// keys and 5 values, the DNS dictionary with its 2 keys and 2 values, the MTU.
constexpr std::uint64_t kConfigurationObjects = 21;
// Up to this many objects every reference is one byte, which the layout below assumes.
constexpr std::uint64_t kMaxShapeObjects = 255;
// Bytes before the first packet: the header, the top dictionary (at most 10 entries in this
// shape), its keys, integers, the configuration (119 bytes) and the packets array's references.
constexpr std::size_t kHeadCapacity = 8 + 21 + 10 * 15 + 7 * 17 + 119 + 3 + kMaxShapeObjects;

// Lays down objects in a buffer, numbering them and noting their offsets from the list's start.
class ShapeWriter {
 public:
  ShapeWriter(std::uint8_t* p, std::uint64_t position, std::uint64_t* offsets, std::uint64_t id)
      : p_(p), position_(position), offsets_(offsets), id_(id) {}

  std::uint64_t id() const { return id_; }
  std::uint8_t* end() const { return p_; }

  void String(std::string_view s) {
    Begin();
    Put(plist::binary_detail::PutHeader(p_, 0x5, s.size()));
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    Put(p_ + s.size());
  }
  void Int(const plist::Integer& i) {
    Begin();
    Put(plist::binary_detail::PutInteger(p_, i));
  }
  // A container of n members (2n for a dictionary) whose references are given.
  void Container(std::uint8_t type, std::size_t n, std::initializer_list<std::uint64_t> refs) {
    Begin();
    Put(plist::binary_detail::PutHeader(p_, type, n));
    std::uint8_t* p = p_;
    for (std::uint64_t r : refs) *p++ = static_cast<std::uint8_t>(r);
    Put(p);
  }
  // A container header whose references the caller writes next.
  void OpenContainer(std::uint8_t type, std::size_t n) {
    Begin();
    Put(plist::binary_detail::PutHeader(p_, type, n));
  }
  void Ref(std::uint64_t r) { Put(plist::binary_detail::PutBigEndian(p_, r, 1)); }
  // n objects already laid down elsewhere: their bytes and each one's offset from the first.
  void Objects(const std::uint8_t* bytes, std::size_t size, const std::uint64_t* offsets, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) offsets_[id_ + k] = position_ + offsets[k];
    id_ += n;
    std::memcpy(p_, bytes, size);
    Put(p_ + size);
  }

  void EmptyConfiguration() {
    const std::uint64_t c = id_;
    Container(0xD, 3, {c + 1, c + 2, c + 3, c + 4, c + 15, c + 20});
    String("IPv4");
    String("DNS");
    String("MTU");
    Container(0xD, 5, {c + 5, c + 6, c + 7, c + 8, c + 9, c + 10, c + 11, c + 12, c + 13, c + 14});
    for (const char* key : {"Address", "Netmask", "ServerAddress", "Routes", "ExcludedRoutes"}) String(key);
    for (int i = 0; i < 3; ++i) String({});
    for (int i = 0; i < 2; ++i) Container(0xA, 0, {});
    Container(0xD, 2, {c + 16, c + 17, c + 18, c + 19});
    String("Servers");
    String("SearchDomains");
    for (int i = 0; i < 2; ++i) Container(0xA, 0, {});
    Int(plist::Integer{0, false});
  }

 private:
  void Begin() { offsets_[id_++] = position_; }
  void Put(std::uint8_t* end) {
    position_ += static_cast<std::uint64_t>(end - p_);
    p_ = end;
  }

  std::uint8_t* p_;
  std::uint64_t position_;
  std::uint64_t* offsets_;
  std::uint64_t id_;
};

// The bytes of an empty configuration as ShapeWriter lays them down, for the reader to
// recognise in one comparison: the image with its first object numbered 0, where each
// reference byte sits (found by laying it down again numbered from 1 and comparing), and each
// object's offset from the first.
struct EmptyConfigurationImage {
  static constexpr std::size_t kCapacity = 128;
  std::size_t size = 0;
  std::array<std::uint8_t, kCapacity> bytes{};
  std::array<std::uint8_t, kCapacity> is_ref{};  // 0xFF where bytes holds a reference, else 0
  std::array<std::uint64_t, kConfigurationObjects> offsets{};
  // What reading the objects one by one spends: every object, and the bytes of the key strings.
  std::uint64_t key_bytes = 0;

  EmptyConfigurationImage() {
    ShapeWriter w(bytes.data(), 0, offsets.data(), 0);
    w.EmptyConfiguration();
    size = static_cast<std::size_t>(w.end() - bytes.data());
    std::array<std::uint8_t, kCapacity> shifted{};
    std::array<std::uint64_t, kConfigurationObjects + 1> shifted_offsets{};
    ShapeWriter(shifted.data(), 0, shifted_offsets.data(), 1).EmptyConfiguration();
    for (std::size_t i = 0; i < size; ++i) is_ref[i] = bytes[i] != shifted[i] ? 0xFF : 0;
    for (std::string_view key : {"IPv4", "DNS", "MTU", "Address", "Netmask", "ServerAddress", "Routes",
                                 "ExcludedRoutes", "Servers", "SearchDomains"}) {
      key_bytes += key.size();
    }
  }

  // The image with its first object numbered first (below 256 - kConfigurationObjects), into out
  // (kCapacity bytes, of which the first size count). References hold first + k where the image
  // holds k; adding first to every reference byte, eight bytes at a time, carries into no other
  // byte since every sum stays below 256.
  void Numbered(std::uint64_t first, std::uint8_t* out) const {
    const std::uint64_t shift = first * 0x0101010101010101ull;
    for (std::size_t i = 0; i < kCapacity; i += 8) {
      std::uint64_t b, mask;
      std::memcpy(&b, bytes.data() + i, 8);
      std::memcpy(&mask, is_ref.data() + i, 8);
      b += mask & shift;
      std::memcpy(out + i, &b, 8);
    }
  }
};

const EmptyConfigurationImage& EmptyImage() {
  static const EmptyConfigurationImage image;
  return image;
}

// Writes the offset table: n offsets of width bytes each, big-endian; returns the end.
std::uint8_t* PutOffsets(std::uint8_t* p, const std::uint64_t* offsets, std::uint64_t n, unsigned width) {
  switch (width) {
    case 1:
      for (std::uint64_t i = 0; i < n; ++i) *p++ = static_cast<std::uint8_t>(offsets[i]);
      return p;
    case 2:
      for (std::uint64_t i = 0; i < n; ++i, p += 2) {
        p[0] = static_cast<std::uint8_t>(offsets[i] >> 8);
        p[1] = static_cast<std::uint8_t>(offsets[i]);
      }
      return p;
    default:
      for (std::uint64_t i = 0; i < n; ++i) p = plist::binary_detail::PutBigEndian(p, offsets[i], width);
      return p;
  }
}

// Writes a message of the packets shape into room(size), which gives the start of size writable
// bytes, and returns size; 0, without calling room, when the message needs more objects than
// one-byte references can number (the general writer then takes it).
template <class Room>
std::size_t WritePacketsShape(const TunnelMessage& m, const Present& present, Room&& room) {
  using plist::binary_detail::ByteWidth;
  using plist::binary_detail::HeaderSize;
  const std::size_t packets = m.Packets.size();
  const std::size_t protocols = m.Protocols.size();
  std::uint64_t objects = 1 + present.count;
  for (std::size_t i = 0; i < present.count; ++i) {
    switch (present.fields[i]) {
      case kConfiguration: objects += kConfigurationObjects; break;
      case kPackets: objects += 1 + packets; break;
      case kProtocols: objects += 1 + protocols; break;
      default: objects += 1; break;
    }
  }
  if (objects > kMaxShapeObjects) return 0;

  // Everything before the first packet goes into head, in object order.
  std::uint64_t offsets[kMaxShapeObjects];
  std::uint8_t head[kHeadCapacity];
  std::memcpy(head, "bplist00", 8);
  ShapeWriter w(head + 8, 8, offsets, 0);
  w.OpenContainer(0xD, present.count);
  for (std::size_t i = 0; i < present.count; ++i) w.Ref(1 + i);
  std::uint64_t value = 1 + present.count;
  for (std::size_t i = 0; i < present.count; ++i) {
    w.Ref(value);
    switch (present.fields[i]) {
      case kConfiguration: value += kConfigurationObjects; break;
      case kPackets: value += 1 + packets; break;
      case kProtocols: value += 1 + protocols; break;
      default: value += 1; break;
    }
  }
  for (std::size_t i = 0; i < present.count; ++i) w.String(kKeys[present.fields[i]]);
  std::size_t f = 0;
  for (; present.fields[f] != kPackets; ++f) {
    switch (present.fields[f]) {
      case kConfiguration: {
        const EmptyConfigurationImage& image = EmptyImage();
        std::uint8_t numbered[EmptyConfigurationImage::kCapacity];
        image.Numbered(w.id(), numbered);
        w.Objects(numbered, image.size, image.offsets.data(), kConfigurationObjects);
        break;
      }
      default: w.Int(IntegerField(m, present.fields[f])); break;
    }
  }
  w.OpenContainer(0xA, packets);
  for (std::size_t i = 0; i < packets; ++i) w.Ref(w.id() + i);

  // The sizes of what follows: the packets, then the fields after them (protocols and
  // integers), then the offset table.
  const std::uint64_t head_size = static_cast<std::uint64_t>(w.end() - head);
  std::uint64_t payload = 0;
  for (const Packet& p : m.Packets) payload += HeaderSize(p.size()) + p.size();
  std::uint64_t tail = 0;
  for (std::size_t i = f + 1; i < present.count; ++i) {
    if (present.fields[i] == kProtocols) {
      tail += HeaderSize(protocols) + protocols;
      for (std::uint64_t p : m.Protocols) tail += 1 + plist::binary_detail::IntegerWidth(Unsigned(p));
    } else {
      tail += 1 + plist::binary_detail::IntegerWidth(IntegerField(m, present.fields[i]));
    }
  }
  const std::uint64_t table = head_size + payload + tail;
  const unsigned offset_size = ByteWidth(table);
  const std::size_t size = table + objects * offset_size + plist::binary_detail::kTrailerSize;
  std::uint8_t* const out = room(size);
  std::memcpy(out, head, head_size);

  const plist::CopyFunction copy = plist::BulkCopy();
  std::uint64_t id = w.id();
  std::uint8_t* at = out + head_size;
  for (const Packet& p : m.Packets) {
    const auto bytes = p.bytes();
    offsets[id++] = static_cast<std::uint64_t>(at - out);
    at = plist::binary_detail::PutHeader(at, 0x4, bytes.size());
    copy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }

  ShapeWriter t(at, static_cast<std::uint64_t>(at - out), offsets, id);
  for (std::size_t i = f + 1; i < present.count; ++i) {
    if (present.fields[i] == kProtocols) {
      t.OpenContainer(0xA, protocols);
      for (std::size_t j = 0; j < protocols; ++j) t.Ref(t.id() + j);
      for (std::uint64_t p : m.Protocols) t.Int(Unsigned(p));
    } else {
      t.Int(IntegerField(m, present.fields[i]));
    }
  }
  std::uint8_t* p = PutOffsets(t.end(), offsets, objects, offset_size);
  plist::binary_detail::PutTrailer(p, offset_size, 1, objects, table);
  return size;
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

  // Reads a packets message laid down as our writer lays it down: one-byte references, the
  // objects in numbering order one after the other from the top dictionary (object 0) on, its
  // keys in declaration order, integers of at most eight bytes, an empty configuration, the
  // packets, then any protocol numbers and device state. The offset table is read with its
  // width fixed once instead of per object. False for anything else, with m's packets and
  // protocols emptied; the object-by-object reading then takes the body. What is accepted
  // here reads the same that way: every object is checked at the offset the table gives it,
  // and the output budget is charged for each.
  bool PacketsMessage(TunnelMessage& m) {
    if (objects_.ref_size() != 1 || objects_.top() != 0) return false;
    bool ok = false;
    switch (objects_.offset_size()) {
      case 1: ok = PacketsLayout<1>(m); break;
      case 2: ok = PacketsLayout<2>(m); break;
      case 4: ok = PacketsLayout<4>(m); break;
      default: return false;
    }
    if (!ok) {
      m.Packets.clear();
      m.Protocols.clear();
    }
    return ok;
  }

 private:
  // The fields a packets message may have, in the order they are written, and whether each
  // may be left out.
  static constexpr std::array<Field, 10> kPacketsFields = {kIdentifier, kCommand,       kResultCode, kTunnelType,
                                                           kVersion,    kOptions,       kConfiguration, kPackets,
                                                           kProtocols,  kDeviceState};
  static constexpr std::uint16_t kPacketsOptional = 1u << 4 | 1u << 5 | 1u << 8 | 1u << 9;
  // The numbers 0 to 255, each one byte.
  static constexpr std::array<std::uint8_t, 256> kNumbers = [] {
    std::array<std::uint8_t, 256> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();

  // Each packets field's key string object (marker and name, at most 16 bytes) as two words,
  // with masks that keep the bytes it has.
  struct KeyImages {
    std::array<std::array<std::uint64_t, 2>, kPacketsFields.size()> image{};
    std::array<std::array<std::uint64_t, 2>, kPacketsFields.size()> mask{};
    KeyImages() {
      static_assert(std::ranges::all_of(kPacketsFields, [](Field f) { return kKeys[f].size() < 15; }),
                    "a key's marker and name fit in 16 bytes");
      for (std::size_t f = 0; f < kPacketsFields.size(); ++f) {
        const std::string_view key = kKeys[kPacketsFields[f]];
        std::uint8_t bytes[16] = {static_cast<std::uint8_t>(0x50 | key.size())};
        std::uint8_t keep[16] = {0xFF};
        std::memcpy(bytes + 1, key.data(), key.size());
        std::memset(keep + 1, 0xFF, key.size());
        std::memcpy(image[f].data(), bytes, sizeof bytes);
        std::memcpy(mask[f].data(), keep, sizeof keep);
      }
    }
  };
  static const KeyImages& PacketsKeyImages() {
    static const KeyImages images;
    return images;
  }

  // Reads the packets layout with table entries of W bytes.
  template <unsigned W>
  bool PacketsLayout(TunnelMessage& m) {
    const std::uint8_t* data = objects_.data();
    const std::uint64_t end = objects_.area_end();
    const std::uint64_t count = objects_.object_count();
    const std::uint8_t* table = data + end;
    auto at = [table](std::uint64_t id) {
      const std::uint8_t* p = table + id * W;
      if constexpr (W == 1) return std::uint64_t{p[0]};
      if constexpr (W == 2) return std::uint64_t{p[0]} << 8 | p[1];
      return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
    };
    // True when object id is in the table, which puts it at pos, inside the object area.
    auto here = [&](std::uint64_t id, std::uint64_t pos) { return id < count && at(id) == pos && pos < end; };
    // The object area holds at least the top dictionary's marker (Open checked end > 8).
    std::uint64_t pos = 8;
    if (at(0) != pos || (data[pos] >> 4) != 0xD) return false;
    const unsigned n = data[pos] & 0xF;
    if (n < 6 || n > kPacketsFields.size() || count <= n || 1 + 2 * n > end - pos) return false;
    const std::uint8_t* key_refs = data + pos + 1;
    const std::uint8_t* value_refs = key_refs + n;
    pos += 1 + 2 * n;

    // The keys, objects 1..n: each the next of the packets fields, skipping only left-out ones.
    std::array<Field, 10> fields;
    std::uint64_t key_bytes = 0;
    std::size_t next = 0;
    const KeyImages& images = PacketsKeyImages();
    for (unsigned k = 0; k < n; ++k) {
      const std::uint64_t id = 1 + k;
      if (key_refs[k] != id || !here(id, pos)) return false;
      // The marker and name compared as two words with each key's image; the 16 bytes are in
      // the body, since the offset table and trailer follow the object area.
      std::uint64_t word[2];
      std::memcpy(word, data + pos, sizeof word);
      while (next < kPacketsFields.size() && (((word[0] ^ images.image[next][0]) & images.mask[next][0]) |
                                              ((word[1] ^ images.image[next][1]) & images.mask[next][1])) != 0) {
        if (!(kPacketsOptional & (1u << next))) return false;
        ++next;
      }
      if (next == kPacketsFields.size()) return false;
      const std::size_t length = kKeys[kPacketsFields[next]].size();
      if (1 + length > end - pos) return false;
      fields[k] = kPacketsFields[next++];
      key_bytes += length;
      pos += 1 + length;
    }
    if (next <= 7) return false;  // packets (and every field before it that must be there) not seen

    // The values, numbered on from n + 1 in the keys' order.
    std::uint64_t id = n + 1;
    std::int64_t identifier = 0, command = 0, result = 0, tunnel_type = 0;
    std::uint64_t version = 0, options = 0, device_state = 0;
    // An integer object at pos numbered id; unsigned fields refuse negative values.
    auto integer = [&](bool is_unsigned, std::uint64_t& out) {
      if (!here(id, pos) || (data[pos] >> 4) != 0x1) return false;
      // Read before the bounds check: the offset table and trailer (at least 32 bytes) follow
      // the object area, so the eight bytes after the marker are in the body.
      const std::uint8_t* q = data + pos + 1;
      unsigned width;
      std::uint64_t v;
      switch (data[pos] & 0xF) {
        case 0: width = 1; v = q[0]; break;
        case 1: width = 2; v = std::uint64_t{q[0]} << 8 | q[1]; break;
        case 2: width = 4; v = std::uint64_t{q[0]} << 24 | std::uint64_t{q[1]} << 16 | std::uint64_t{q[2]} << 8 | q[3]; break;
        case 3:
          width = 8;
          v = 0;
          for (unsigned i = 0; i < 8; ++i) v = v << 8 | q[i];
          break;
        default: return false;
      }
      if (width >= end - pos) return false;
      if (is_unsigned && width == 8 && (v >> 63) != 0) return false;
      out = v;
      pos += 1 + width;
      ++id;
      return true;
    };
    // An array at pos numbered id whose members are the objects right after it; returns their
    // number through length.
    auto array = [&](std::uint64_t& length) {
      if (!here(id, pos) || !Header(data, end, 0xA, pos, length) || length >= count - id ||
          length > end - pos) {
        return false;
      }
      // One-byte references id + 1.. are a run of the numbers 0..255.
      if (id + length > 255 || std::memcmp(data + pos, kNumbers.data() + id + 1, length) != 0) return false;
      pos += length;
      ++id;
      return true;
    };
    for (unsigned k = 0; k < n; ++k) {
      if (value_refs[k] != id) return false;
      std::uint64_t v;
      switch (fields[k]) {
        case kIdentifier:
          if (!integer(false, v)) return false;
          identifier = static_cast<std::int64_t>(v);
          break;
        case kCommand:
          if (!integer(false, v)) return false;
          command = static_cast<std::int64_t>(v);
          break;
        case kResultCode:
          if (!integer(false, v)) return false;
          result = static_cast<std::int64_t>(v);
          break;
        case kTunnelType:
          if (!integer(false, v)) return false;
          tunnel_type = static_cast<std::int64_t>(v);
          break;
        case kVersion:
          if (!integer(true, version)) return false;
          break;
        case kOptions:
          if (!integer(true, options)) return false;
          break;
        case kDeviceState:
          if (!integer(true, device_state)) return false;
          break;
        case kConfiguration: {
          // Only an empty one, compared whole with the writer's image.
          const EmptyConfigurationImage& image = EmptyImage();
          if (!here(id, pos) || id + kConfigurationObjects > std::min<std::uint64_t>(count, 256) ||
              image.size > end - pos) {
            return false;
          }
          for (std::uint64_t k = 1; k < kConfigurationObjects; ++k) {
            if (at(id + k) != pos + image.offsets[k]) return false;
          }
          std::array<std::uint8_t, EmptyConfigurationImage::kCapacity> expected;
          image.Numbered(id, expected.data());
          if (std::memcmp(data + pos, expected.data(), image.size) != 0) return false;
          key_bytes += image.key_bytes;
          pos += image.size;
          id += kConfigurationObjects;
          break;
        }
        case kPackets: {
          std::uint64_t packets;
          if (!array(packets)) return false;
          // The packets are objects id.. (array checked they exist), one after the other. Their
          // markers are read four bytes at a time: the offset table and trailer follow the
          // object area, so those bytes are in the body even for the last object.
          m.Packets.resize(packets);
          Packet* out = m.Packets.data();
          for (std::uint64_t i = 0; i < packets; ++i, ++id) {
            const std::uint8_t* q = data + pos;
            std::uint64_t length;
            std::uint64_t header;
            if (q[0] == 0x4F && q[1] == 0x11) {  // 15 to 65535 bytes: the usual packet
              length = std::uint64_t{q[2]} << 8 | q[3];
              header = 4;
            } else if ((q[0] >> 4) == 0x4 && (q[0] & 0xF) != 0xF) {
              length = q[0] & 0xF;
              header = 1;
            } else {
              std::uint64_t after = pos;
              if (pos >= end || !Header(data, end, 0x4, after, length)) return false;
              header = after - pos;
            }
            if (at(id) != pos || header > end - pos || length > end - pos - header) return false;
            out[i] = Packet::View({q + header, static_cast<std::size_t>(length)});
            pos += header + length;
          }
          break;
        }
        case kProtocols: {
          std::uint64_t protocols;
          if (!array(protocols)) return false;
          m.Protocols.resize(protocols);
          for (std::uint64_t& p : m.Protocols) {
            if (!integer(true, p)) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    // Every object up to id was read once.
    if (!objects_.Spend(id, key_bytes)) return false;
    m.Identifier = identifier;
    m.Command = static_cast<TunnelCommand>(command);
    m.ResultCode = static_cast<TunnelOpenResult>(result);
    m.TunnelType = static_cast<TunnelLayer>(tunnel_type);
    m.Version = version;
    m.Options = options;
    m.DeviceState = device_state;
    ClearConfiguration(m.Configuration);
    return true;
  }

  // Reads the marker at pos as one of the given type with its count, moving pos past both.
  static bool Header(const std::uint8_t* data, std::uint64_t end, std::uint8_t type, std::uint64_t& pos,
                     std::uint64_t& count) {
    const std::uint8_t marker = data[pos];
    if ((marker >> 4) != type) return false;
    if ((marker & 0xF) != 0xF) {
      count = marker & 0xF;
      pos += 1;
      return true;
    }
    if (end - pos < 2 || (data[pos + 1] >> 4) != 0x1 || (data[pos + 1] & 0xF) > 2) return false;
    const unsigned width = 1u << (data[pos + 1] & 0xF);
    if (end - pos < 2 + width) return false;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = v << 8 | data[pos + 2 + i];
    count = v;
    pos += 2 + width;
    return true;
  }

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

  // Empties c, keeping the storage of its strings and lists.
  static void ClearConfiguration(TunnelConfiguration& c) {
    c.IPv4.Address.clear();
    c.IPv4.Netmask.clear();
    c.IPv4.ServerAddress.clear();
    c.IPv4.Routes.clear();
    c.IPv4.ExcludedRoutes.clear();
    c.DNS.Servers.clear();
    c.DNS.SearchDomains.clear();
    c.MTU = 0;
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

namespace {

void WalkMessage(const TunnelMessage& message, const Present& present, std::vector<std::uint8_t>& out) {
  plist::EncodeBinaryWalk(
      [&](auto& sink) {
        sink.Dict(present.count);
        for (std::size_t i = 0; i < present.count; ++i) sink.String(kKeys[present.fields[i]]);
        for (std::size_t i = 0; i < present.count; ++i) WalkValue(message, present.fields[i], sink);
      },
      out);
}

}  // namespace

Error AppendMessage(const TunnelMessage& message, std::vector<std::uint8_t>& out) {
  const Present present = PresentFields(message);
  if (IsPacketsShape(message)) {
    auto append = [&](std::size_t size) {
      const std::size_t base = out.size();
      out.resize(base + size);
      return out.data() + base;
    };
    if (WritePacketsShape(message, present, append) != 0) return {};
  }
  WalkMessage(message, present, out);
  return {};
}

std::size_t WriteMessageOver(const TunnelMessage& message, std::vector<std::uint8_t>& buffer, std::size_t at) {
  const Present present = PresentFields(message);
  if (IsPacketsShape(message)) {
    // The buffer only grows here, so in a steady stream of frames nothing is zero-filled.
    auto over = [&](std::size_t size) {
      if (buffer.size() < at + size) buffer.resize(at + size);
      return buffer.data() + at;
    };
    if (std::size_t size = WritePacketsShape(message, present, over)) return size;
  }
  // Messages of other shapes are rare (a few a session besides pings): the buffer is cut back to
  // at and the body appended, reserved once for its exact size.
  buffer.resize(at);
  WalkMessage(message, present, buffer);
  return buffer.size() - at;
}

bool DecodeBinaryMessage(std::span<const std::uint8_t> body, TunnelMessage& message) {
  plist::BinaryObjects objects;
  if (!objects.Open(body)) return false;
  DirectReader reader(objects);
  // The packets layout spends from the output budget only when it accepts the body.
  return reader.PacketsMessage(message) || reader.Message(objects.top(), message);
}

}  // namespace vexlo::simpletunnelext
