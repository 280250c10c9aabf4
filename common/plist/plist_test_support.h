// Builders shared by the property-list tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/plist/plist.h"

namespace vexlo::plist::testing {

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Value DataOf(std::vector<std::uint8_t> bytes) { return Data(std::move(bytes)); }

inline Value DictOf(std::initializer_list<std::pair<std::string, Value>> entries) { return Dict(entries); }

// Assembles a binary body from raw objects: header, the objects in order, the offset table and
// a trailer whose fields can be overridden to make malformed bodies.
struct BodyBuilder {
  std::vector<std::vector<std::uint8_t>> objects;
  unsigned ref_size = 1;
  unsigned offset_size = 1;
  std::uint64_t top = 0;
  // When set, replace the computed value in the trailer.
  std::int64_t num_objects_override = -1;
  std::int64_t table_override = -1;

  std::vector<std::uint8_t> Build() const {
    std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) Put(out, off, offset_size);
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(offset_size),
                           static_cast<std::uint8_t>(ref_size)});
    Put(out, num_objects_override >= 0 ? static_cast<std::uint64_t>(num_objects_override) : objects.size(), 8);
    Put(out, top, 8);
    Put(out, table_override >= 0 ? static_cast<std::uint64_t>(table_override) : table, 8);
    return out;
  }

  static void Put(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
  }
};

}  // namespace vexlo::plist::testing
