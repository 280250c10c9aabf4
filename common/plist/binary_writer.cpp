// Writer of binary ("bplist00") property lists.
//
// Two passes over the same walk: the first counts the objects and their bytes, which fixes the
// reference and offset sizes and so the whole encoding's size; the output is reserved once and
// the second pass appends every object in order, filling in its container's reference to it,
// each data payload copied once. Small objects are gathered in a stage and appended together.
#include "common/plist/binary_writer.h"

#include <cassert>

#include "common/plist/internal.h"
#include "common/plist/plist.h"

namespace vexlo::plist {
namespace {

constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
using binary_detail::kTrailerSize;

// Announces v and everything below it, dictionary keys before values.
template <typename Sink>
void Walk(const Value& v, Sink& sink) {
  switch (v.type()) {
    case Value::Type::kNull: return sink.Null();
    case Value::Type::kBool: return sink.Bool(*v.get_if<bool>());
    case Value::Type::kInteger: return sink.Int(*v.get_if<Integer>());
    case Value::Type::kReal: return sink.Real(*v.get_if<double>());
    case Value::Type::kDate: return sink.Date(v.get_if<plist::Date>()->seconds_since_2001);
    case Value::Type::kData: return sink.Data(v.get_if<plist::Data>()->bytes());
    case Value::Type::kString: return sink.String(*v.get_if<std::string>());
    case Value::Type::kUid: return sink.Uid(v.get_if<plist::Uid>()->value);
    case Value::Type::kArray: {
      const auto& items = *v.get_if<plist::Array>();
      sink.Array(items.size());
      for (const Value& item : items) Walk(item, sink);
      return;
    }
    case Value::Type::kSet: {
      const auto& items = v.get_if<plist::Set>()->members;
      sink.Set(items.size());
      for (const Value& item : items) Walk(item, sink);
      return;
    }
    case Value::Type::kDict: {
      const auto& entries = *v.get_if<plist::Dict>();
      sink.Dict(entries.size());
      for (const auto& entry : entries) sink.String(entry.first);
      for (const auto& entry : entries) Walk(entry.second, sink);
      return;
    }
  }
}

}  // namespace

std::uint64_t binary_detail::Utf16Units(std::string_view s) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < s.size();) units += internal::NextCodePoint(s, i) > 0xFFFF ? 2 : 1;
  return units;
}

BinaryEmitter::BinaryEmitter(const BinarySizer& sizer, std::vector<std::uint8_t>& out) : out_(out) {
  using binary_detail::ByteWidth;
  objects_ = sizer.objects_;
  ref_size_ = ByteWidth(objects_);
  table_ = sizeof kMagic + sizer.bytes_ + sizer.refs_ * ref_size_;
  offset_size_ = ByteWidth(table_);
  base_ = out_.size();
  out_.reserve(base_ + table_ + objects_ * offset_size_ + kTrailerSize);
  out_.insert(out_.end(), std::begin(kMagic), std::end(kMagic));
  if (objects_ > kInlineOffsets) more_offsets_.reserve(objects_ - kInlineOffsets);
}

void BinaryEmitter::Utf16String(std::string_view s) {
  Begin();
  const std::uint64_t units = binary_detail::Utf16Units(s);
  PutHeader(Reserve(binary_detail::HeaderSize(units)), 0x6, units);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = internal::NextCodePoint(s, i);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      std::uint8_t* p = Reserve(4);
      p = PutBigEndian(p, 0xD800 + (cp >> 10), 2);
      PutBigEndian(p, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      PutBigEndian(Reserve(2), cp, 2);
    }
  }
}

void BinaryEmitter::Finish() {
  Flush();
  assert(next_id_ == objects_ && out_.size() - base_ == table_);
  for (std::uint64_t id = 0; id < objects_; ++id) {
    const std::uint64_t offset = id < kInlineOffsets ? offsets_[id] : more_offsets_[id - kInlineOffsets];
    PutBigEndian(Reserve(offset_size_), offset, offset_size_);
  }
  binary_detail::PutTrailer(Reserve(kTrailerSize), offset_size_, ref_size_, objects_, table_);
  Flush();
}

void EncodeBinary(const Value& root, std::vector<std::uint8_t>& out) {
  EncodeBinaryWalk([&root](auto& sink) { Walk(root, sink); }, out);
}

}  // namespace vexlo::plist
