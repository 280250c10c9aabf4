// Tunnel messages written straight into binary property-list bytes, without a Value tree in
// between: the packet path's writer.
//
// The writer announces the same objects in the same order as EncodeBinary(ToPlist(message)),
// so the bytes are identical.
#include "common/protocols/simpletunnelext/message_writer.h"

#include <cstring>

#include "common/plist/binary_writer.h"
#include "common/plist/bulk_copy.h"
#include "common/protocols/simpletunnelext/message_layout.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace layout;  // the layout's fields and objects are this file's vocabulary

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
    case kIdentifier:
      return sink.Int(Signed(m.Identifier));
    case kCommand:
      return sink.Int(Signed(m.Command));
    case kResultCode:
      return sink.Int(Signed(m.ResultCode));
    case kTunnelType:
      return sink.Int(Signed(m.TunnelType));
    case kVersion:
      return sink.Int(Unsigned(m.Version));
    case kOptions:
      return sink.Int(Unsigned(m.Options));
    case kClientInfo:
      return sink.String(m.ClientInfo);
    case kUsername:
      return sink.String(m.Username);
    case kPassword:
      return sink.String(m.Password);
    case kToken:
      return sink.String(m.Token);
    case kMethod:
      return sink.String(m.Method);
    case kURL:
      return sink.String(m.URL);
    case kDeviceID:
      return sink.String(m.DeviceID);
    case kSessionID:
      return sink.Data(m.SessionID);
    case kConfiguration:
      return WalkConfiguration(m.Configuration, sink);
    case kPackets:
      sink.Array(m.Packets.size());
      for (const Packet& p : m.Packets) sink.Data(p.bytes());
      return;
    case kProtocols:
      sink.Array(m.Protocols.size());
      for (std::uint64_t p : m.Protocols) sink.Int(Unsigned(p));
      return;
    case kTimezone:
      return sink.String(m.Timezone);
    case kReason:
      return sink.String(m.Reason);
    case kDeviceState:
      return sink.Int(Unsigned(m.DeviceState));
    case kFieldCount:
      break;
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
    case kIdentifier:
      return Signed(m.Identifier);
    case kCommand:
      return Signed(m.Command);
    case kResultCode:
      return Signed(m.ResultCode);
    case kTunnelType:
      return Signed(m.TunnelType);
    case kVersion:
      return Unsigned(m.Version);
    case kOptions:
      return Unsigned(m.Options);
    default:
      return Unsigned(m.DeviceState);
  }
}

// Up to this many objects every reference is one byte, which the layout below assumes.
constexpr std::uint64_t kMaxShapeObjects = 255;
// Bytes before the first packet: the header, the top dictionary (at most 10 entries in this
// shape), its keys, integers, the configuration (119 bytes) and the packets array's references.
constexpr std::size_t kHeadCapacity = 8 + 21 + 10 * 15 + 7 * 17 + 119 + 3 + kMaxShapeObjects;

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

// The objects a field of the packets shape takes, its value's members included.
std::uint64_t ObjectsOf(Field f, std::size_t packets, std::size_t protocols) {
  switch (f) {
    case kConfiguration:
      return kConfigurationObjects;
    case kPackets:
      return 1 + packets;
    case kProtocols:
      return 1 + protocols;
    default:
      return 1;
  }
}

// The packets writer's steps run once a frame on the packet path and are kept inline: as
// calls they slowed the writer of small frames measurably (bench/codec_bench).

// Lays down everything before the first packet through w, in object order: the top dictionary,
// its keys, the values before the packets and the packets array. Returns the packets field's
// place among the present ones.
[[gnu::always_inline]] inline std::size_t WriteHead(const TunnelMessage& m, const Present& present, ShapeWriter& w) {
  const std::size_t packets = m.Packets.size();
  const std::size_t protocols = m.Protocols.size();
  w.OpenContainer(0xD, present.count);
  for (std::size_t i = 0; i < present.count; ++i) w.Ref(1 + i);
  std::uint64_t value = 1 + present.count;
  for (std::size_t i = 0; i < present.count; ++i) {
    w.Ref(value);
    value += ObjectsOf(present.fields[i], packets, protocols);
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
      default:
        w.Int(IntegerField(m, present.fields[f]));
        break;
    }
  }
  w.OpenContainer(0xA, packets);
  for (std::size_t i = 0; i < packets; ++i) w.Ref(w.id() + i);
  return f;
}

// The bytes of the fields after the packets field (at place f): protocols and integers.
[[gnu::always_inline]] inline std::uint64_t TailSize(const TunnelMessage& m, const Present& present, std::size_t f) {
  const std::size_t protocols = m.Protocols.size();
  std::uint64_t tail = 0;
  for (std::size_t i = f + 1; i < present.count; ++i) {
    if (present.fields[i] == kProtocols) {
      tail += plist::binary_detail::HeaderSize(protocols) + protocols;
      for (std::uint64_t p : m.Protocols) tail += 1 + plist::binary_detail::IntegerWidth(Unsigned(p));
    } else {
      tail += 1 + plist::binary_detail::IntegerWidth(IntegerField(m, present.fields[i]));
    }
  }
  return tail;
}

// Lays down the packets as data objects numbered from id at at, noting their offsets from out;
// returns their end.
[[gnu::always_inline]] inline std::uint8_t* PutPackets(const TunnelMessage& m, std::uint8_t* out, std::uint8_t* at,
                                                       std::uint64_t* offsets, std::uint64_t id) {
  const plist::CopyFunction copy = plist::BulkCopy();
  for (const Packet& p : m.Packets) {
    const auto bytes = p.bytes();
    offsets[id++] = static_cast<std::uint64_t>(at - out);
    at = plist::binary_detail::PutHeader(at, 0x4, bytes.size());
    copy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  return at;
}

// Lays down the fields after the packets field (at place f) through t.
[[gnu::always_inline]] inline void WriteTail(const TunnelMessage& m, const Present& present, std::size_t f,
                                             ShapeWriter& t) {
  const std::size_t protocols = m.Protocols.size();
  for (std::size_t i = f + 1; i < present.count; ++i) {
    if (present.fields[i] == kProtocols) {
      t.OpenContainer(0xA, protocols);
      for (std::size_t j = 0; j < protocols; ++j) t.Ref(t.id() + j);
      for (std::uint64_t p : m.Protocols) t.Int(Unsigned(p));
    } else {
      t.Int(IntegerField(m, present.fields[i]));
    }
  }
}

// Writes a message of the packets shape into room(size), which gives the start of size writable
// bytes, and returns size; 0, without calling room, when the message needs more objects than
// one-byte references can number (the general writer then takes it).
template <class Room>
std::size_t WritePacketsShape(const TunnelMessage& m, const Present& present, Room&& room) {
  std::uint64_t objects = 1 + present.count;
  for (std::size_t i = 0; i < present.count; ++i) {
    objects += ObjectsOf(present.fields[i], m.Packets.size(), m.Protocols.size());
  }
  if (objects > kMaxShapeObjects) return 0;

  // Everything before the first packet goes into head, in object order.
  std::uint64_t offsets[kMaxShapeObjects];
  std::uint8_t head[kHeadCapacity];
  std::memcpy(head, "bplist00", 8);
  ShapeWriter w(head + 8, 8, offsets, 0);
  const std::size_t f = WriteHead(m, present, w);

  // The sizes of what follows: the packets, then the fields after them (protocols and
  // integers), then the offset table.
  const std::uint64_t head_size = static_cast<std::uint64_t>(w.end() - head);
  std::uint64_t payload = 0;
  for (const Packet& p : m.Packets) payload += plist::binary_detail::HeaderSize(p.size()) + p.size();
  const std::uint64_t table = head_size + payload + TailSize(m, present, f);
  const unsigned offset_size = plist::binary_detail::ByteWidth(table);
  const std::size_t size = table + objects * offset_size + plist::binary_detail::kTrailerSize;
  std::uint8_t* const out = room(size);
  std::memcpy(out, head, head_size);

  const std::uint64_t id = w.id();
  std::uint8_t* at = PutPackets(m, out, out + head_size, offsets, id);
  ShapeWriter t(at, static_cast<std::uint64_t>(at - out), offsets, id + m.Packets.size());
  WriteTail(m, present, f, t);
  std::uint8_t* p = PutOffsets(t.end(), offsets, objects, offset_size);
  plist::binary_detail::PutTrailer(p, offset_size, 1, objects, table);
  return size;
}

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

}  // namespace vexlo::simpletunnelext
