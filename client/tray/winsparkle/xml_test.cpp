// The feed's XML reader: what it keeps of a document and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "client/tray/winsparkle/xml.h"

namespace vexlo::updater::xml {
namespace {

// One document carries the byte order mark, declaration, both quote styles and both comment
// positions, so the reader must step over them in sequence to reach the values checked below.
TEST(Xml, ReadsElementsAttributesTextCdataAndReferences) {
  auto root = Parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- feed -->\n"
      "<rss version='2.0' a=\"x &amp; &lt;y&gt; &#65;&#x42;&#x20AC;\">\n"
      "  <channel><title>A &quot;B&quot; <![CDATA[<b>C</b> & D]]></title><!-- c --><empty/>"
      "<item><?pi x?></item></channel>\n</rss>\n");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ((*root)->name, "rss");
  ASSERT_NE((*root)->Attribute("version"), nullptr);
  EXPECT_EQ(*(*root)->Attribute("version"), "2.0");
  // Decimal 65 and hex 42 give "AB"; hex 20AC becomes the three bytes E2 82 AC.
  EXPECT_EQ(*(*root)->Attribute("a"), "x & <y> AB\xE2\x82\xAC");
  EXPECT_EQ((*root)->Attribute("missing"), nullptr);
  const Element* channel = (*root)->Child("channel");
  ASSERT_NE(channel, nullptr);
  // title, empty and item; the comment between them adds no child.
  ASSERT_EQ(channel->children.size(), 3u);
  // Decoded references and the CDATA section join in document order, and the bare "&" inside CDATA
  // survives.
  EXPECT_EQ(channel->Child("title")->text, "A \"B\" <b>C</b> & D");
  EXPECT_TRUE(channel->Child("empty")->children.empty());
  // The processing instruction is skipped and leaves no text behind.
  EXPECT_EQ(channel->Child("item")->text, "");
}

struct BadCase {
  const char* name;
  std::string document;
  const char* error;  // part of the message
};

// Matching part of the message shows that the intended check refused the document, not some other
// one on the way.
TEST(Xml, RefusesMalformedAndDangerousDocuments) {
  const BadCase cases[] = {
      {"empty", "", "no root element"},
      {"doctype", "<!DOCTYPE rss [<!ENTITY x \"y\">]><rss/>", "document type declarations"},
      {"doctype inside", "<rss><!ENTITY x 'y'></rss>", "declarations are not accepted"},
      {"external entity", "<rss>&xxe;</rss>", "unknown entity"},
      {"unterminated reference", "<rss>&amp</rss>", "bad reference"},
      {"character zero", "<rss>&#0;</rss>", "bad character reference"},
      {"surrogate", "<rss>&#xD800;</rss>", "bad character reference"},
      {"too large code", "<rss>&#x110000;</rss>", "bad character reference"},
      {"mismatched end", "<rss><a></b></rss>", "does not match"},
      {"unterminated element", "<rss><a>", "unterminated element"},
      {"unterminated cdata", "<rss><![CDATA[x</rss>", "unterminated CDATA"},
      {"unterminated comment", "<rss><!-- x</rss>", "unterminated comment"},
      {"unquoted attribute", "<rss a=b/>", "quote expected"},
      {"repeated attribute", "<rss a='1' a='2'/>", "repeated attribute"},
      {"no space between attributes", "<rss a='1'b='2'/>", "space expected"},
      {"lt in attribute", "<rss a='<'/>", "'<' in attribute value"},
      {"two roots", "<rss/><rss/>", "content after the root element"},
      {"text after root", "<rss/>x", "content after the root element"},
      {"bad name", "<1rss/>", "name expected"},
      {"deep nesting", std::string(40, '<').replace(0, 40, [] {
         // Forty open tags pass the default depth of 32, so the 33rd is refused before the missing
         // end tags can matter.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "<a>";
         return s;
       }()),
       "nested too deeply"},
  };
  for (const BadCase& c : cases) {
    auto root = Parse(c.document);
    // Must stop the test on success, since error() is read next.
    ASSERT_FALSE(root) << c.name;
    EXPECT_NE(root.error().Message().find(c.error), std::string::npos) << c.name << ": " << root.error().Message();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(root.error().Message().rfind("xml: ", 0), 0u) << c.name;
  }
}

TEST(Xml, LimitsElementsAndAttributes) {
  std::string many = "<rss>";
  for (int i = 0; i < 20; ++i) many += "<i/>";
  many += "</rss>";
  Limits limits;
  // The document has 21 elements, the root and twenty children: a limit of 10 fails, while exactly
  // 21 passes because the limit itself is allowed.
  limits.max_elements = 10;
  EXPECT_FALSE(Parse(many, limits));
  limits.max_elements = 21;
  EXPECT_TRUE(Parse(many, limits));
  limits.max_attributes = 1;
  // The first attribute fills the limit of one, so the second is refused before its value is read.
  EXPECT_FALSE(Parse("<rss a='1' b='2'/>", limits));
}

}  // namespace
}  // namespace vexlo::updater::xml
