// The update feed's items and the choice of the update to offer.
#include <gtest/gtest.h>

#include <string>

#include "client/tray/winsparkle/appcast.h"

namespace vexlo::updater {
namespace {

// Gives small RSS documents to ParseAppcast and checks which items survive, with which fields or
// which error, then has NewestUpdate choose among parsed items. Feed wraps item markup in the RSS
// envelope and Item builds one release, so that a case can vary a single detail. Unusable items
// are tried alone, where their fault must surface, and beside a good item, where it must not.
std::string Feed(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
         "<channel><title>Vexlo VPN Client</title>\n" +
         items + "</channel></rss>\n";
}

// The version is pasted unescaped into the title, the url and the attribute, which lets a case
// break the XML itself. The extra markup lands between title and enclosure.
std::string Item(const std::string& version, const std::string& extra = "",
                 const std::string& length = "1234") {
  return "<item><title>Version " + version + "</title>" + extra +
         "<enclosure url=\"https://updates.example/vexlo-" + version + ".exe\" length=\"" + length +
         "\" type=\"application/octet-stream\" sparkle:version=\"" + version +
         "\" sparkle:edSignature=\"c2ln\"/></item>\n";
}

TEST(Appcast, ReadsItemsWithTheirEnclosures) {
  // The two items carry the version in the two permitted places: as an attribute of the enclosure
  // and as an element of its own.
  auto items = ParseAppcast(Feed(
      Item("1.0.2", "<sparkle:releaseNotesLink> https://updates.example/1.0.2.html </sparkle:releaseNotesLink>"
                    "<description><![CDATA[<p>Faster reconnects</p>]]></description>") +
      "<item><title>Element version</title><sparkle:version>1.0.3</sparkle:version>"
      "<enclosure url=\"https://updates.example/b.exe\" length=\"99\" sparkle:edSignature=\"c2ln\"/></item>"));
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  const AppcastItem& first = (*items)[0];
  EXPECT_EQ(first.Title, "Version 1.0.2");
  EXPECT_EQ(first.Version, "1.0.2");
  // The feed has blanks around this link; they must be gone.
  EXPECT_EQ(first.ReleaseNotesLink, "https://updates.example/1.0.2.html");
  // CDATA keeps the paragraph tags as text instead of a child element.
  EXPECT_EQ(first.Description, "<p>Faster reconnects</p>");
  EXPECT_EQ(first.Installer.Url, "https://updates.example/vexlo-1.0.2.exe");
  EXPECT_EQ(first.Installer.Length, 1234u);
  EXPECT_EQ(first.Installer.EdSignature, "c2ln");
  EXPECT_EQ((*items)[1].Version, "1.0.3");
  EXPECT_EQ((*items)[1].Installer.Length, 99u);
}

TEST(Appcast, EmptyFeedOffersNothingAndOtherSystemsArePassedOver) {
  auto empty = ParseAppcast(Feed(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Version 9.0 stands first and would outrank 1.0.2 if the other system's item were let through.
  auto mac = ParseAppcast(Feed("<item><enclosure url=\"https://u.example/a.dmg\" length=\"5\" sparkle:os=\"macos\" "
                               "sparkle:version=\"9.0\" sparkle:edSignature=\"c2ln\"/></item>" + Item("1.0.2")));
  ASSERT_TRUE(mac);
  ASSERT_EQ(mac->size(), 1u);
  EXPECT_EQ((*mac)[0].Version, "1.0.2");
}

TEST(Appcast, UnusableItemsAreSkippedAndAFeedOfOnlyThoseFails) {
  struct Case {
    const char* name;
    std::string item;
    const char* error;
  } const cases[] = {
      {"no enclosure", "<item><title>X</title></item>", "has no enclosure"},
      {"no version", "<item><enclosure url=\"https://a/b\" length=\"1\" sparkle:edSignature=\"c2ln\"/></item>",
       "has no version"},
      {"not a version", Item("1.0<2"), "xml: "},
      {"version text", "<item><enclosure url=\"https://a/b\" length=\"1\" sparkle:version=\"latest\" "
                       "sparkle:edSignature=\"c2ln\"/></item>", "is not a version"},
      {"no url", "<item><enclosure length=\"1\" sparkle:version=\"2\" sparkle:edSignature=\"c2ln\"/></item>",
       "has no url"},
      {"zero length", Item("2.0", "", "0"), "no valid length"},
      {"negative length", Item("2.0", "", "-5"), "no valid length"},
      {"length with text", Item("2.0", "", "12kb"), "no valid length"},
      {"huge length", Item("2.0", "", "99999999999999999999999"), "no valid length"},
      {"over the limit", Item("2.0", "", std::to_string(kMaxInstallerLength + 1)), "no valid length"},
      {"no signature", "<item><enclosure url=\"https://a/b\" length=\"1\" sparkle:version=\"2\"/></item>",
       "has no signature"},
  };
  for (const auto& c : cases) {
    auto alone = ParseAppcast(Feed(c.item));
    ASSERT_FALSE(alone) << c.name;
    EXPECT_NE(alone.error().Message().find(c.error), std::string::npos) << c.name << ": " << alone.error().Message();
    if (std::string(c.error) == "xml: ") continue;  // the whole document is broken
    // The bad item comes first, so its fault is already recorded when the good one is read and
    // must still be dropped.
    auto mixed = ParseAppcast(Feed(c.item + Item("1.0.5")));
    ASSERT_TRUE(mixed) << c.name;
    ASSERT_EQ(mixed->size(), 1u) << c.name;
    EXPECT_EQ((*mixed)[0].Version, "1.0.5");
  }
}

TEST(Appcast, RefusesDocumentsThatAreNotFeeds) {
  EXPECT_NE(ParseAppcast("<html><body/></html>").error().Message().find("not an RSS document"), std::string::npos);
  EXPECT_NE(ParseAppcast("<rss/>").error().Message().find("no channel"), std::string::npos);
  // Plain text fails in the XML parser, before the root's name is looked at.
  EXPECT_NE(ParseAppcast("404 Not Found").error().Message().find("xml: "), std::string::npos);
}

TEST(Appcast, NewestUpdateIsTheHighestVersionAboveTheCurrentOne) {
  // The highest version stands neither first nor last, so picking by position would fail, and
  // 1.0.3-rc1 must not displace 1.0.3.
  auto items = ParseAppcast(Feed(Item("1.0.1") + Item("1.0.3") + Item("1.0.2") + Item("1.0.3-rc1")));
  ASSERT_TRUE(items);
  auto offered = NewestUpdate(*items, "1.0.1.0");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->Version, "1.0.3");
  EXPECT_FALSE(NewestUpdate(*items, "1.0.3.0"));
  EXPECT_FALSE(NewestUpdate(*items, "2.0"));
  EXPECT_FALSE(NewestUpdate({}, "1.0.1"));
}

}  // namespace
}  // namespace vexlo::updater
