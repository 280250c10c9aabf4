// The shared test value of the interoperability checks.
#include "common/plist/interop_value.h"

#include <limits>

namespace vexlo::plist {

// Builds one fixed tree whose leaves sit at the edges of the binary encoding: integer width steps,
// counts too large for a marker, ASCII beside UTF-16 text, and empty containers and payloads. The
// packet, integer and route parts are made first, then placed in the root dictionary. No input or
// outside state is used, so repeated calls give equal trees.
Value InteropValue() {
  std::vector<std::uint8_t> packet(1400);
  // 31 is odd, so the low byte takes all 256 values before repeating; it reaches 255 at i = 8 and
  // wraps to 30 at i = 9.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Array integers;
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65535},
                         std::int64_t{65536}, std::int64_t{0xFFFFFFFF}, std::int64_t{0x100000000}, std::int64_t{-1},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    integers.push_back(Value::Int(i));
  }
  integers.push_back(Integer{std::numeric_limits<std::int64_t>::min(), true});  // 2^63
  integers.push_back(Integer{-1, true});                                         // 2^64-1
  Array routes;
  // Twenty members exceed the 14 a marker can count, so this array's count needs an integer object
  // of its own.
  for (int i = 0; i < 20; ++i) {
    routes.push_back(Dict{{"Address", std::string("198.18.") + std::to_string(i) + ".0"},
                          {"Netmask", std::string("255.255.255.0")}});
  }
  return Dict{
      {"identifier", Value::Int(0)},
      {"command", Value::Int(8)},
      {"integers", integers},
      {"reals", Array{1.5, -0.25, 0.1, 1e300, 0.0}},
      {"dates", Array{Date{0}, Date{600000000}, Date{-31536000}}},
      {"strings", Array{std::string(), std::string("os=windows"), std::string("a string of more than fifteen bytes"),
                        std::string("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"), std::string("smile \xF0\x9F\x98\x80"),
                        std::string("<&>\"'")}},
      {"cl\xC3\xA9", std::string("utf-16 key")},
      {"uids", Array{Uid{7}, Uid{300}}},
      {"flags", Array{true, false}},
      {"packets", Array{Data(packet), Data(std::vector<std::uint8_t>{0x45, 0x00}), Data(std::vector<std::uint8_t>{})}},
      {"configuration",
       Dict{{"IPv4", Dict{{"Address", std::string("198.18.0.2")},
                          {"Routes", routes},
                          {"ExcludedRoutes", Array{}}}},
            {"DNS", Dict{}},
            {"MTU", Value::Int(1400)}}},
  };
}

}  // namespace vexlo::plist
