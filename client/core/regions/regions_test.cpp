#include "client/core/regions/regions.h"

#include <gtest/gtest.h>

#include "client/core/settings.h"
#include "tests/support/log_capture.h"

namespace vexlo::regions {
namespace {

TEST(Regions, SplitsOnlyHttpsAddresses) {
  struct Case {
    const char* url;
    const char* origin;  // null: rejected
    const char* path;
  };
  const Case cases[] = {
      {"https://update.example:8443/v1/servers?x=1", "https://update.example:8443", "/v1/servers?x=1"},
      {"https://update.example", "https://update.example", "/"},
      {"http://update.example/servers", nullptr, nullptr},
      {"https:///servers", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string origin, path;
    bool ok = SplitURL(c.url, origin, path);
    EXPECT_EQ(ok, c.origin != nullptr);
    if (ok && c.origin) {
      EXPECT_EQ(origin, c.origin);
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(Regions, AddressComesFromTheSettingsKey) {
  auto store = std::make_shared<core::Registry>();
  core::InstallStore(store);
  EXPECT_EQ(ServerListURL(), kDefaultServerListURL);
  store->Set(kServerListURLKey, std::string("https://198.18.0.9/list"));
  EXPECT_EQ(ServerListURL(), "https://198.18.0.9/list");
  core::InstallStore(nullptr);
}

TEST(Regions, LogsResponsesByStatus) {
  vexlo::testing::LogCapture log;
  LogServerListResponse(200, "servers");
  LogServerListResponse(503, "busy");
  EXPECT_EQ(log.Count("debug", "[servers]"), 1) << log.Text();
  EXPECT_EQ(log.Count("error", "non-200 status code: 503 body: busy"), 1) << log.Text();
}

TEST(Regions, RefreshWithABadAddressEndsAndJoins) {
  ServerListRefresh refresh("ftp://198.18.0.9/list");
  refresh.Start();
}

}  // namespace
}  // namespace vexlo::regions
