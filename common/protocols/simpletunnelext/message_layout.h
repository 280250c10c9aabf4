// Inside the message codec only. The layout shared by the packet path's writer and reader:
// the message's fields and keys, the object writer of the packets shape, and the image of an
// empty configuration that the writer lays down and the reader recognises in one comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "common/plist/binary_writer.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext::layout {

// The message's keys in declaration order.
enum Field : int {
  kIdentifier,
  kCommand,
  kResultCode,
  kTunnelType,
  kVersion,
  kOptions,
  kClientInfo,
  kUsername,
  kPassword,
  kToken,
  kMethod,
  kURL,
  kDeviceID,
  kSessionID,
  kConfiguration,
  kPackets,
  kProtocols,
  kTimezone,
  kReason,
  kDeviceState,
  kFieldCount,
};
inline constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "identifier",    "command",  "result-code", "tunnel-type", "Version", "Options",     "ClientInfo",
    "Username",      "Password", "Token",       "Method",      "URL",     "DeviceID",    "SessionID",
    "configuration", "packets",  "protocols",   "Timezone",    "Reason",  "DeviceState",
};

inline plist::Integer Signed(std::int64_t v) { return plist::Integer{v, false}; }
inline plist::Integer Unsigned(std::uint64_t u) {
  return plist::Integer{static_cast<std::int64_t>(u),
                        u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
}

// Objects of an empty configuration: the dictionary, its 3 keys, the IPv4 dictionary with its 5
// keys and 5 values, the DNS dictionary with its 2 keys and 2 values, the MTU.
inline constexpr std::uint64_t kConfigurationObjects = 21;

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

inline const EmptyConfigurationImage& EmptyImage() {
  static const EmptyConfigurationImage image;
  return image;
}

// Empties c, keeping the storage of its strings and lists.
inline void ClearConfiguration(TunnelConfiguration& c) {
  c.IPv4.Address.clear();
  c.IPv4.Netmask.clear();
  c.IPv4.ServerAddress.clear();
  c.IPv4.Routes.clear();
  c.IPv4.ExcludedRoutes.clear();
  c.DNS.Servers.clear();
  c.DNS.SearchDomains.clear();
  c.MTU = 0;
}

}  // namespace vexlo::simpletunnelext::layout
