// The system's error texts: its own sentence, no line break, and the error built on it.
#include "common/os/system_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace vexlo::os {
namespace {

TEST(SystemError, IsTheSystemsSentenceAfterWhatFailed) {
#ifdef _WIN32
  const std::uint32_t missing = ERROR_FILE_NOT_FOUND;
#else
  const std::uint32_t missing = ENOENT;
  EXPECT_EQ(ErrorText(missing), "No such file or directory");
#endif
  const std::string text = ErrorText(missing);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ');
  EXPECT_EQ(SystemError("open profile.json", missing).Message(), "open profile.json: " + text);
}

#ifdef _WIN32
TEST(SystemError, NamesACodeTheSystemHasNoTextFor) { EXPECT_EQ(ErrorText(0x2000FFFFu), "Windows error 536936447"); }
#endif

}  // namespace
}  // namespace vexlo::os
