// Property-list values: the in-memory tree that every reader produces and the writer consumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexlo::plist {

class Value;
using Array = std::vector<Value>;
// Dictionary entries in document order (the writer keeps this order).
using Dict = std::vector<std::pair<std::string, Value>>;

struct Null {};  // the binary format's null object
struct Uid {
  std::uint64_t value = 0;
};
struct Date {
  double seconds_since_2001 = 0;  // seconds since 2001-01-01 00:00:00 UTC
};
// An integer. Values from 2^63 to 2^64-1 (16-byte integers in binary lists) set is_unsigned.
struct Integer {
  std::int64_t value = 0;
  bool is_unsigned = false;
};
// Bytes of a data object: either owned, or a view into a buffer that the caller keeps alive
// (readers hand out views into the body they decode, so large payloads are not copied).
class Data {
 public:
  Data() = default;
  explicit Data(std::vector<std::uint8_t> owned) : owned_(std::make_shared<std::vector<std::uint8_t>>(std::move(owned))) {
    view_ = *owned_;
  }
  static Data View(std::span<const std::uint8_t> bytes) {
    Data d;
    d.view_ = bytes;
    return d;
  }
  std::span<const std::uint8_t> bytes() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  std::span<const std::uint8_t> view_;
};
// A set (binary format only); kept as its members in document order.
struct Set {
  Array members;
};

class Value {
 public:
  using Variant = std::variant<Null, bool, Integer, double, Date, Data, std::string, Array, Dict, Set, Uid>;
  enum class Type { kNull, kBool, kInteger, kReal, kDate, kData, kString, kArray, kDict, kSet, kUid };

  Value() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Value(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  static Value Int(std::int64_t i) { return Value(Integer{i, false}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  // The value of a key of a dictionary, or null when this is no dictionary or has no such key.
  const Value* Find(std::string_view key) const;

 private:
  Variant v_;
};

inline const Value* Value::Find(std::string_view key) const {
  const Dict* d = get_if<Dict>();
  if (!d) return nullptr;
  for (const auto& [k, v] : *d) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace vexlo::plist
