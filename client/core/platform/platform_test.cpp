#include "client/core/platform/platform.h"

#include <gtest/gtest.h>

namespace vexlo::platform {
namespace {

TEST(Platform, ProductIdentity) {
  EXPECT_STREQ(ProductName, "Vexlo VPN Client");
  EXPECT_STREQ(ClientVersion, VEXLO_VERSION);  // the project version, as the build gives it to this test
}

TEST(Platform, ServiceLogFileIsNamedAfterProduct) {
  std::string path = ServiceLogFile();
  const std::string suffix = std::string(ProductName) + ".log";
  ASSERT_GE(path.size(), suffix.size());
  EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
#ifdef _WIN32
  EXPECT_NE(path.find("\\AppData\\Local\\"), std::string::npos) << path;
#else
  EXPECT_NE(path.find("/.local/state/vexlo/"), std::string::npos) << path;
#endif
}

}  // namespace
}  // namespace vexlo::platform
