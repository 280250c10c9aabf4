// Hand-made binary bodies: every encoding the reader accepts and every malformed kind it refuses.
#include <gtest/gtest.h>

#include "common/plist/plist.h"
#include "common/plist/plist_dump.h"
#include "common/plist/plist_test_support.h"

namespace vexlo::plist {
namespace {

using testing::BodyBuilder;
using Bytes = std::vector<std::uint8_t>;

// The position in the list is the number that references use: in {0xA2, 1, 1} both references name
// the second object. Widths, top object and table position keep the builder's defaults until a
// case changes them.
BodyBuilder Objects(std::vector<Bytes> objects) {
  BodyBuilder b;
  b.objects = std::move(objects);
  return b;
}

struct GoodCase {
  const char* name;
  BodyBuilder body;
  // Compared with the whole decoded tree, so a wrong type fails as well as a wrong number.
  Value expected;
};

TEST(PlistBinaryReader, DecodesEveryEncoding) {
  // Four-byte references: marker 0xA2 announces two elements, and each 0, 0, 0, 1 names object 1,
  // the integer 9.
  BodyBuilder wide_refs = Objects({{0xA2, 0, 0, 0, 1, 0, 0, 0, 1}, {0x10, 9}});
  wide_refs.ref_size = 4;
  // Eight is the widest offset the reader takes; nine is refused below.
  BodyBuilder wide_offsets = Objects({{0x09}});
  wide_offsets.offset_size = 8;
  // Three is no integer type's width, so this fails if the reader ever handles only powers of two.
  BodyBuilder three_byte = Objects({{0xA1, 0, 0, 1}, {0x08}});
  three_byte.ref_size = 3;
  three_byte.offset_size = 3;
  // Two results are easy to misread. The 16-byte integer with a zero high half and all ones below
  // is 2^64 - 1, kept as the bits of -1 with the flag set. The pair D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
  const GoodCase cases[] = {
      {"1-byte int is unsigned", Objects({{0x10, 0xFF}}), Value::Int(255)},
      {"2-byte int", Objects({{0x11, 0xFF, 0xFF}}), Value::Int(65535)},
      {"4-byte int is unsigned", Objects({{0x12, 0xFF, 0xFF, 0xFF, 0xFF}}), Value::Int(0xFFFFFFFF)},
      {"8-byte int is signed", Objects({{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), Value::Int(-1)},
      {"16-byte int above 2^63",
       Objects({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       Integer{-1, true}},
      {"16-byte negative int",
       Objects({{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}),
       Value::Int(-2)},
      {"4-byte real", Objects({{0x22, 0x3F, 0xC0, 0, 0}}), 1.5},
      {"8-byte real", Objects({{0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}), 1.5},
      {"date", Objects({{0x33, 0x41, 0xCD, 0xCD, 0x65, 0, 0, 0, 0}}), Date{1000000000}},
      {"null", Objects({{0x00}}), Null{}},
      {"fill", Objects({{0x0F}}), Null{}},
      {"false", Objects({{0x08}}), false},
      {"data", Objects({{0x42, 1, 2}}), testing::DataOf({1, 2})},
      {"extended count with 2-byte int", Objects({{0x4F, 0x11, 0x00, 0x02, 7, 8}}), testing::DataOf({7, 8})},
      {"ascii string", Objects({{0x53, 'a', 'b', 'c'}}), std::string("abc")},
      {"utf-16 string", Objects({{0x62, 0x00, 0xE9, 0x20, 0xAC}}), std::string("\xC3\xA9\xE2\x82\xAC")},
      {"surrogate pair", Objects({{0x62, 0xD8, 0x3D, 0xDE, 0x00}}), std::string("\xF0\x9F\x98\x80")},
      {"lone surrogate becomes U+FFFD", Objects({{0x61, 0xD8, 0x3D}}), std::string("\xEF\xBF\xBD")},
      {"1-byte uid", Objects({{0x80, 0x05}}), Uid{5}},
      {"16-byte uid with zero high bytes",
       Objects({{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}}),
       Uid{0x0102}},
      {"set", Objects({{0xC2, 1, 2}, {0x09}, {0x08}}), Set{{true, false}}},
      {"dict with utf-16 key", Objects({{0xD1, 1, 2}, {0x61, 0x00, 0xE9}, {0x09}}),
       testing::DictOf({{"\xC3\xA9", true}})},
      {"shared object", Objects({{0xA2, 1, 1}, {0x51, 'x'}}), Array{std::string("x"), std::string("x")}},
      {"4-byte references", wide_refs, Array{Value::Int(9), Value::Int(9)}},
      {"8-byte offsets", wide_offsets, true},
      {"3-byte references and offsets", three_byte, Array{false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable until the comparison is done, because the reader makes data objects with
    // Data::View over the body's own bytes.
    auto body = c.body.Build();
    auto decoded = Decode(body);
    // The lines below dereference the result, so a failure has to end the test here. The message
    // is evaluated only on failure, when there is an error to ask for.
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(decoded->format, Format::kBinary);
    EXPECT_EQ(decoded->root, c.expected);
  }
}

// Holds finished bytes, not a builder, because some cases patch the body after it is built.
struct BadCase {
  const char* name;
  Bytes body;
  // A part of the expected message; the common prefix is checked separately.
  const char* error;
};

std::vector<BadCase> BadCases() {
  // Takes the builder by value, so each case changes its own copy and the shared one stays valid
  // for the next.
  auto with = [](BodyBuilder b, auto change) {
    change(b);
    return b.Build();
  };
  // A valid body of 42 bytes: header 0 to 7, the object at 8, its one-byte table entry at 9, then
  // the trailer. Cases derived from it break one thing each.
  const BodyBuilder one = Objects({{0x09}});
  Bytes bad_offset = one.Build();
  // 0xF0 is 240, beyond the table's start at 9, where the objects end.
  bad_offset[9] = 0xF0;  // the offset table's only entry
  Bytes offset_into_header = one.Build();
  // An offset of 2 is inside the 8-byte header, where no object may start.
  offset_into_header[9] = 0x02;
  // A chain of arrays nested one level deeper than allowed.
  BodyBuilder deep;
  // 601 objects need references above 255, and their offsets pass 255 too.
  deep.ref_size = 2;
  deep.offset_size = 2;
  // Array i holds only object i + 1, high byte first: i = 299 writes 0x01, 0x2C. Nothing repeats,
  // so neither the cycle check nor the budget stops it first. The last object would be at depth
  // 600, so kMaxDepth must stay below that for this case to work.
  for (int i = 0; i < 600; ++i) deep.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  deep.objects.push_back({0x09});
  // Every level holds the next one twice: 2^40 values from a body of a few hundred bytes.
  BodyBuilder doubling;
  // Each array is closed before its second visit, so this is sharing and not a cycle. The body is
  // 8 + 121 + 41 + 32 = 202 bytes, which allows 202 * 4 + 256 = 1064 values.
  for (int i = 0; i < 40; ++i) doubling.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.objects.push_back({0x09});
  // One long string referenced many times.
  BodyBuilder long_string;
  Bytes refs = {0xAF, 0x11, 0x10, 0x00};  // an array of 4096 references to object 1
  // The fill value 1 is the reference itself, one byte wide.
  refs.resize(refs.size() + 4096, 1);
  Bytes text = {0x5F, 0x11, 0x10, 0x00};
  text.resize(text.size() + 4096, 'a');
  long_string.objects = {refs, text};
  // The string starts at 8 + 4100 = 4108, too far for a one-byte offset. The body of 8244 bytes
  // allows 8244 * 32 + 65536 = 329344 string bytes, so the 81st copy of 4096 is refused, long
  // before the value budget runs out.
  long_string.offset_size = 2;
  // A case must pass every check made before the one it names. In the overflow case the count is
  // 2^61, and times 8 it would wrap to 0; the reader divides the space left instead. The short
  // dictionary has three reference bytes where two entries need four, so counting keys alone would
  // let it through.
  return {
      {"too short", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x09}, "body too short"},
      {"reference size zero", with(one, [](BodyBuilder& b) { b.ref_size = 0; }), "invalid offset or reference size"},
      {"offset size nine", with(one, [](BodyBuilder& b) { b.offset_size = 9; }), "invalid offset or reference size"},
      {"no objects", with(one, [](BodyBuilder& b) { b.num_objects_override = 0; }), "invalid object count"},
      {"top object out of range", with(one, [](BodyBuilder& b) { b.top = 1; }), "invalid object count"},
      {"table inside the header", with(one, [](BodyBuilder& b) { b.table_override = 4; }), "offset table out of range"},
      {"table past the trailer", with(one, [](BodyBuilder& b) { b.table_override = 1 << 20; }), "offset table out of range"},
      {"huge object count", with(one, [](BodyBuilder& b) { b.num_objects_override = INT64_MAX; }), "offset table out of range"},
      {"offset past the objects", bad_offset, "object offset out of range"},
      {"offset into the header", offset_into_header, "object offset out of range"},
      {"reference out of range", Objects({{0xA1, 0x07}}).Build(), "object reference out of range"},
      {"array contains itself", Objects({{0xA1, 0x00}}).Build(), "object contains itself"},
      {"indirect cycle", Objects({{0xA1, 1}, {0xD1, 2, 0}, {0x51, 'k'}}).Build(), "object contains itself"},
      {"nesting too deep", deep.Build(), "nesting too deep"},
      {"exponential sharing", doubling.Build(), "expands beyond its size"},
      {"long string shared", long_string.Build(), "expands beyond its size"},
      {"truncated integer", Objects({{0x13, 1, 2}}).Build(), "object extends past the object area"},
      {"32-byte integer", Objects({{0x15, 0}}).Build(), "invalid integer size"},
      {"16-byte integer too large", Objects({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}).Build(),
       "integer out of range"},
      {"2-byte real", Objects({{0x21, 0, 0}}).Build(), "invalid real size"},
      {"date of 4 bytes", Objects({{0x32, 0, 0, 0, 0}}).Build(), "invalid date"},
      {"data longer than the body", Objects({{0x4F, 0x12, 0x7F, 0xFF, 0xFF, 0xFF}}).Build(),
       "object extends past the object area"},
      {"extended count not an integer", Objects({{0x4F, 0x51, 0x00}}).Build(), "invalid extended count"},
      {"extended count of 16 bytes", Objects({{0x4F, 0x14, 0x00}}).Build(), "invalid extended count"},
      {"utf-16 count past the body", Objects({{0x6F, 0x10, 0x40, 0x00, 0x41}}).Build(),
       "object extends past the object area"},
      {"non-ascii byte in ascii string", Objects({{0x51, 0xE9}}).Build(), "non-ASCII byte"},
      {"array count past the body", Objects({{0xAF, 0x13, 0x7F, 0, 0, 0, 0, 0, 0, 0}}).Build(), "count exceeds the body"},
      {"count times reference size overflows",
       with(Objects({{0xAF, 0x13, 0x20, 0, 0, 0, 0, 0, 0, 0}}), [](BodyBuilder& b) { b.ref_size = 8; }),
       "count exceeds the body"},
      {"dict count past the body", with(Objects({{0x51, 'k'}, {0xD2, 0, 0, 0}}), [](BodyBuilder& b) { b.top = 1; }),
       "count exceeds the body"},
      {"integer key", Objects({{0xD1, 1, 1}, {0x10, 1}}).Build(), "dictionary key is not a string"},
      {"uid too large", Objects({{0x8F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}).Build(), "UID out of range"},
      {"unknown marker", Objects({{0x70}}).Build(), "unknown object type"},
      {"url marker", Objects({{0x0C}}).Build(), "unknown object type"},
      {"ordered set marker", Objects({{0xB0}}).Build(), "unknown object type"},
  };
}

TEST(PlistBinaryReader, RefusesMalformedBodies) {
  for (const auto& c : BadCases()) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.body);
    // Prints the tree that was wrongly accepted; it is evaluated only when there is one.
    ASSERT_FALSE(decoded.ok()) << Dump(decoded->root);
    EXPECT_NE(decoded.error().Message().find(c.error), std::string::npos) << decoded.error().Message();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and shows that the binary reader gave the error.
    EXPECT_EQ(decoded.error().Message().rfind("invalid binary plist: ", 0), 0u);
  }
}

// The trailer is found from the end, so a cut body of 41 bytes or more has other bytes read as its
// trailer, and the range checks must refuse them. Shorter ones fail the length check.
TEST(PlistBinaryReader, EveryTruncationIsAnError) {
  Array routes;
  for (int i = 0; i < 20; ++i) routes.push_back(testing::DictOf({{"Address", std::string("198.18.0.1")}, {"x", 1.5}}));
  std::vector<std::uint8_t> body;
  EncodeBinary(testing::DictOf({{"Routes", routes}, {"d", testing::DataOf({1, 2, 3})}}), body);
  for (std::size_t n = 8; n < body.size(); ++n) {  // shorter prefixes lack the magic
    auto decoded = Decode(std::span(body).first(n));
    // Continues after a failure, so one run lists every length that was accepted.
    EXPECT_FALSE(decoded.ok()) << n;
  }
}

}  // namespace
}  // namespace vexlo::plist
