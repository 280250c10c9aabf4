// Reader of binary ("bplist00") property lists.
//
// Layout: "bplist00", the objects, an offset table with the start of every object, and a
// 32-byte trailer (offset size, reference size, object count, top object, table offset).
// Every offset, reference and count is checked against the body before it is used, and the
// output is bounded by a budget proportional to the body, so shared objects cannot make a
// small body expand into a huge tree.
#include <cstring>

#include "common/plist/internal.h"

namespace vexlo::plist::internal {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// Output allowed per body byte. A document that shares nothing produces at most one value per
// body byte and no more string bytes than it holds; sharing (uniqued keys, repeated containers)
// is allowed up to these factors.
constexpr std::uint64_t kValuesPerByte = 4;
constexpr std::uint64_t kValuesExtra = 256;
constexpr std::uint64_t kStringBytesPerByte = 32;
constexpr std::uint64_t kStringBytesExtra = 64 * 1024;

std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> body) : data_(body.data()), size_(body.size()) {}

  Result<Value> Read() {
    if (size_ < kHeaderSize + 1 + kTrailerSize) return Fail("body too short");
    const std::uint8_t* trailer = data_ + size_ - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    num_objects_ = ReadBigEndian(trailer + 8, 8);
    std::uint64_t top = ReadBigEndian(trailer + 16, 8);
    table_ = ReadBigEndian(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return Fail("invalid offset or reference size in trailer");
    }
    if (num_objects_ == 0 || top >= num_objects_) return Fail("invalid object count in trailer");
    const std::uint64_t table_limit = size_ - kTrailerSize;
    if (table_ < kHeaderSize + 1 || table_ > table_limit ||
        num_objects_ > (table_limit - table_) / offset_size_) {
      return Fail("offset table out of range");
    }
    values_left_ = size_ * kValuesPerByte + kValuesExtra;
    string_bytes_left_ = size_ * kStringBytesPerByte + kStringBytesExtra;
    // One flag per object, justified by the offset table's size: set while a container is
    // being decoded, so that a container reached again through its own members is a cycle.
    open_.assign(num_objects_, 0);
    Value root;
    if (!ReadObject(top, 0, root)) return Fail(error_);
    return root;
  }

 private:
  static Error Fail(const char* what) { return Error::New(std::string("invalid binary plist: ") + what); }

  // Records the first error and unwinds.
  bool Stop(const char* what) {
    if (!error_) error_ = what;
    return false;
  }

  // True when n bytes are available at pos before the offset table.
  bool Need(std::uint64_t pos, std::uint64_t n) {
    if (pos > table_ || n > table_ - pos) return Stop("object extends past the object area");
    return true;
  }

  bool Offset(std::uint64_t ref, std::uint64_t& offset) {
    if (ref >= num_objects_) return Stop("object reference out of range");
    offset = ReadBigEndian(data_ + table_ + ref * offset_size_, offset_size_);
    if (offset < kHeaderSize || offset >= table_) return Stop("object offset out of range");
    return true;
  }

  // Reads the element count of the object whose marker's low nibble is low; pos is just after
  // the marker and is moved past an extended count.
  bool Count(std::uint8_t low, std::uint64_t& pos, std::uint64_t& count) {
    if (low != 0xF) {
      count = low;
      return true;
    }
    if (!Need(pos, 1)) return false;
    const std::uint8_t marker = data_[pos];
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return Stop("invalid extended count");
    const std::size_t n = std::size_t{1} << (marker & 0xF);
    if (!Need(pos + 1, n)) return false;
    count = ReadBigEndian(data_ + pos + 1, n);
    pos += 1 + n;
    return true;
  }

  bool Spend(std::uint64_t string_bytes) {
    if (string_bytes > string_bytes_left_) return Stop("expands beyond its size");
    string_bytes_left_ -= string_bytes;
    return true;
  }

  bool ReadString(std::uint8_t marker, std::uint64_t pos, std::string& out) {
    std::uint64_t count;
    if (!Count(marker & 0xF, pos, count)) return false;
    if ((marker >> 4) == 0x5) {
      if (!Need(pos, count) || !Spend(count)) return false;
      const std::uint8_t* p = data_ + pos;
      std::uint8_t high = 0;
      for (std::uint64_t i = 0; i < count; ++i) high |= p[i];
      if (high & 0x80) return Stop("ASCII string holds a non-ASCII byte");
      out.assign(reinterpret_cast<const char*>(p), count);
      return true;
    }
    if (count > (table_ - pos) / 2) return Stop("object extends past the object area");
    const std::uint8_t* p = data_ + pos;
    out.clear();
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      char32_t unit = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
        char32_t low = static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // A surrogate without its partner has no UTF-8 form.
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      AppendUtf8(out, unit);
    }
    return Spend(out.size());
  }

  bool ReadKey(std::uint64_t ref, std::string& out) {
    if (values_left_ == 0) return Stop("expands beyond its size");
    --values_left_;
    std::uint64_t offset;
    if (!Offset(ref, offset)) return false;
    const std::uint8_t marker = data_[offset];
    if ((marker >> 4) != 0x5 && (marker >> 4) != 0x6) return Stop("dictionary key is not a string");
    return ReadString(marker, offset + 1, out);
  }

  bool ReadInteger(std::uint8_t low, std::uint64_t pos, Value& out) {
    if (low > 4) return Stop("invalid integer size");
    const std::size_t n = std::size_t{1} << low;
    if (!Need(pos, n)) return false;
    const std::uint8_t* p = data_ + pos;
    if (n <= 8) {
      // 1, 2 and 4 bytes are unsigned, 8 bytes are two's complement.
      out = Integer{static_cast<std::int64_t>(ReadBigEndian(p, n)), false};
      return true;
    }
    const std::uint64_t high = ReadBigEndian(p, 8);
    const std::uint64_t low_word = ReadBigEndian(p + 8, 8);
    if (high == 0) {
      out = Integer{static_cast<std::int64_t>(low_word), (low_word >> 63) != 0};
    } else if (high == ~std::uint64_t{0} && (low_word >> 63) != 0) {
      out = Integer{static_cast<std::int64_t>(low_word), false};
    } else {
      return Stop("integer out of range");
    }
    return true;
  }

  bool ReadDouble(std::uint64_t pos, std::size_t n, double& out) {
    if (!Need(pos, n)) return false;
    if (n == 4) {
      const std::uint32_t bits = static_cast<std::uint32_t>(ReadBigEndian(data_ + pos, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      out = f;
    } else {
      const std::uint64_t bits = ReadBigEndian(data_ + pos, 8);
      std::memcpy(&out, &bits, 8);
    }
    return true;
  }

  bool ReadContainer(std::uint64_t ref, std::uint8_t marker, std::uint64_t pos, int depth, Value& out) {
    std::uint64_t count;
    if (!Count(marker & 0xF, pos, count)) return false;
    const bool is_dict = (marker >> 4) == 0xD;
    const std::uint64_t per_entry = is_dict ? 2 * ref_size_ : ref_size_;
    if (count > (table_ - pos) / per_entry) return Stop("count exceeds the body");
    if (open_[ref]) return Stop("object contains itself");
    open_[ref] = 1;
    const std::uint8_t* refs = data_ + pos;
    if (is_dict) {
      Dict dict;
      dict.reserve(count);
      const std::uint8_t* values = refs + count * ref_size_;
      for (std::uint64_t i = 0; i < count; ++i) {
        auto& entry = dict.emplace_back();
        if (!ReadKey(ReadBigEndian(refs + i * ref_size_, ref_size_), entry.first) ||
            !ReadObject(ReadBigEndian(values + i * ref_size_, ref_size_), depth + 1, entry.second)) {
          return false;
        }
      }
      out = std::move(dict);
    } else {
      Array items;
      items.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!ReadObject(ReadBigEndian(refs + i * ref_size_, ref_size_), depth + 1, items.emplace_back())) {
          return false;
        }
      }
      if ((marker >> 4) == 0xC) {
        out = Set{std::move(items)};
      } else {
        out = std::move(items);
      }
    }
    open_[ref] = 0;
    return true;
  }

  bool ReadObject(std::uint64_t ref, int depth, Value& out) {
    if (depth > kMaxDepth) return Stop("nesting too deep");
    if (values_left_ == 0) return Stop("expands beyond its size");
    --values_left_;
    std::uint64_t offset;
    if (!Offset(ref, offset)) return false;
    const std::uint8_t marker = data_[offset];
    const std::uint8_t low = marker & 0xF;
    std::uint64_t pos = offset + 1;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          out = marker == 0x09;
        } else if (marker == 0x00 || marker == 0x0F) {
          out = Null{};  // fill bytes carry no value
        } else {
          return Stop("unknown object type");
        }
        return true;
      case 0x1:
        return ReadInteger(low, pos, out);
      case 0x2: {
        if (low != 2 && low != 3) return Stop("invalid real size");
        double d;
        if (!ReadDouble(pos, std::size_t{1} << low, d)) return false;
        out = d;
        return true;
      }
      case 0x3: {
        if (marker != 0x33) return Stop("invalid date");
        Date date;
        if (!ReadDouble(pos, 8, date.seconds_since_2001)) return false;
        out = date;
        return true;
      }
      case 0x4: {
        std::uint64_t count;
        if (!Count(low, pos, count) || !Need(pos, count)) return false;
        out = Data::View({data_ + pos, static_cast<std::size_t>(count)});
        return true;
      }
      case 0x5:
      case 0x6: {
        std::string s;
        if (!ReadString(marker, pos, s)) return false;
        out = std::move(s);
        return true;
      }
      case 0x8: {
        const std::size_t n = std::size_t{low} + 1;
        if (!Need(pos, n)) return false;
        for (std::size_t i = 0; i + 8 < n; ++i) {
          if (data_[pos + i] != 0) return Stop("UID out of range");
        }
        const std::size_t skip = n > 8 ? n - 8 : 0;
        out = Uid{ReadBigEndian(data_ + pos + skip, n - skip)};
        return true;
      }
      case 0xA:
      case 0xC:
      case 0xD:
        return ReadContainer(ref, marker, pos, depth, out);
      default:
        return Stop("unknown object type");
    }
  }

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t table_ = 0;  // offset of the offset table: the end of the object area
  std::uint64_t num_objects_ = 0;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t values_left_ = 0;
  std::uint64_t string_bytes_left_ = 0;
  std::vector<std::uint8_t> open_;
  const char* error_ = nullptr;
};

}  // namespace

Result<Value> DecodeBinary(std::span<const std::uint8_t> body) { return BinaryReader(body).Read(); }

}  // namespace vexlo::plist::internal
