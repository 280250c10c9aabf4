// Direct access to the objects of a binary ("bplist00") property list, for readers of a known
// shape that fill their own records instead of building a Value tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/plist/value.h"

namespace vexlo::plist {

// Makes every check the tree reader makes on the objects it is asked for, and counts them
// against the same output budget, but reports no reasons: a caller that gets false, or meets
// anything it does not handle, hands the body to Decode, which gives the reason. The tree
// reader also refuses cycles and nesting beyond its depth limit; a caller whose shape allows
// neither needs no check of its own. Methods are inline because a record reader calls them
// once per object.
class BinaryObjects {
 public:
  struct Object {
    std::uint8_t type = 0;     // the marker's high nibble
    std::uint8_t low = 0;      // the marker's low nibble
    std::uint64_t count = 0;   // strings, data and containers: their element count
    const std::uint8_t* bytes = nullptr;  // just after the marker (and any extended count)
  };

  // Reads the trailer. False when the body is not a binary list the tree reader would open.
  bool Open(std::span<const std::uint8_t> body) {
    data_ = body.data();
    size_ = body.size();
    if (size_ < kHeaderSize + 1 + kTrailerSize) return false;
    if (std::string_view(reinterpret_cast<const char*>(data_), kHeaderSize) != "bplist00") return false;
    const std::uint8_t* trailer = data_ + size_ - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    num_objects_ = BigEndian(trailer + 8, 8);
    top_ = BigEndian(trailer + 16, 8);
    table_ = BigEndian(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    if (num_objects_ == 0 || top_ >= num_objects_) return false;
    const std::uint64_t table_limit = size_ - kTrailerSize;
    if (table_ < kHeaderSize + 1 || table_ > table_limit || num_objects_ > (table_limit - table_) / offset_size_) {
      return false;
    }
    values_left_ = size_ * 4 + 256;
    string_bytes_left_ = size_ * 32 + 64 * 1024;
    return true;
  }

  std::uint64_t top() const { return top_; }

  // Locates object ref and checks that its marker's size fields stay inside the object area.
  // Counts one value, as the tree reader does for every key and value it reads.
  bool Get(std::uint64_t ref, Object& out) {
    if (values_left_ == 0 || ref >= num_objects_) return false;
    --values_left_;
    const std::uint64_t offset = BigEndian(data_ + table_ + ref * offset_size_, offset_size_);
    if (offset < kHeaderSize || offset >= table_) return false;
    const std::uint8_t marker = data_[offset];
    out.type = marker >> 4;
    out.low = marker & 0xF;
    std::uint64_t pos = offset + 1;
    switch (out.type) {
      case 0x1:
        if (out.low > 4 || !Need(pos, std::uint64_t{1} << out.low)) return false;
        break;
      case 0x4:
      case 0x5:
        if (!Count(out.low, pos, out.count) || !Need(pos, out.count)) return false;
        break;
      case 0xA:
      case 0xD: {
        if (!Count(out.low, pos, out.count)) return false;
        const std::uint64_t per_entry = out.type == 0xD ? 2 * ref_size_ : ref_size_;
        if (out.count > (table_ - pos) / per_entry) return false;
        break;
      }
      default:
        return false;  // types a record reader does not take directly
    }
    out.bytes = data_ + pos;
    return true;
  }

  // A data object: Get and the type check in one, for the long arrays of them a message carries.
  bool GetData(std::uint64_t ref, std::span<const std::uint8_t>& out) {
    if (values_left_ == 0 || ref >= num_objects_) return false;
    --values_left_;
    const std::uint64_t offset = BigEndian(data_ + table_ + ref * offset_size_, offset_size_);
    if (offset < kHeaderSize || offset >= table_ || (data_[offset] >> 4) != 0x4) return false;
    std::uint64_t pos = offset + 1;
    std::uint64_t count;
    if (!Count(data_[offset] & 0xF, pos, count) || !Need(pos, count)) return false;
    out = {data_ + pos, static_cast<std::size_t>(count)};
    return true;
  }

  // For readers that recognise a run of objects by its exact bytes instead of reading them one
  // by one. The width of references in bytes:
  unsigned ref_size() const { return ref_size_; }
  // The body, the end of its object area (where the offset table starts), the width of the
  // table's entries and the number of objects: enough for a recogniser to read the table
  // itself with its width fixed in advance.
  const std::uint8_t* data() const { return data_; }
  std::uint64_t area_end() const { return table_; }
  unsigned offset_size() const { return offset_size_; }
  std::uint64_t object_count() const { return num_objects_; }
  // The offset of object ref from the offset table; false when there is no such object.
  bool OffsetOf(std::uint64_t ref, std::uint64_t& out) const {
    if (ref >= num_objects_) return false;
    out = BigEndian(data_ + table_ + ref * offset_size_, offset_size_);
    return true;
  }
  // The n bytes at offset when they lie inside the object area, else null.
  const std::uint8_t* Bytes(std::uint64_t offset, std::uint64_t n) const {
    return offset >= kHeaderSize && Need(offset, n) ? data_ + offset : nullptr;
  }
  // Spends from the output budget what reading the recognised objects one by one would have
  // (values counted by Get, string bytes by AsBytes and AsAscii); false when it runs out.
  bool Spend(std::uint64_t values, std::uint64_t string_bytes) {
    if (values > values_left_ || string_bytes > string_bytes_left_) return false;
    values_left_ -= values;
    string_bytes_left_ -= string_bytes;
    return true;
  }

  // Reference i of an array, or of a dictionary (keys 0..n-1, then values n..2n-1).
  std::uint64_t Member(const Object& container, std::uint64_t i) const {
    return BigEndian(container.bytes + i * ref_size_, ref_size_);
  }

  // An integer object as the tree reader reads it; false for 16-byte values it would refuse.
  static bool AsInteger(const Object& o, Integer& out) {
    const std::size_t n = std::size_t{1} << o.low;
    if (n <= 8) {
      out = Integer{static_cast<std::int64_t>(BigEndian(o.bytes, n)), false};
      return true;
    }
    const std::uint64_t high = BigEndian(o.bytes, 8);
    const std::uint64_t low_word = BigEndian(o.bytes + 8, 8);
    if (high == 0) {
      out = Integer{static_cast<std::int64_t>(low_word), (low_word >> 63) != 0};
    } else if (high == ~std::uint64_t{0} && (low_word >> 63) != 0) {
      out = Integer{static_cast<std::int64_t>(low_word), false};
    } else {
      return false;
    }
    return true;
  }

  // A string object (type 5) as its raw bytes, spending them from the budget; for a caller that
  // only compares it with ASCII names, which no other bytes can equal.
  bool AsBytes(const Object& o, std::string_view& out) {
    if (o.count > string_bytes_left_) return false;
    string_bytes_left_ -= o.count;
    out = std::string_view(reinterpret_cast<const char*>(o.bytes), o.count);
    return true;
  }

  // An ASCII string object (type 5), spending its bytes from the budget.
  bool AsAscii(const Object& o, std::string_view& out) {
    if (o.count > string_bytes_left_) return false;
    string_bytes_left_ -= o.count;
    std::uint8_t high = 0;
    for (std::uint64_t i = 0; i < o.count; ++i) high |= o.bytes[i];
    if (high & 0x80) return false;
    out = std::string_view(reinterpret_cast<const char*>(o.bytes), o.count);
    return true;
  }

 private:
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kTrailerSize = 32;

  static std::uint64_t BigEndian(const std::uint8_t* p, std::size_t n) {
    // Offsets and references of a message are one or two bytes wide.
    if (n == 1) return p[0];
    if (n == 2) return std::uint64_t{p[0]} << 8 | p[1];
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  bool Need(std::uint64_t pos, std::uint64_t n) const { return pos <= table_ && n <= table_ - pos; }

  bool Count(std::uint8_t low, std::uint64_t& pos, std::uint64_t& count) const {
    if (low != 0xF) {
      count = low;
      return true;
    }
    if (!Need(pos, 1)) return false;
    const std::uint8_t marker = data_[pos];
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return false;
    const std::size_t n = std::size_t{1} << (marker & 0xF);
    if (!Need(pos + 1, n)) return false;
    count = BigEndian(data_ + pos + 1, n);
    pos += 1 + n;
    return true;
  }

  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t table_ = 0;  // offset of the offset table: the end of the object area
  std::uint64_t num_objects_ = 0;
  std::uint64_t top_ = 0;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t values_left_ = 0;
  std::uint64_t string_bytes_left_ = 0;
};

}  // namespace vexlo::plist
