// Writing binary ("bplist00") property lists from a walk over the caller's own records, without
// building a Value tree first. EncodeBinary uses the same machinery for trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/plist/value.h"

namespace vexlo::plist {

// A walk announces the objects in the order they are numbered: depth first, a container before
// its members, a dictionary's n keys (as String events) before its n values. Containers give
// their member count up front, so there is no end event. Encoding runs the same walk twice:
// into a BinarySizer, which learns the object count and byte size, then into a BinaryEmitter,
// which writes into output reserved once for that size. Both passes must see identical events.
//
// The event methods are defined here rather than in the source file because a message walk
// makes a few hundred of them per encoding and they must inline into it.

namespace binary_detail {

// Bytes needed to hold v: 1, 2, 4 or 8.
inline unsigned ByteWidth(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 8)) return 1;
  if (v < (std::uint64_t{1} << 16)) return 2;
  if (v < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

// Size of a marker plus, for counts of 15 and more, the integer object that holds the count.
inline std::uint64_t HeaderSize(std::uint64_t count) { return count < 15 ? 1 : 2 + ByteWidth(count); }

// 1, 2 or 4 bytes hold non-negative values (read back as unsigned), 8 bytes any signed value,
// 16 bytes the values from 2^63 up.
inline unsigned IntegerWidth(const Integer& i) {
  if (i.value < 0) return i.is_unsigned ? 16 : 8;
  return ByteWidth(static_cast<std::uint64_t>(i.value));
}

inline bool IsAscii(std::string_view s) {
  unsigned char high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0;
}

// Writes the low n bytes of v big-endian at p; returns the end.
inline std::uint8_t* PutBigEndian(std::uint8_t* p, std::uint64_t v, unsigned n) {
  switch (n) {
    case 1:
      *p = static_cast<std::uint8_t>(v);
      return p + 1;
    case 2:
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
      return p + 2;
    default:
      for (unsigned i = n; i-- > 0;) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
      return p;
  }
}

// A marker of the given type with its count (HeaderSize(count) bytes); returns the end.
inline std::uint8_t* PutHeader(std::uint8_t* p, std::uint8_t type, std::uint64_t count) {
  if (count < 15) {
    *p++ = static_cast<std::uint8_t>(type << 4 | count);
    return p;
  }
  const unsigned width = ByteWidth(count);
  *p++ = static_cast<std::uint8_t>(type << 4 | 0xF);
  *p++ = static_cast<std::uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
  return PutBigEndian(p, count, width);
}

// An integer object (1 + IntegerWidth(i) bytes); returns the end.
inline std::uint8_t* PutInteger(std::uint8_t* p, const Integer& i) {
  const unsigned width = IntegerWidth(i);
  *p++ = static_cast<std::uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : width == 8 ? 3 : 4));
  if (width == 16) p = PutBigEndian(p, 0, 8);
  return PutBigEndian(p, static_cast<std::uint64_t>(i.value), width == 16 ? 8 : width);
}

inline constexpr std::size_t kTrailerSize = 32;

// The trailer (kTrailerSize bytes) of a list whose top object is the first; returns the end.
inline std::uint8_t* PutTrailer(std::uint8_t* p, unsigned offset_size, unsigned ref_size, std::uint64_t objects,
                                std::uint64_t table) {
  std::memset(p, 0, 6);
  p[6] = static_cast<std::uint8_t>(offset_size);
  p[7] = static_cast<std::uint8_t>(ref_size);
  p = PutBigEndian(p + 8, objects, 8);
  p = PutBigEndian(p, 0, 8);
  return PutBigEndian(p, table, 8);
}

// UTF-16 units of s, each ill-formed UTF-8 byte counting as one U+FFFD.
std::uint64_t Utf16Units(std::string_view s);

}  // namespace binary_detail

class BinarySizer {
 public:
  void Null() { Leaf(1); }
  void Bool(bool) { Leaf(1); }
  void Int(const Integer& i) { Leaf(1 + binary_detail::IntegerWidth(i)); }
  void Real(double) { Leaf(9); }
  void Date(double) { Leaf(9); }
  void Uid(std::uint64_t u) { Leaf(1 + binary_detail::ByteWidth(u)); }
  void Data(std::span<const std::uint8_t> bytes) { Leaf(binary_detail::HeaderSize(bytes.size()) + bytes.size()); }
  void String(std::string_view s) {
    if (binary_detail::IsAscii(s)) return Leaf(binary_detail::HeaderSize(s.size()) + s.size());
    const std::uint64_t units = binary_detail::Utf16Units(s);
    Leaf(binary_detail::HeaderSize(units) + 2 * units);
  }
  void Array(std::size_t n) { Container(n, n); }
  void Set(std::size_t n) { Container(n, n); }
  void Dict(std::size_t n) { Container(n, 2 * n); }

  std::uint64_t objects() const { return objects_; }

 private:
  friend class BinaryEmitter;
  void Leaf(std::uint64_t size) {
    ++objects_;
    bytes_ += size;
  }
  void Container(std::uint64_t n, std::uint64_t refs) {
    ++objects_;
    bytes_ += binary_detail::HeaderSize(n);
    refs_ += refs;
  }

  std::uint64_t objects_ = 0;
  std::uint64_t bytes_ = 0;  // everything in the object area but the references
  std::uint64_t refs_ = 0;
};

class BinaryEmitter {
 public:
  // Reserves room in out for the whole encoding that sizer measured; bytes already in out are
  // kept. Objects are appended in order (small ones gathered in a stage first), so the output
  // is never zero-filled before it is written.
  BinaryEmitter(const BinarySizer& sizer, std::vector<std::uint8_t>& out);

  void Null() { *Small(1) = 0x00; }
  void Bool(bool b) { *Small(1) = b ? 0x09 : 0x08; }
  void Int(const Integer& i) { binary_detail::PutInteger(Small(1 + binary_detail::IntegerWidth(i)), i); }
  void Real(double d) { PutDouble(0x23, d); }
  void Date(double seconds_since_2001) { PutDouble(0x33, seconds_since_2001); }
  void Uid(std::uint64_t u) {
    const unsigned width = binary_detail::ByteWidth(u);
    std::uint8_t* p = Small(1 + width);
    *p++ = static_cast<std::uint8_t>(0x80 | (width - 1));
    PutBigEndian(p, u, width);
  }
  void Data(std::span<const std::uint8_t> bytes) { Bytes(0x4, bytes.size(), bytes.data()); }
  void String(std::string_view s) {
    if (binary_detail::IsAscii(s)) return Bytes(0x5, s.size(), s.data());
    Utf16String(s);
  }
  void Array(std::size_t n) { Container(0xA, n, n); }
  void Set(std::size_t n) { Container(0xC, n, n); }
  void Dict(std::size_t n) { Container(0xD, n, 2 * n); }

  // Writes the offset table and the trailer; every announced object must have been written.
  void Finish();

 private:
  static constexpr std::size_t kStageSize = 512;
  static constexpr std::size_t kInlineDepth = 16;
  static constexpr std::size_t kInlineOffsets = 256;

  // A container whose member references are still being filled in: where the next one goes
  // (an index into out_, whose bytes may still be in the stage) and how many are left.
  struct Open {
    std::size_t refs;
    std::uint64_t left;
  };

  static std::uint8_t* PutBigEndian(std::uint8_t* p, std::uint64_t v, unsigned n) {
    return binary_detail::PutBigEndian(p, v, n);
  }
  static std::uint8_t* PutHeader(std::uint8_t* p, std::uint8_t type, std::uint64_t count) {
    return binary_detail::PutHeader(p, type, count);
  }

  // The index in out_ of the next byte written.
  std::size_t Position() const { return out_.size() + staged_; }

  // Numbers the next object, records its offset and its reference in the open container.
  void Begin() {
    const std::uint64_t id = next_id_++;
    const std::uint64_t offset = Position() - base_;
    if (id < kInlineOffsets) {
      offsets_[id] = offset;
    } else {
      more_offsets_.push_back(offset);
    }
    if (depth_ > 0) {
      Open& parent = Top();
      PutBigEndian(At(parent.refs), id, ref_size_);
      parent.refs += ref_size_;
      if (--parent.left == 0) --depth_;
    }
  }

  // Room for n more bytes of output, in the stage when they fit.
  std::uint8_t* Reserve(std::size_t n) {
    if (n > kStageSize - staged_) {
      Flush();
      if (n > kStageSize) {
        out_.resize(out_.size() + n);
        return out_.data() + out_.size() - n;
      }
    }
    std::uint8_t* p = stage_ + staged_;
    staged_ += n;
    return p;
  }

  std::uint8_t* Small(std::size_t size) {
    Begin();
    return Reserve(size);
  }

  // The byte at index i of out_, wherever it currently is.
  std::uint8_t* At(std::size_t i) { return i < out_.size() ? out_.data() + i : stage_ + (i - out_.size()); }

  void Flush() {
    out_.insert(out_.end(), stage_, stage_ + staged_);
    staged_ = 0;
  }

  // A string or data object: short payloads go through the stage, long ones straight to out_.
  void Bytes(std::uint8_t type, std::size_t n, const void* payload) {
    Begin();
    const std::size_t header = binary_detail::HeaderSize(n);
    if (header + n <= kStageSize - staged_) {
      std::uint8_t* p = PutHeader(stage_ + staged_, type, n);
      if (n > 0) std::memcpy(p, payload, n);
      staged_ += header + n;
      return;
    }
    PutHeader(Reserve(header), type, n);
    Flush();
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    out_.insert(out_.end(), bytes, bytes + n);
  }

  void Container(std::uint8_t type, std::uint64_t n, std::uint64_t refs) {
    Begin();
    const std::size_t header = binary_detail::HeaderSize(n);
    PutHeader(Reserve(header + refs * ref_size_), type, n);
    if (refs > 0) Push(Open{Position() - refs * ref_size_, refs});
  }

  void PutDouble(std::uint8_t marker, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::uint8_t* p = Small(9);
    *p++ = marker;
    PutBigEndian(p, bits, 8);
  }

  void Utf16String(std::string_view s);

  Open& Top() { return depth_ <= kInlineDepth ? open_[depth_ - 1] : deep_[depth_ - kInlineDepth - 1]; }
  void Push(Open open) {
    ++depth_;
    if (depth_ > kInlineDepth && deep_.size() < depth_ - kInlineDepth) deep_.resize(depth_ - kInlineDepth);
    Top() = open;
  }

  std::vector<std::uint8_t>& out_;  // not owned; outlives the emitter
  std::size_t base_;                // index of this encoding's "bplist00" in out_
  std::uint64_t table_;             // offset of the offset table from base_
  std::uint64_t objects_;
  std::uint64_t next_id_ = 0;
  unsigned ref_size_;
  unsigned offset_size_;
  std::uint8_t stage_[kStageSize];
  std::size_t staged_ = 0;
  // Offsets of the objects written so far: the first ones inline, the rest in more_offsets_.
  std::uint64_t offsets_[kInlineOffsets];
  std::vector<std::uint64_t> more_offsets_;
  // Containers not yet filled, innermost last: the first few inline, deeper ones in deep_.
  std::size_t depth_ = 0;
  Open open_[kInlineDepth];
  std::vector<Open> deep_;
};

// Encodes the objects that walk announces and appends them to out, as EncodeBinary does for a
// tree. walk is called twice with a sink (BinarySizer, then BinaryEmitter) and must announce
// exactly one top object, the same both times.
template <typename Walk>
void EncodeBinaryWalk(Walk&& walk, std::vector<std::uint8_t>& out) {
  BinarySizer sizer;
  walk(sizer);
  BinaryEmitter emitter(sizer, out);
  walk(emitter);
  emitter.Finish();
}

}  // namespace vexlo::plist
