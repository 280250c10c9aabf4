// The warning for a profile file that other users may read.
#include "client/cli/profile_exposure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_folder.h"

namespace vexlo::cli {
namespace {

TEST(ProfileExposureTest, WarnsWhenGroupOrOthersMayRead) {
  testing::TempFolder dir("vexlo-profile-mode-");
  const struct {
    mode_t mode;
    bool warns;
  } cases[] = {
      {0600, false}, {0400, false}, {0700, false},
      {0620, false}, {0602, false},  // writable, not readable: not what this check is about
      {0640, true},  {0604, true},  {0644, true}, {0660, true}, {0440, true},
  };
  const std::string path = dir.File("office.json");
  // The temporary stream closes at the end of the statement, so the file exists before the first
  // chmod.
  std::ofstream(path) << "{}";
  for (const auto& c : cases) {
    // The mode is set by chmod because the umask does not reduce it, as it would at creation. A
    // failure ends the test, since the file would keep the previous case's mode.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string warning = ProfileExposureWarning(path);
    if (c.warns) {
      EXPECT_EQ(warning, "profile " + path + " is readable by others; chmod 600 it") << std::oct << c.mode;
    } else {
      EXPECT_EQ(warning, "") << std::oct << c.mode;
    }
  }
}

TEST(ProfileExposureTest, FollowsLinksAndLeavesOtherFilesToTheRead) {
  testing::TempFolder dir("vexlo-profile-mode-");
  const std::string target = dir.File("office.json");
  std::ofstream(target) << "{}";
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  const std::string link = dir.File("link.json");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The warning names the path it was given, though the mode comes from the link's target.
  EXPECT_EQ(ProfileExposureWarning(link), "profile " + link + " is readable by others; chmod 600 it");

  const std::string fifo = dir.File("fifo.json");
  // Usual umasks leave a read bit here, so the file type is what keeps the warning away. The check
  // does not open the pipe, so it cannot block waiting for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ProfileExposureWarning(fifo), "");
  EXPECT_EQ(ProfileExposureWarning(dir.File("missing.json")), "");
  EXPECT_EQ(ProfileExposureWarning("/dev/null"), "");
}

}  // namespace
}  // namespace vexlo::cli
