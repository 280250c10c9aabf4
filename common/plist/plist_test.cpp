// Round trips through the binary writer and reader, the writer's choices, and format detection.
#include "common/plist/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/plist/plist_dump.h"
#include "common/plist/plist_test_support.h"

namespace vexlo::plist {
namespace {

using testing::Bytes;
using testing::DataOf;
using testing::DictOf;

// Checks the binary property list writer and the decoder against each other and against fixed byte
// sequences. Encode writes a value into a fresh body, and the tests either decode that body again
// or compare its bytes with expected ones. Further tests cover appending to a filled buffer, data
// that point into the decoded body, value equality and the detection of a document's format. A
// body has to stay alive while its decoded value is in use, because decoded data refer to its
// bytes.
std::vector<std::uint8_t> Encode(const Value& v) {
  std::vector<std::uint8_t> out;
  EncodeBinary(v, out);
  return out;
}

struct RoundTripCase {
  const char* name;
  Value value;
};

// Integers are picked around width changes, such as 255 and 256, or 2^32-1 and 2^32. Integer{min,
// true} carries the bits of the smallest signed value but reads them as unsigned, which gives
// 2^63.
std::vector<RoundTripCase> RoundTripCases() {
  // 70000 is above 65535, so the byte count does not fit two bytes and must follow the marker as a
  // four-byte integer.
  std::vector<std::uint8_t> big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Array many;
  // The array and its 300 distinct integers are 301 objects, numbered 0 to 300. Numbers above 255
  // do not fit one byte, so the references need two.
  for (int i = 0; i < 300; ++i) many.push_back(Value::Int(i));
  // Deeper than the writer keeps open containers inline, with siblings after each inner one.
  Value deep = Value::Int(0);
  // Each of the 39 rounds puts the previous value first and its own number after it: [0,1], then
  // [[0,1],2], and so on. The reader must return to the outer array after each inner one to pick
  // up that number.
  for (int i = 1; i < 40; ++i) deep = Array{std::move(deep), Value::Int(i)};
  return {
      {"null", Null{}},
      {"true", true},
      {"false", false},
      {"zero", Value::Int(0)},
      {"one byte", Value::Int(255)},
      {"two bytes", Value::Int(256)},
      {"four bytes", Value::Int(0xFFFFFFFF)},
      {"eight bytes", Value::Int(0x100000000)},
      {"int64 max", Value::Int(std::numeric_limits<std::int64_t>::max())},
      {"minus one", Value::Int(-1)},
      {"int64 min", Value::Int(std::numeric_limits<std::int64_t>::min())},
      {"2^63", Integer{std::numeric_limits<std::int64_t>::min(), true}},
      {"2^64-1", Integer{-1, true}},
      {"real", 1.5},
      {"negative zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"date", Date{-86400.5}},
      {"empty data", DataOf({})},
      {"data with extended count", DataOf(big)},
      {"empty string", std::string()},
      {"ascii string", std::string("hello")},
      {"fifteen characters", std::string("abcdefghijklmno")},
      {"non-ascii string", std::string("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC")},
      {"astral plane", std::string("a\xF0\x9F\x98\x80z")},
      {"uid", Uid{0x1234567890}},
      {"empty array", Array{}},
      {"empty dict", Dict{}},
      {"set", Set{{Value::Int(1), std::string("x")}}},
      {"two-byte references", Array(many)},
      {"deeply nested", deep},
      {"nested", DictOf({{"packets", Array{DataOf({1, 2, 3}), DataOf({4})}},
                         {"configuration", DictOf({{"IPv4", DictOf({{"Routes", Array{}}})}, {"MTU", Value::Int(1400)}})},
                         {"k\xC3\xA9y", Array{Array{Array{}}}},
                         {"dup", std::string("v")},
                         {"dup2", std::string("v")}})},
  };
}

TEST(PlistBinary, RoundTripsEveryType) {
  for (const auto& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    // The body is kept in a local declared before the decoded value, so it outlives the views that
    // the value holds.
    auto body = Encode(c.value);
    auto decoded = Decode(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(decoded->format, Format::kBinary);
    // For the nan case this needs an equality that finds a NaN equal to itself, which == on
    // doubles does not.
    EXPECT_EQ(decoded->root, c.value);
    // Writing is deterministic: the decoded tree encodes to the same bytes.
    EXPECT_EQ(Encode(decoded->root), body);
  }
}

// None of these values is a container, so each body has a single object whose bytes can be cut out
// and compared with the table.
TEST(PlistBinary, WritesSmallestEncodings) {
  struct Case {
    const char* name;
    Value value;
    std::vector<std::uint8_t> object;  // the single object's bytes after the header
  };
  // The high half of the first byte gives the kind and the low half a size. For integers that is a
  // power of two: 0x11 means 2^1 = 2 bytes and 0x14 means 16. For UTF-16 strings it counts code
  // units, so one astral character is 0x62. For a UID it is the byte count less one.
  const Case cases[] = {
      {"int 1 byte", Value::Int(7), {0x10, 0x07}},
      {"int 2 bytes", Value::Int(0x1234), {0x11, 0x12, 0x34}},
      {"int 4 bytes", Value::Int(0x12345678), {0x12, 0x12, 0x34, 0x56, 0x78}},
      {"negative int is 8 bytes", Value::Int(-2), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"2^63 is 16 bytes",
       Integer{std::numeric_limits<std::int64_t>::min(), true},
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"unsigned flag on a small value", Integer{5, true}, {0x10, 0x05}},
      {"ascii string", std::string("ab"), {0x52, 'a', 'b'}},
      {"utf-16 string", std::string("\xC3\xA9"), {0x61, 0x00, 0xE9}},
      {"surrogate pair", std::string("\xF0\x9F\x98\x80"), {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
      {"invalid utf-8 becomes U+FFFD", std::string("\xFF"), {0x61, 0xFF, 0xFD}},
      {"uid", Uid{0x1234}, {0x81, 0x12, 0x34}},
      {"real", 1.0, {0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"date", Date{0}, {0x33, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data count 15 is extended", DataOf(std::vector<std::uint8_t>(15, 0xAA)), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Encode(c.value);
    // 8 bytes of header and 32 of trailer surround the objects. Without this check the iterators
    // below could cross on a short body.
    ASSERT_GT(body.size(), 8u + 32u);
    std::vector<std::uint8_t> object(body.begin() + 8, body.end() - 32 - 1);  // one-byte offset table
    // An empty expectation marks the data case, where only the prefix is checked: a low half of F
    // says that an integer with the real count follows, here 0x10 0x0F. 14 is the largest count
    // that fits in the marker itself.
    if (c.object.empty()) {
      EXPECT_EQ(object[0], 0x4F);
      EXPECT_EQ(object[1], 0x10);
      EXPECT_EQ(object[2], 15);
    } else {
      EXPECT_EQ(object, c.object);
    }
  }
}

// The offsets follow from the sizes: the header ends at 8, the dictionary takes 3 bytes, and the
// other objects 2 each, giving 8, 11, 13 and 15. The table therefore starts at 17, which is the
// last trailer field.
TEST(PlistBinary, WritesExactLayout) {
  // {"a": [1]}: objects dict, key, array, integer, numbered depth first, keys before values.
  const std::vector<std::uint8_t> expected = {
      'b', 'p', 'l', 'i', 's', 't', '0', '0',
      0xD1, 0x01, 0x02,  // dict: key object 1, value object 2
      0x51, 'a',         // key
      0xA1, 0x03,        // array of object 3
      0x10, 0x01,        // 1
      0x08, 0x0B, 0x0D, 0x0F,  // offset table
      0, 0, 0, 0, 0, 0, 1, 1,
      0, 0, 0, 0, 0, 0, 0, 4,
      0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 17,
  };
  EXPECT_EQ(Encode(DictOf({{"a", Array{Value::Int(1)}}})), expected);
}

TEST(PlistBinary, AppendsAfterExistingBytes) {
  std::vector<std::uint8_t> out = {0xAB, 0xCD, 0xEF, 0x01};
  EncodeBinary(DictOf({{"x", Value::Int(1)}}), out);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF, 0x01}));
  // Decoding from the fifth byte works only if the writer counts offsets from the start of its own
  // body. Counted from the start of the vector, they would all be 4 too high.
  auto decoded = Decode(std::span(out).subspan(4));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->root, DictOf({{"x", Value::Int(1)}}));
}

TEST(PlistBinary, DataAreViewsIntoTheBody) {
  Array packets;
  for (int i = 0; i < 32; ++i) packets.push_back(DataOf(std::vector<std::uint8_t>(1400, static_cast<std::uint8_t>(i))));
  auto body = Encode(DictOf({{"packets", packets}}));
  auto decoded = Decode(body);
  ASSERT_TRUE(decoded.ok());
  const Array* got = decoded->root.Find("packets")->get_if<Array>();
  ASSERT_EQ(got->size(), 32u);
  for (const Value& p : *got) {
    auto bytes = p.get_if<Data>()->bytes();
    // A copy of the packet would lie outside the body's buffer, so these two bounds fail if
    // decoding starts to copy data.
    EXPECT_GE(bytes.data(), body.data());
    EXPECT_LE(bytes.data() + bytes.size(), body.data() + body.size());
  }
}

TEST(PlistValue, EqualityCoversEveryDifference) {
  // Several pairs look alike in one respect: 1 and 1.0 have the same number, Integer{-1, true} and
  // -1 the same 64 bits, and the two zeros compare equal as doubles.
  const std::pair<Value, Value> different[] = {
      {Value::Int(1), 1.0},
      {Value::Int(1), Value::Int(2)},
      {Integer{-1, true}, Value::Int(-1)},
      {DataOf({1}), DataOf({2})},
      {DictOf({{"a", true}}), DictOf({{"b", true}})},
      {Array{true}, Set{{true}}},
      {0.0, -0.0},
      {Uid{1}, Value::Int(1)},
  };
  for (const auto& [a, b] : different) {
    SCOPED_TRACE(Dump(a) + " vs " + Dump(b));
    EXPECT_FALSE(a == b);
  }
  // The unsigned flag matters only when the top bit is set; 5 is the same number either way.
  EXPECT_EQ(Value(Integer{5, true}), Value::Int(5));
}

struct DetectCase {
  const char* name;
  std::string body;
  Format format;  // kInvalid: an error is expected
};

TEST(PlistDecode, DetectsTheFormat) {
  // Text data and XML both begin with '<', so that character alone cannot decide the format. One
  // typed value inside a dictionary is enough to make the whole document GNUstep.
  const DetectCase cases[] = {
      {"xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><true/></plist>", Format::kXml},
      {"xml without declaration", "<plist><integer>1</integer></plist>", Format::kXml},
      {"xml after bom and space", "\xEF\xBB\xBF \n<plist><string>x</string></plist>", Format::kXml},
      {"openstep", "{ a = b; }", Format::kOpenStep},
      {"openstep data", "<0aff>", Format::kOpenStep},
      {"gnustep integer", "{ a = <*I5>; }", Format::kGNUstep},
      {"gnustep base64", "<[AQI=]>", Format::kGNUstep},
      {"empty body", "", Format::kInvalid},
      {"white space only", " \n\t", Format::kInvalid},
      {"binary magic but truncated", "bplist00", Format::kInvalid},
      {"broken xml is not retried as text", "<plist><true></plist>", Format::kInvalid},
      {"binary garbage", std::string("\x45\x00\x00\x54\xff\xfe", 6), Format::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(Bytes(c.body));
    if (c.format == Format::kInvalid) {
      EXPECT_FALSE(decoded.ok());
    } else {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
      EXPECT_EQ(decoded->format, c.format);
    }
  }
  // The binary case is separate because its body comes from the writer and not from a literal.
  auto binary = Encode(Value::Int(3));
  auto decoded = Decode(binary);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->format, Format::kBinary);
}

}  // namespace
}  // namespace vexlo::plist
