// The log capture and the temporary folder that other tests build on.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace vexlo::testing {
namespace {

using namespace std::chrono_literals;

TEST(LogCapture, FindsEntriesByLevelAndExactMessage) {
  LogCapture log;
  log::Debug("plain");  // debug entries write their values as a list
  log::Warn("two words");
  log::Warn("two words and more");
  EXPECT_EQ(log.Count("debug", "[plain]"), 1);
  EXPECT_EQ(log.Count("warning", "two words"), 1);  // quoted, so not a prefix of the longer one
  EXPECT_EQ(log.Count("info", "[plain]"), 0);
  EXPECT_EQ(log.CountLevel("warning"), 2);
  EXPECT_EQ(log.Lines().size(), 3u);
  // A space follows the message even when no values do; the search patterns of the capture rely on
  // it.
  EXPECT_NE(log.Text().find("level=warning msg=\"two words and more\" \n"), std::string::npos) << log.Text();
  log.Clear();
  EXPECT_EQ(log.Text(), "");
}

TEST(LogCapture, KeepsItsLevelAndRestoresTheDefaultAfterwards) {
  {
    LogCapture log("info");
    log::Debug("hidden");
    log::Info("shown");
    // Only "shown" is kept, because debug lies below the capture's level.
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // Read after the inner scope, once the destructor has reset the level.
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
}

TEST(LogCapture, WaitsForAnEntryFromAnotherTaskAndGivesUpAtTheTimeout) {
  LogCapture log;
  // Declared after log, so it is joined before the capture goes. The delay makes it likely that
  // WaitFor is already waiting when the entry arrives.
  std::jthread writer([] {
    std::this_thread::sleep_for(20ms);
    log::Info("late");
  });
  // The 10 seconds are a ceiling that is used up only on failure; success returns as soon as the
  // entry is written.
  EXPECT_TRUE(log.WaitFor("info", "late", 10s));
  EXPECT_FALSE(log.WaitFor("info", "never", 20ms));
}

TEST(TempFolder, IsFreshPerObjectAndRemovedWithItsFiles) {
  std::filesystem::path kept;
  {
    TempFolder a("vexlo-support-");
    TempFolder b("vexlo-support-");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("vexlo-support-", 0), 0u);
    std::filesystem::create_directories(a / "sub");
    std::ofstream(a.File("sub/file.txt")) << "x";
    EXPECT_TRUE(std::filesystem::exists(a / "sub" / "file.txt"));
    // A copy of the path, since the object that owns it is gone when the check below runs.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace vexlo::testing
