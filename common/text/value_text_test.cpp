/*
 * Pins the exact text that V gives for single values and that Join and JoinList build from
 * several. Both joiners format each value through V and differ in where they put blanks, which the
 * last two tests show.
 */
#include "common/text/value_text.h"

#include <gtest/gtest.h>

namespace vexlo::text {
namespace {

struct Record {
  std::string String() const { return "Record[A=1]"; }
};

TEST(ValueText, DefaultForms) {
  EXPECT_EQ(V("text"), "text");
  EXPECT_EQ(V(std::string("s")), "s");
  EXPECT_EQ(V(-42), "-42");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(false), "false");
  EXPECT_EQ(V(Error()), "<nil>");
  EXPECT_EQ(V(Error::New("broken pipe")), "broken pipe");
  EXPECT_EQ(V(nullptr), "<nil>");
  EXPECT_EQ(V(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), "[10.0.0.1 10.0.0.2]");
  EXPECT_EQ(V(std::vector<std::string>{}), "[]");
  EXPECT_EQ(V(Record{}), "Record[A=1]");
  EXPECT_EQ(V(std::shared_ptr<Record>()), "<nil>");
  EXPECT_EQ(V(std::make_shared<Record>()), "Record[A=1]");
  EXPECT_EQ(V(1.5), "1.5");
}

TEST(ValueText, JoinAddsBlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Join("connect error: ", Error::New("refused")), "connect error: refused");
  EXPECT_EQ(Join("a", "b"), "ab");
  // The blank goes between 1 and 2 only; "x" is a text, so nothing is added on either side of it.
  EXPECT_EQ(Join(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(Join(Error::New("e"), 5), "e 5");
  EXPECT_EQ(Join(), "");
}

TEST(ValueText, JoinListBracketsAndBlanks) {
  // Two blanks: one ends the first text, the other is the separator, which JoinList adds even
  // between texts.
  EXPECT_EQ(JoinList("opened poll channel: ", "inproc"), "[opened poll channel:  inproc]");
  EXPECT_EQ(JoinList(1, true), "[1 true]");
  EXPECT_EQ(JoinList(), "[]");
}

}  // namespace
}  // namespace vexlo::text
