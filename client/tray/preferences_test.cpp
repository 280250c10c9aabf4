// The preference file's byte form, its value kinds and how it handles a bad or missing file.
#include "client/tray/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/tray/ini.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace vexlo::tray {
namespace {

namespace fs = std::filesystem;

// Checks the preference store from the outside, through the bytes on disk. A test plants raw bytes
// with WriteFile, acts through a Preferences object and compares FileBytes, so line ends, padding
// and key order count as much as the values. Errors that a read hides are looked for in the
// captured log. One test swaps in a failing reader to stand for a locked file, and the two Ini
// tests at the end call the parser and serializer without a file.
Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A fresh folder per test with the preference file inside it and the log captured.
class PreferencesTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("korrin.ini"); }
  Preferences Prefs() const {
    return Preferences([path = Path()] { return path; });
  }
  // Binary mode keeps CRLF visible on Windows too. A missing file reads as an empty string, since
  // the stream iterator starts at its end.
  std::string FileBytes() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteFile(std::string_view bytes) const {
    std::ofstream out(Path(), std::ios::binary);
    out << bytes;
  }
  std::size_t FilesInFolder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

  vexlo::testing::TempFolder dir_{"vexlo-prefs-"};
  vexlo::testing::LogCapture log_{"info"};
};

TEST_F(PreferencesTest, FirstStartLogsTheMissingFileAndCreatesIt) {
  ASSERT_TRUE(Prefs().SetPreference("ProductVersion", std::string("1.0.1")));
  EXPECT_NE(log_.Text().find("level=error msg=\"open configuration file: "), std::string::npos) << log_.Text();
  // The first CRLF ends the entry; the second is the blank line that closes the section.
  EXPECT_EQ(FileBytes(), "ProductVersion=1.0.1\r\n\r\n");
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left behind
}

TEST_F(PreferencesTest, AppendsNewKeysAndReplacesExistingOnesInPlace) {
  Preferences prefs = Prefs();
  ASSERT_TRUE(prefs.SetPreference("ProductVersion", std::string("1.0.0")));
  ASSERT_TRUE(prefs.SetPreference("ProfileData", Of("abcd")));
  // Strings are stored as they are, byte values as base64: four bytes are one full group, YWJj,
  // and one byte left over, ZA==.
  EXPECT_EQ(FileBytes(), "ProductVersion=1.0.0\r\nProfileData=YWJjZA==\r\n\r\n");
  ASSERT_TRUE(prefs.SetPreference("ProductVersion", std::string("1.0.1")));
  EXPECT_EQ(FileBytes(), "ProductVersion=1.0.1\r\nProfileData=YWJjZA==\r\n\r\n");
}

TEST_F(PreferencesTest, ByteStringsComeBackByteForByte) {
  Preferences prefs = Prefs();
  // Lengths 1, 2 and 3 end in "==", "=" and no padding; the blob holds every byte value.
  Bytes every_byte(256);
  // Counts down from 255 to 0. 256 bytes are 85 groups of three and one byte over, so this value
  // ends in == as well, and its first group, ff fe fd, encodes as //79.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(255 - i);
  for (const Bytes& value : {Of("a"), Of("ab"), Of("abc"), every_byte}) {
    SCOPED_TRACE(value.size());
    ASSERT_TRUE(prefs.SetPreference("ProfileData", value));
    auto back = prefs.GetPreferenceBytes("ProfileData");
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
}

TEST_F(PreferencesTest, ReadsOfAbsentEmptyAndBadValues) {
  WriteFile("Empty=\r\nNotBase64=abc$\r\nNumber=-42\r\nText=hello world\r\n\r\n");
  Preferences prefs = Prefs();
  EXPECT_TRUE(prefs.GetPreferenceBytes("Missing").error().Is(ErrNoSuchPreference));
  EXPECT_TRUE(prefs.GetPreferenceBytes("Empty").error().Is(ErrNoSuchPreference));
  auto bad = prefs.GetPreferenceBytes("NotBase64");
  ASSERT_FALSE(bad);
  // Offsets count from zero: a, b and c are 0 to 2, so the $ is reported at 3.
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 3");

  EXPECT_EQ(*prefs.GetPreferenceString("Text"), "hello world");
  // A missing string is a success with no text, whereas the byte and integer reads report an error
  // for the same key.
  EXPECT_EQ(*prefs.GetPreferenceString("Missing"), "");

  EXPECT_EQ(*prefs.GetPreferenceInt("Number"), -42);
  for (const char* key : {"Missing", "Empty", "Text"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(prefs.GetPreferenceInt(key));
  }
}

TEST_F(PreferencesTest, KeepsSectionsKeysAndCommentsItDoesNotUse) {
  // LF ends and spaces around the equals sign are accepted but not written back. Keys under
  // [DEFAULT] belong with those above the first header, so Late moves up to join them and the new
  // key is appended after it, ahead of [Window].
  WriteFile(
      "; written by hand\n"
      "ProductVersion = 0.9\n"
      "Theme=dark\n"
      "[Window]\n"
      "X=10\n"
      "\n"
      "[DEFAULT]\n"
      "Late=1\n");
  ASSERT_TRUE(Prefs().SetPreference("ProfileData", Of("x")));
  EXPECT_EQ(FileBytes(),
            "; written by hand\r\nProductVersion=0.9\r\nTheme=dark\r\nLate=1\r\nProfileData=eA==\r\n\r\n"
            "[Window]\r\nX=10\r\n\r\n");
}

// A file that cannot be parsed reads as empty, and the first save moves it aside before it
// writes: the profile it held stays on disk next to the new file.
TEST_F(PreferencesTest, UnparseableFileIsMovedAsideBeforeTheFirstSave) {
  const std::string profile = "ProfileData=YWJj\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"stray line", profile + "stray line without equals\r\n", "line 2"},
      {"unclosed header", profile + "[broken\r\n", "unclosed section header on line 2"},
      {"binary garbage", profile + std::string("\x00\xff\x7f\x1b\xd8\x00garbage\x01", 13) + "\n", "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears out the previous case's files, or the count of set-aside copies below would include
    // older ones.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    WriteFile(c.bytes);
    Preferences prefs = Prefs();
    EXPECT_TRUE(prefs.GetPreferenceBytes("ProfileData").error().Is(ErrNoSuchPreference));
    EXPECT_EQ(FileBytes(), c.bytes) << "a read changes nothing";

    ASSERT_TRUE(prefs.SetPreference("ProductVersion", std::string("1.0.1")));
    EXPECT_EQ(FileBytes(), "ProductVersion=1.0.1\r\n\r\n");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("korrin.ini.bad-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.bytes);
    EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << log_.Text();
    // The log names where the content went (its folder is quoted with escaped separators).
    std::size_t kept = log_.Text().find("its content is kept in ");
    ASSERT_NE(kept, std::string::npos) << log_.Text();
    EXPECT_NE(log_.Text().find(aside[0].filename().string(), kept), std::string::npos) << log_.Text();
  }
}

// A file that exists but cannot be read (denied, locked by another program) is never replaced.
TEST_F(PreferencesTest, UnreadableFileStopsTheSaveAndStaysAsItWas) {
  const std::string original = "ProfileData=YWJj\r\n\r\n";
  WriteFile(original);
  const Error locked =
      Error::New("open korrin.ini: The process cannot access the file because it is being used by another process.");
  // The second argument takes the place of the file reader; it fails although the file on disk is
  // fine.
  Preferences prefs([path = Path()] { return path; },
                    [&](const std::string&) -> Result<std::optional<std::string>> { return locked; });
  // The read hides the failure and answers as if the key were absent; the save below must not, or
  // it would write a file without the stored profile.
  EXPECT_TRUE(prefs.GetPreferenceBytes("ProfileData").error().Is(ErrNoSuchPreference));
  auto saved = prefs.SetPreference("ProductVersion", std::string("1.0.1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "preference file left unchanged: " + locked.Message());
  EXPECT_EQ(FileBytes(), original);
  EXPECT_EQ(FilesInFolder(), 1u);
  EXPECT_NE(log_.Text().find(locked.Message()), std::string::npos) << log_.Text();

  // Once the file can be read again, saving works as before.
  ASSERT_TRUE(Prefs().SetPreference("ProductVersion", std::string("1.0.1")));
  EXPECT_EQ(FileBytes(), "ProfileData=YWJj\r\nProductVersion=1.0.1\r\n\r\n");
}

TEST_F(PreferencesTest, FailedSaveIsReportedAndLeavesNothingBehind) {
  std::string missing_folder = (dir_.path() / "no-such-folder" / "korrin.ini").string();
  Preferences prefs([&] { return missing_folder; });
  auto saved = prefs.SetPreference("ProfileData", Of("secret"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("open "), std::string::npos) << saved.error().Message();
  EXPECT_EQ(FilesInFolder(), 0u);

  // DefaultPreferenceFile falls back to this path when it finds no home folder; a save there has
  // to fail rather than seem to work.
  Preferences nowhere([] { return std::string(kNullDevice); });
  EXPECT_FALSE(nowhere.SetPreference("ProductVersion", std::string("1.0.1")));
}

#ifndef _WIN32
TEST_F(PreferencesTest, StoringAnotherKindOfValueIsFatal) {
  EXPECT_EXIT(Prefs().SetPreference("Count", std::int64_t{3}).ok(), ::testing::ExitedWithCode(1),
              "");
}
#endif

TEST_F(PreferencesTest, OnlyZeroLiftsTheBlockOfUntunneledTraffic) {
  struct Case {
    const char* file;
    bool block;
  };
  // Blocking is the default for a missing, empty or unexpected value: even "no" keeps the block,
  // and just 0 lifts it.
  const Case cases[] = {
      {"", true},  // no file
      {"ProductVersion=1.0.1\r\n\r\n", true},
      {"BlockUntunneled=\r\n\r\n", true},
      {"BlockUntunneled=1\r\n\r\n", true},
      {"BlockUntunneled=no\r\n\r\n", true},
      {"BlockUntunneled=0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(Path());
    if (*c.file != 0) WriteFile(c.file);
    Preferences prefs = Prefs();
    EXPECT_EQ(BlockUntunneled(prefs), c.block);
  }
}

TEST(Ini, RejectsLinesItCannotRead) {
  // In order: no closing bracket, an empty section name, no equals sign, an empty key.
  for (std::string_view text : {"[open\n", "[]\n", "just words\n", "=value\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ini::Parse(text));
  }
}

TEST(Ini, ReadsBackWhatItWrites) {
  // The byte order mark in front is dropped, A splits at its first equals sign, and B without a
  // value and T without keys both survive.
  auto document = ini::Parse("\xEF\xBB\xBF# c\r\nA=1=2\r\n[S]\r\nB=\r\n[T]\r\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(*document->Get("A"), "1=2");
  std::string written = ini::Serialize(*document);
  EXPECT_EQ(written, "# c\r\nA=1=2\r\n\r\n[S]\r\nB=\r\n\r\n[T]\r\n\r\n");
  auto again = ini::Parse(written);
  ASSERT_TRUE(again);
  // Writing is stable: a second round adds no further blank lines.
  EXPECT_EQ(ini::Serialize(*again), written);
}

}  // namespace
}  // namespace vexlo::tray
