// Release notes shown as plain text.
#include <gtest/gtest.h>

#include "client/tray/winsparkle/notes.h"

namespace vexlo::updater {
namespace {

// Runs small pages through NotesText and compares the whole result, so line ends and blanks must
// match exactly. Each failure carries the case's name.
TEST(Notes, TakesMarkupOutAndKeepsTheLayout) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  } const cases[] = {
      {"plain text", "Faster   reconnects\n after sleep", "Faster reconnects after sleep"},
      {"paragraphs and list",
       "<html><head><title>x</title><style>p{color:red}</style></head><body><h1>Vexlo 1.0.2</h1>"
       "<p>What&apos;s new:</p><ul><li>Faster &amp; safer</li><li>Fixes</li></ul><script>alert(1)</script></body>",
       "Vexlo 1.0.2\r\nWhat's new:\r\n- Faster & safer\r\n- Fixes"},
      {"line breaks", "a<br>b<BR/>c", "a\r\nb\r\nc"},
      {"unterminated tag", "a <b", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotesText(c.html), c.text) << c.name;
  // The limit counts bytes of output: 100 letters with a limit of 10 leave the first ten.
  EXPECT_EQ(NotesText(std::string(100, 'a'), 10), std::string(10, 'a'));
}

}  // namespace
}  // namespace vexlo::updater
