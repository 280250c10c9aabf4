/*
 * Checks the parser from text in memory up to files on disk. The first tests feed short texts
 * through ParseConfigText and ParseConfigLines and compare settings, line numbers and exact error
 * messages. The last one writes real files to a temporary directory and reads them with
 * ReadConfigFile, where each error must also carry the path.
 */
#include "common/text/config_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace vexlo::text {
namespace {

TEST(ConfigText, ParsesSettingsInOrder) {
  struct Case {
    const char* text;
    ConfigSettings want;
  };
  // The third text mixes a CRLF end, an "=" with blanks around it, a leading tab and a value with
  // an inner blank. The repeated "route" must give two entries in file order, since settings are a
  // list and not a map.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"log-level debug", {{"log-level", "debug"}}},
      {"a 1\r\nb = 2\n\tc\t 3 4 \n#d 5\n", {{"a", "1"}, {"b", "2"}, {"c", "3 4"}}},
      {"route=198.18.5.0/24\nroute 198.18.6.0/24\n", {{"route", "198.18.5.0/24"}, {"route", "198.18.6.0/24"}}},
  };
  for (const Case& c : cases) {
    auto got = ParseConfigText(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ConfigText, LinesKeepTheirNumbersPastCommentsAndBlanks) {
  auto got = ParseConfigLines("# head\n\naddress 198.18.1.9\r\n  # note\nroute = 198.18.5.0/24\n");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].number, 3u);
  EXPECT_EQ((*got)[0].name, "address");
  EXPECT_EQ((*got)[0].value, "198.18.1.9");
  EXPECT_EQ((*got)[1].number, 5u);
  EXPECT_EQ((*got)[1].value, "198.18.5.0/24");
}

TEST(ConfigText, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In the second and third texts the name is found but nothing follows the "=", which gives a
  // different message from a line with no separator at all.
  const Case cases[] = {
      {"pool 198.18.1.0/24\nmtu\n", "config line 2: expected \"name value\""},
      {"\n\nmtu =\n", "config line 3: missing value for mtu"},
      {"mtu = \t\n", "config line 1: missing value for mtu"},
      {"mtu 1400\n= 1400\n", "config line 2: expected \"name value\""},  // no name at all
  };
  for (const Case& c : cases) {
    auto got = ParseConfigText(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ConfigText, ReadsFiles) {
  // The clock's count in the name keeps runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("config_text_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "good.conf").string();
  const std::string bad = (dir / "bad.conf").string();
  const std::string big = (dir / "big.conf").string();
  // Each stream is a temporary that closes at the end of its statement, so the contents are
  // written before ReadConfigFile opens the file.
  std::ofstream(good) << "max-retries 3\n";
  std::ofstream(bad) << "max-retries\n";
  // One byte over the limit and all "#", which would parse as a single comment: only the size
  // check can refuse it.
  std::ofstream(big) << std::string((1 << 20) + 1, '#');

  auto read = ReadConfigFile(good);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (ConfigSettings{{"max-retries", "3"}}));

  auto failed = ReadConfigFile(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), bad + ": config line 1: expected \"name value\"");

  auto too_big = ReadConfigFile(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), big + ": larger than 1 MiB");

  auto missing = ReadConfigFile((dir / "missing.conf").string());
  ASSERT_FALSE(missing);
  // Looks only for the file name, because the reason after it comes from the system.
  EXPECT_NE(missing.error().Message().find("missing.conf"), std::string::npos);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexlo::text
