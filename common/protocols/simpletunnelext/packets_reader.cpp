// The packet path's reader: a packets message read in one pass over its bytes, every object
// checked where the offset table puts it.
#include "common/protocols/simpletunnelext/packets_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/protocols/simpletunnelext/message_layout.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace layout;  // the layout's fields and objects are this file's vocabulary

// The fields a packets message may have, in the order they are written, and whether each
// may be left out.
constexpr std::array<Field, 10> kPacketsFields = {kIdentifier, kCommand,       kResultCode, kTunnelType, kVersion,
                                                  kOptions,    kConfiguration, kPackets,    kProtocols,  kDeviceState};
constexpr std::uint16_t kPacketsOptional = 1u << 4 | 1u << 5 | 1u << 8 | 1u << 9;
// The numbers 0 to 255, each one byte.
constexpr std::array<std::uint8_t, 256> kNumbers = [] {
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
const KeyImages& PacketsKeyImages() {
  static const KeyImages images;
  return images;
}

// Reads the marker at pos as one of the given type with its count, moving pos past both.
bool Header(const std::uint8_t* data, std::uint64_t end, std::uint8_t type, std::uint64_t& pos, std::uint64_t& count) {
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

// The integer fields of a packets message, as read.
struct Integers {
  std::int64_t identifier = 0, command = 0, result = 0, tunnel_type = 0;
  std::uint64_t version = 0, options = 0, device_state = 0;
};

// Reads the packets layout with table entries of W bytes, object by object from the top
// dictionary on: pos is where the next object must start and id its number.
template <unsigned W>
class PacketsLayout {
 public:
  explicit PacketsLayout(plist::BinaryObjects& objects)
      : objects_(objects),
        data_(objects.data()),
        end_(objects.area_end()),
        count_(objects.object_count()),
        table_(data_ + end_) {}

  bool Read(TunnelMessage& m) {
    unsigned n;
    if (!TopDictionary(n)) return false;
    std::array<Field, 10> fields;
    if (!Keys(n, fields)) return false;
    Integers values;
    if (!Values(n, fields, values, m)) return false;
    // Every object up to id was read once.
    if (!objects_.Spend(id_, key_bytes_)) return false;
    m.Identifier = values.identifier;
    m.Command = static_cast<TunnelCommand>(values.command);
    m.ResultCode = static_cast<TunnelOpenResult>(values.result);
    m.TunnelType = static_cast<TunnelLayer>(values.tunnel_type);
    m.Version = values.version;
    m.Options = values.options;
    m.DeviceState = values.device_state;
    ClearConfiguration(m.Configuration);
    return true;
  }

 private:
  std::uint64_t At(std::uint64_t id) const {
    const std::uint8_t* p = table_ + id * W;
    if constexpr (W == 1) return std::uint64_t{p[0]};
    if constexpr (W == 2) return std::uint64_t{p[0]} << 8 | p[1];
    return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
  }
  // True when object id is in the table, which puts it at pos, inside the object area.
  bool Here(std::uint64_t id, std::uint64_t pos) const { return id < count_ && At(id) == pos && pos < end_; }

  // The top dictionary, object 0, of n entries, its references noted.
  bool TopDictionary(unsigned& n) {
    // The object area holds at least the top dictionary's marker (Open checked end > 8).
    pos_ = 8;
    if (At(0) != pos_ || (data_[pos_] >> 4) != 0xD) return false;
    n = data_[pos_] & 0xF;
    if (n < 6 || n > kPacketsFields.size() || count_ <= n || 1 + 2 * n > end_ - pos_) return false;
    key_refs_ = data_ + pos_ + 1;
    value_refs_ = key_refs_ + n;
    pos_ += 1 + 2 * n;
    return true;
  }

  // The keys, objects 1..n: each the next of the packets fields, skipping only left-out ones.
  bool Keys(unsigned n, std::array<Field, 10>& fields) {
    std::size_t next = 0;
    const KeyImages& images = PacketsKeyImages();
    for (unsigned k = 0; k < n; ++k) {
      const std::uint64_t id = 1 + k;
      if (key_refs_[k] != id || !Here(id, pos_)) return false;
      // The marker and name compared as two words with each key's image; the 16 bytes are in
      // the body, since the offset table and trailer follow the object area.
      std::uint64_t word[2];
      std::memcpy(word, data_ + pos_, sizeof word);
      while (next < kPacketsFields.size() && (((word[0] ^ images.image[next][0]) & images.mask[next][0]) |
                                              ((word[1] ^ images.image[next][1]) & images.mask[next][1])) != 0) {
        if (!(kPacketsOptional & (1u << next))) return false;
        ++next;
      }
      if (next == kPacketsFields.size()) return false;
      const std::size_t length = kKeys[kPacketsFields[next]].size();
      if (1 + length > end_ - pos_) return false;
      fields[k] = kPacketsFields[next++];
      key_bytes_ += length;
      pos_ += 1 + length;
    }
    return next > 7;  // false when packets (and every field before it that must be there) was not seen
  }

  // The values, numbered on from n + 1 in the keys' order.
  bool Values(unsigned n, const std::array<Field, 10>& fields, Integers& values, TunnelMessage& m) {
    id_ = n + 1;
    for (unsigned k = 0; k < n; ++k) {
      if (value_refs_[k] != id_) return false;
      std::uint64_t v;
      switch (fields[k]) {
        case kIdentifier:
          if (!Integer(false, v)) return false;
          values.identifier = static_cast<std::int64_t>(v);
          break;
        case kCommand:
          if (!Integer(false, v)) return false;
          values.command = static_cast<std::int64_t>(v);
          break;
        case kResultCode:
          if (!Integer(false, v)) return false;
          values.result = static_cast<std::int64_t>(v);
          break;
        case kTunnelType:
          if (!Integer(false, v)) return false;
          values.tunnel_type = static_cast<std::int64_t>(v);
          break;
        case kVersion:
          if (!Integer(true, values.version)) return false;
          break;
        case kOptions:
          if (!Integer(true, values.options)) return false;
          break;
        case kDeviceState:
          if (!Integer(true, values.device_state)) return false;
          break;
        case kConfiguration:
          if (!EmptyConfiguration()) return false;
          break;
        case kPackets:
          if (!Packets(m)) return false;
          break;
        case kProtocols:
          if (!Protocols(m)) return false;
          break;
        default:
          return false;
      }
    }
    return true;
  }

  // An integer object at pos numbered id; unsigned fields refuse negative values.
  bool Integer(bool is_unsigned, std::uint64_t& out) {
    if (!Here(id_, pos_) || (data_[pos_] >> 4) != 0x1) return false;
    // Read before the bounds check: the offset table and trailer (at least 32 bytes) follow
    // the object area, so the eight bytes after the marker are in the body.
    const std::uint8_t* q = data_ + pos_ + 1;
    unsigned width;
    std::uint64_t v;
    switch (data_[pos_] & 0xF) {
      case 0:
        width = 1;
        v = q[0];
        break;
      case 1:
        width = 2;
        v = std::uint64_t{q[0]} << 8 | q[1];
        break;
      case 2:
        width = 4;
        v = std::uint64_t{q[0]} << 24 | std::uint64_t{q[1]} << 16 | std::uint64_t{q[2]} << 8 | q[3];
        break;
      case 3:
        width = 8;
        v = 0;
        for (unsigned i = 0; i < 8; ++i) v = v << 8 | q[i];
        break;
      default:
        return false;
    }
    if (width >= end_ - pos_) return false;
    if (is_unsigned && width == 8 && (v >> 63) != 0) return false;
    out = v;
    pos_ += 1 + width;
    ++id_;
    return true;
  }

  // An array at pos numbered id whose members are the objects right after it; returns their
  // number through length.
  bool Array(std::uint64_t& length) {
    if (!Here(id_, pos_) || !Header(data_, end_, 0xA, pos_, length) || length >= count_ - id_ || length > end_ - pos_) {
      return false;
    }
    // One-byte references id + 1.. are a run of the numbers 0..255.
    if (id_ + length > 255 || std::memcmp(data_ + pos_, kNumbers.data() + id_ + 1, length) != 0) return false;
    pos_ += length;
    ++id_;
    return true;
  }

  // Only an empty configuration, compared whole with the writer's image.
  bool EmptyConfiguration() {
    const EmptyConfigurationImage& image = EmptyImage();
    if (!Here(id_, pos_) || id_ + kConfigurationObjects > std::min<std::uint64_t>(count_, 256) ||
        image.size > end_ - pos_) {
      return false;
    }
    for (std::uint64_t k = 1; k < kConfigurationObjects; ++k) {
      if (At(id_ + k) != pos_ + image.offsets[k]) return false;
    }
    std::array<std::uint8_t, EmptyConfigurationImage::kCapacity> expected;
    image.Numbered(id_, expected.data());
    if (std::memcmp(data_ + pos_, expected.data(), image.size) != 0) return false;
    key_bytes_ += image.key_bytes;
    pos_ += image.size;
    id_ += kConfigurationObjects;
    return true;
  }

  // The packets array and its data objects, read as views into the body.
  bool Packets(TunnelMessage& m) {
    std::uint64_t packets;
    if (!Array(packets)) return false;
    // The packets are objects id.. (Array checked they exist), one after the other. Their
    // markers are read four bytes at a time: the offset table and trailer follow the object
    // area, so those bytes are in the body even for the last object. pos and id are kept in
    // locals while the views are stored.
    m.Packets.resize(packets);
    Packet* out = m.Packets.data();
    std::uint64_t pos = pos_;
    std::uint64_t id = id_;
    for (std::uint64_t i = 0; i < packets; ++i, ++id) {
      const std::uint8_t* q = data_ + pos;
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
        if (pos >= end_ || !Header(data_, end_, 0x4, after, length)) return false;
        header = after - pos;
      }
      if (At(id) != pos || header > end_ - pos || length > end_ - pos - header) return false;
      out[i] = Packet::View({q + header, static_cast<std::size_t>(length)});
      pos += header + length;
    }
    pos_ = pos;
    id_ = id;
    return true;
  }

  // The protocols array and its integers.
  bool Protocols(TunnelMessage& m) {
    std::uint64_t protocols;
    if (!Array(protocols)) return false;
    m.Protocols.resize(protocols);
    for (std::uint64_t& p : m.Protocols) {
      if (!Integer(true, p)) return false;
    }
    return true;
  }

  plist::BinaryObjects& objects_;  // not owned; outlives the reader
  const std::uint8_t* const data_;
  const std::uint64_t end_;
  const std::uint64_t count_;
  const std::uint8_t* const table_;
  const std::uint8_t* key_refs_ = nullptr;
  const std::uint8_t* value_refs_ = nullptr;
  std::uint64_t pos_ = 0;
  std::uint64_t id_ = 0;
  std::uint64_t key_bytes_ = 0;
};

}  // namespace

bool ReadPacketsMessage(plist::BinaryObjects& objects, TunnelMessage& message) {
  if (objects.ref_size() != 1 || objects.top() != 0) return false;
  bool ok = false;
  switch (objects.offset_size()) {
    case 1:
      ok = PacketsLayout<1>(objects).Read(message);
      break;
    case 2:
      ok = PacketsLayout<2>(objects).Read(message);
      break;
    case 4:
      ok = PacketsLayout<4>(objects).Read(message);
      break;
    default:
      return false;
  }
  if (!ok) {
    message.Packets.clear();
    message.Protocols.clear();
  }
  return ok;
}

}  // namespace vexlo::simpletunnelext
