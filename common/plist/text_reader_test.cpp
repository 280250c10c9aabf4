// XML and OpenStep/GNUstep text documents: what they decode to, and what they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/plist/plist.h"
#include "common/plist/plist_dump.h"
#include "common/plist/plist_test_support.h"

namespace vexlo::plist {
namespace {

using testing::Bytes;
using testing::DataOf;
using testing::DictOf;

// Feeds XML and text property lists to Decode and checks the resulting tree and format, or that
// the document is refused. Tables of accepted documents go through ExpectDecodes and tables of
// broken ones through ExpectRefused, and both name the current case in a failure message. Xml
// supplies the usual surroundings of an XML document, so most XML cases show only the element they
// are about.
struct GoodCase {
  const char* name;
  std::string doc;
  Value expected;
};

// The inner text gets line breaks on both sides, so each case built with this also requires that
// white space around the root value is ignored. Cases about the declaration, the doctype or the
// plist element spell out the whole document.
std::string Xml(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         inner + "\n</plist>\n";
}

void ExpectDecodes(const GoodCase& c, Format format) {
  SCOPED_TRACE(c.name);
  auto decoded = Decode(Bytes(c.doc));
  // A failed ASSERT leaves only this helper, so the loop in the calling test goes on with the next
  // case.
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->format, format);
  EXPECT_EQ(decoded->root, c.expected);
}

void ExpectRefused(const char* name, const std::string& doc) {
  SCOPED_TRACE(name);
  auto decoded = Decode(Bytes(doc));
  // GoogleTest evaluates the streamed part only when the expectation fails. Dump therefore runs
  // only if a document was wrongly accepted, when there is a root to print.
  EXPECT_FALSE(decoded.ok()) << Dump(decoded->root);
}

TEST(PlistXml, DecodesWellFormedDocuments) {
  // Dates count seconds from the start of 2001 in UTC: 2001-01-02T00:00:01Z is 86400 + 1 = 86401.
  // From the end of 29 February 2000 to 2001 there are 306 days, or 26438400 seconds, and one
  // second earlier gives -26438401. The largest unsigned integer has all 64 bits set, hence
  // Integer{-1, true}.
  const GoodCase cases[] = {
      {"every type",
       Xml("<dict>\n\t<key>s</key><string>a &lt;b&gt; &amp; &#233;&#x20AC;</string>\n"
           "\t<key>i</key><integer>-42</integer>\n"
           "\t<key>r</key><real>1.5</real>\n"
           "\t<key>t</key><true/>\n\t<key>f</key><false/>\n"
           "\t<key>d</key><date>2001-01-02T00:00:01Z</date>\n"
           "\t<key>b</key><data>\n\tAQID\n\tBA==\n\t</data>\n"
           "\t<key>a</key><array><integer>1</integer><array/></array>\n"
           "\t<key>e</key><dict/>\n</dict>"),
       DictOf({{"s", std::string("a <b> & \xC3\xA9\xE2\x82\xAC")},
               {"i", Value::Int(-42)},
               {"r", 1.5},
               {"t", true},
               {"f", false},
               {"d", Date{86401}},
               {"b", DataOf({1, 2, 3, 4})},
               {"a", Array{Value::Int(1), Array{}}},
               {"e", Dict{}}})},
      {"largest unsigned integer", Xml("<integer>18446744073709551615</integer>"), Integer{-1, true}},
      {"smallest integer", Xml("<integer>-9223372036854775808</integer>"), Value::Int(INT64_MIN)},
      {"hex integer", Xml("<integer>0x1F</integer>"), Value::Int(31)},
      {"integer with spaces", Xml("<integer> 7\n</integer>"), Value::Int(7)},
      {"real exponent", Xml("<real>-2.5e-3</real>"), -0.0025},
      {"real infinity", Xml("<real>+infinity</real>"), std::numeric_limits<double>::infinity()},
      {"empty string element", Xml("<string/>"), std::string()},
      {"cdata and comment", Xml("<string>a<!-- c --><![CDATA[<&>]]>b</string>"), std::string("a<&>b")},
      {"carriage returns become line feeds", Xml("<string>a\r\nb\rc</string>"), std::string("a\nb\nc")},
      {"date without time", Xml("<date>2001-01-01Z</date>"), Date{0}},
      {"date before 2001", Xml("<date>2000-02-29T23:59:59Z</date>"), Date{-26438401}},
      {"keyed archiver uid", Xml("<dict><key>CF$UID</key><integer>7</integer></dict>"), Uid{7}},
      {"bare value without plist element", "<?xml version=\"1.0\"?><string>x</string>", std::string("x")},
      {"true written as a pair", Xml("<true></true>"), true},
      {"quoted > in an attribute", "<plist version=\"a>b\"><false/></plist>", false},
      {"utf-8 key and text", Xml("<dict><key>\xC3\xA9</key><string>\xE2\x82\xAC</string></dict>"),
       DictOf({{"\xC3\xA9", std::string("\xE2\x82\xAC")}})},
  };
  // The format is checked as well as the value, so a document that another reader happened to
  // accept would still fail.
  for (const auto& c : cases) ExpectDecodes(c, Format::kXml);
}

TEST(PlistXml, RefusesMalformedDocuments) {
  // The tags are balanced, so depth is the only thing wrong with this document. The count has to
  // stay above the reader's nesting limit, or the case would decode and the test would fail.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<array>";
  for (int i = 0; i < 600; ++i) deep += "</array>";
  // The integer cases lie one step beyond the limits accepted above: 2^64 and -2^63 - 1. February
  // 30 has well-formed digits but no such day, so checking digits and ranges alone would let it
  // through. In the UTF-8 case C3 announces a second byte, and 28 cannot be one.
  const std::pair<const char*, std::string> cases[] = {
      {"unterminated", Xml("<dict><key>a</key>")},
      {"mismatched close", Xml("<array></dict>")},
      {"key without value", Xml("<dict><key>a</key></dict>")},
      {"value without key", Xml("<dict><string>a</string></dict>")},
      {"unknown element", Xml("<widget/>")},
      {"bad integer", Xml("<integer>12a</integer>")},
      {"integer above 2^64", Xml("<integer>18446744073709551616</integer>")},
      {"integer below -2^63", Xml("<integer>-9223372036854775809</integer>")},
      {"bad real", Xml("<real>1.5.5</real>")},
      {"bad date", Xml("<date>2001-13-01T00:00:00Z</date>")},
      {"february 30", Xml("<date>2001-02-30T00:00:00Z</date>")},
      {"date without Z", Xml("<date>2001-01-01T00:00:00</date>")},
      {"bad base64", Xml("<data>AQ*D</data>")},
      {"external entity", Xml("<string>&xxe;</string>")},
      {"internal subset", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>"},
      {"surrogate character reference", Xml("<string>&#xD800;</string>")},
      {"two root values", Xml("<true/><false/>")},
      {"empty plist", "<plist></plist>"},
      {"trailing content", Xml("<true/>") + "junk"},
      {"unterminated comment", Xml("<!-- <true/>")},
      {"invalid utf-8", Xml("<string>\xC3\x28</string>")},
      {"nesting too deep", Xml(deep)},
  };
  for (const auto& [name, doc] : cases) ExpectRefused(name, doc);
}

TEST(PlistText, DecodesOpenStepDocuments) {
  // Plain OpenStep has no numbers, so mtu and the items of (1, 2,) are expected as strings. In the
  // escapes case \101 is octal for A, and \U00e9 becomes the two UTF-8 bytes C3 A9. The surrogate
  // case joins two escapes into one character of four bytes.
  const GoodCase cases[] = {
      {"dictionary",
       "// comment\n{\n  name = \"Vexlo VPN\"; /* block */ mtu = 1400;\n  list = (a, \"b c\", ());\n"
       "  nested = { k = v; };\n  bytes = <0fbd 77>;\n}\n",
       DictOf({{"name", std::string("Vexlo VPN")},
               {"mtu", std::string("1400")},
               {"list", Array{std::string("a"), std::string("b c"), Array{}}},
               {"nested", DictOf({{"k", std::string("v")}})},
               {"bytes", DataOf({0x0F, 0xBD, 0x77})}})},
      {"escapes", "\"a\\n\\t\\\"\\\\\\101\\U00e9\"", std::string("a\n\t\"\\A\xC3\xA9")},
      {"surrogate pair escape", "\"\\UD83D\\UDE00\"", std::string("\xF0\x9F\x98\x80")},
      {"single quotes", "'it\\'s'", std::string("it's")},
      {"unquoted string", "some/path:1.0-x_$", std::string("some/path:1.0-x_$")},
      {"trailing comma and missing last semicolon", "{ a = (1, 2,); b = c }",
       DictOf({{"a", Array{std::string("1"), std::string("2")}}, {"b", std::string("c")}})},
      {"strings file without braces", "a = b;\n\"c d\" = e;\n",
       DictOf({{"a", std::string("b")}, {"c d", std::string("e")}})},
      {"empty dictionary", "{}", Dict{}},
      {"utf-8 in quotes", "\"\xC3\xA9\"", std::string("\xC3\xA9")},
  };
  // Expecting kOpenStep also checks that nothing in these documents raises the reader's GNUstep
  // flag, hex data included.
  for (const auto& c : cases) ExpectDecodes(c, Format::kOpenStep);
}

TEST(PlistText, DecodesGNUstepDocuments) {
  // The zone offset is taken off the written time: 01:00 at +0100 is midnight UTC, and 19:00 at
  // -0500 on the last day of 2000 is midnight of the next day, so both give Date{0}. The untyped s
  // = x remains a string although the document counts as GNUstep.
  const GoodCase cases[] = {
      {"typed values",
       "{ i = <*I-5>; r = <*R0.5>; y = <*BY>; n = <*BN>; d = <*D2001-01-01 01:00:00 +0100>; b = <[AQID]>; s = x; }",
       DictOf({{"i", Value::Int(-5)},
               {"r", 0.5},
               {"y", true},
               {"n", false},
               {"d", Date{0}},
               {"b", DataOf({1, 2, 3})},
               {"s", std::string("x")}})},
      {"large integer", "<*I18446744073709551615>", Integer{-1, true}},
      {"negative time zone", "<*D2000-12-31 19:00:00 -0500>", Date{0}},
  };
  for (const auto& c : cases) ExpectDecodes(c, Format::kGNUstep);
}

TEST(PlistText, RefusesMalformedDocuments) {
  // In text form each '(' opens an array, so 600 of them nest as deeply as the XML case does.
  std::string deep(600, '(');
  deep += std::string(600, ')');
  // A doubled quote is no escape: 'it''s' is the string it followed by a second value. In <0fb>
  // the digits 0f make a byte and b is left without a partner. The short date is refused by its
  // length, 10 characters instead of 25. The byte FF never occurs in UTF-8, so that document fails
  // before any parsing.
  const std::pair<const char*, std::string> cases[] = {
      {"unterminated dictionary", "{ a = b;"},
      {"missing equals", "{ a b; }"},
      {"missing semicolon", "{ a = b c = d; }"},
      {"unterminated array", "(a, b"},
      {"missing comma", "(a b)"},
      {"unterminated string", "\"abc"},
      {"odd hex digits", "<0fb>"},
      {"bad hex digit", "<0g>"},
      {"unterminated comment", "/* x"},
      {"two values", "a b"},
      {"two quoted values", "'it''s'"},
      {"unknown typed value", "<*Q1>"},
      {"bad typed integer", "<*I1x>"},
      {"bad typed boolean", "<*BX>"},
      {"bad typed date", "<*D2001-01-01>"},
      {"unterminated typed value", "<*I1"},
      {"bad base64", "<[A*]>"},
      {"stray character", "{ a = #; }"},
      {"nesting too deep", deep},
      {"invalid utf-8", "\"\xFF\""},
  };
  for (const auto& [name, doc] : cases) ExpectRefused(name, doc);
}

}  // namespace
}  // namespace vexlo::plist
