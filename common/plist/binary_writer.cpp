// Writer of binary ("bplist00") property lists.
//
// Two passes: the first numbers the objects depth first (a container before its members,
// dictionary keys before values) and records every container's member numbers; the second
// knows the reference size and so every object's size, reserves the whole encoding once and
// writes it, each data payload copied once straight into the output.
#include <cstring>

#include "common/plist/internal.h"
#include "common/plist/plist.h"

namespace vexlo::plist {
namespace {

constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// Bytes needed to hold v: 1, 2, 4 or 8.
unsigned ByteWidth(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 8)) return 1;
  if (v < (std::uint64_t{1} << 16)) return 2;
  if (v < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

// Size of the marker plus, for counts of 15 and more, the integer object that holds the count.
std::uint64_t HeaderSize(std::uint64_t count) { return count < 15 ? 1 : 2 + ByteWidth(count); }

bool IsAscii(std::string_view s) {
  unsigned char high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0;
}

std::uint64_t Utf16Units(std::string_view s) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < s.size();) units += internal::NextCodePoint(s, &i) > 0xFFFF ? 2 : 1;
  return units;
}

// One object of the output: a value, or a dictionary key (which is no Value of its own).
struct Object {
  const Value* value = nullptr;
  const std::string* key = nullptr;
  std::uint64_t first_ref = 0;  // index into refs of a container's members
  std::uint64_t units = 0;      // strings: UTF-16 units, or bytes when ascii
  bool ascii = true;
};

class BinaryWriter {
 public:
  explicit BinaryWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void Write(const Value& root) {
    // Enough for a tunnel message without regrowing.
    objects_.reserve(64);
    refs_.reserve(64);
    Flatten(root);
    const std::uint64_t count = objects_.size();
    ref_size_ = ByteWidth(count);
    offsets_.resize(count);
    std::uint64_t offset = sizeof kMagic;
    for (std::uint64_t i = 0; i < count; ++i) {
      offsets_[i] = offset;
      offset += SizeOf(objects_[i]);
    }
    const std::uint64_t table = offset;
    offset_size_ = ByteWidth(table);
    out_.reserve(out_.size() + table + count * offset_size_ + 32);

    out_.insert(out_.end(), std::begin(kMagic), std::end(kMagic));
    for (const Object& object : objects_) Emit(object);
    for (std::uint64_t o : offsets_) PutBigEndian(o, offset_size_);
    const std::uint8_t trailer_head[8] = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(offset_size_),
                                          static_cast<std::uint8_t>(ref_size_)};
    out_.insert(out_.end(), std::begin(trailer_head), std::end(trailer_head));
    PutBigEndian(count, 8);
    PutBigEndian(0, 8);  // the root is object 0
    PutBigEndian(table, 8);
  }

 private:
  std::uint64_t AddString(const std::string& s, const Value* value, const std::string* key) {
    Object object{value, key};
    object.ascii = IsAscii(s);
    object.units = object.ascii ? s.size() : Utf16Units(s);
    objects_.push_back(object);
    return objects_.size() - 1;
  }

  // Numbers v and everything below it; returns v's number.
  std::uint64_t Flatten(const Value& v) {
    if (const auto* s = v.get_if<std::string>()) return AddString(*s, &v, nullptr);
    const std::uint64_t id = objects_.size();
    objects_.push_back(Object{&v});
    const Array* members = v.get_if<Array>();
    if (const auto* set = v.get_if<Set>()) members = &set->members;
    if (members) {
      const std::uint64_t first = refs_.size();
      objects_[id].first_ref = first;
      refs_.resize(first + members->size());
      for (std::size_t i = 0; i < members->size(); ++i) refs_[first + i] = Flatten((*members)[i]);
    } else if (const auto* dict = v.get_if<Dict>()) {
      const std::uint64_t first = refs_.size();
      const std::size_t n = dict->size();
      objects_[id].first_ref = first;
      refs_.resize(first + 2 * n);
      for (std::size_t i = 0; i < n; ++i) refs_[first + i] = AddString((*dict)[i].first, nullptr, &(*dict)[i].first);
      for (std::size_t i = 0; i < n; ++i) refs_[first + n + i] = Flatten((*dict)[i].second);
    }
    return id;
  }

  std::uint64_t SizeOf(const Object& object) const {
    if (object.key) return HeaderSize(object.units) + (object.ascii ? object.units : 2 * object.units);
    const Value& v = *object.value;
    switch (v.type()) {
      case Value::Type::kNull:
      case Value::Type::kBool:
        return 1;
      case Value::Type::kInteger:
        return 1 + IntegerWidth(*v.get_if<Integer>());
      case Value::Type::kReal:
      case Value::Type::kDate:
        return 9;
      case Value::Type::kData: {
        const std::uint64_t n = v.get_if<Data>()->size();
        return HeaderSize(n) + n;
      }
      case Value::Type::kString:
        return HeaderSize(object.units) + (object.ascii ? object.units : 2 * object.units);
      case Value::Type::kArray: {
        const std::uint64_t n = v.get_if<Array>()->size();
        return HeaderSize(n) + n * ref_size_;
      }
      case Value::Type::kSet: {
        const std::uint64_t n = v.get_if<Set>()->members.size();
        return HeaderSize(n) + n * ref_size_;
      }
      case Value::Type::kDict: {
        const std::uint64_t n = v.get_if<Dict>()->size();
        return HeaderSize(n) + 2 * n * ref_size_;
      }
      case Value::Type::kUid:
        return 1 + ByteWidth(v.get_if<Uid>()->value);
    }
    return 0;
  }

  // 1, 2 or 4 bytes hold non-negative values (read back as unsigned), 8 bytes any signed
  // value, 16 bytes the values from 2^63 up.
  static unsigned IntegerWidth(const Integer& i) {
    if (i.value < 0) return i.is_unsigned ? 16 : 8;
    return ByteWidth(static_cast<std::uint64_t>(i.value));
  }

  void PutBigEndian(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void PutHeader(std::uint8_t type, std::uint64_t count) {
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(type << 4 | count));
      return;
    }
    const unsigned width = ByteWidth(count);
    out_.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
    out_.push_back(static_cast<std::uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    PutBigEndian(count, width);
  }

  void PutDouble(std::uint8_t marker, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out_.push_back(marker);
    PutBigEndian(bits, 8);
  }

  void PutString(const std::string& s, const Object& object) {
    if (object.ascii) {
      PutHeader(0x5, s.size());
      out_.insert(out_.end(), s.begin(), s.end());
      return;
    }
    PutHeader(0x6, object.units);
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = internal::NextCodePoint(s, &i);
      if (cp > 0xFFFF) {
        cp -= 0x10000;
        PutBigEndian(0xD800 + (cp >> 10), 2);
        PutBigEndian(0xDC00 + (cp & 0x3FF), 2);
      } else {
        PutBigEndian(cp, 2);
      }
    }
  }

  void PutRefs(std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) PutBigEndian(refs_[first + i], ref_size_);
  }

  void Emit(const Object& object) {
    if (object.key) return PutString(*object.key, object);
    const Value& v = *object.value;
    switch (v.type()) {
      case Value::Type::kNull:
        out_.push_back(0x00);
        break;
      case Value::Type::kBool:
        out_.push_back(*v.get_if<bool>() ? 0x09 : 0x08);
        break;
      case Value::Type::kInteger: {
        const Integer& i = *v.get_if<Integer>();
        const unsigned width = IntegerWidth(i);
        out_.push_back(static_cast<std::uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : width == 8 ? 3 : 4)));
        if (width == 16) PutBigEndian(0, 8);
        PutBigEndian(static_cast<std::uint64_t>(i.value), width == 16 ? 8 : width);
        break;
      }
      case Value::Type::kReal:
        PutDouble(0x23, *v.get_if<double>());
        break;
      case Value::Type::kDate:
        PutDouble(0x33, v.get_if<Date>()->seconds_since_2001);
        break;
      case Value::Type::kData: {
        auto bytes = v.get_if<Data>()->bytes();
        PutHeader(0x4, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        break;
      }
      case Value::Type::kString:
        PutString(*v.get_if<std::string>(), object);
        break;
      case Value::Type::kArray:
        PutHeader(0xA, v.get_if<Array>()->size());
        PutRefs(object.first_ref, v.get_if<Array>()->size());
        break;
      case Value::Type::kSet:
        PutHeader(0xC, v.get_if<Set>()->members.size());
        PutRefs(object.first_ref, v.get_if<Set>()->members.size());
        break;
      case Value::Type::kDict:
        PutHeader(0xD, v.get_if<Dict>()->size());
        PutRefs(object.first_ref, 2 * v.get_if<Dict>()->size());
        break;
      case Value::Type::kUid: {
        const std::uint64_t uid = v.get_if<Uid>()->value;
        const unsigned width = ByteWidth(uid);
        out_.push_back(static_cast<std::uint8_t>(0x80 | (width - 1)));
        PutBigEndian(uid, width);
        break;
      }
    }
  }

  std::vector<std::uint8_t>& out_;  // not owned; outlives the writer
  std::vector<Object> objects_;
  std::vector<std::uint64_t> refs_;
  std::vector<std::uint64_t> offsets_;
  unsigned ref_size_ = 1;
  unsigned offset_size_ = 1;
};

}  // namespace

void EncodeBinary(const Value& root, std::vector<std::uint8_t>& out) { BinaryWriter(out).Write(root); }

}  // namespace vexlo::plist
