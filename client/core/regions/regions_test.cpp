#include "client/core/regions/regions.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/core/settings.h"
#include "common/log/log.h"

namespace vexlo::regions {
namespace {

class CaptureWriter : public log::Writer {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    text_ += line;
    return true;
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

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
  auto capture = std::make_shared<CaptureWriter>();
  log::SetOutput(capture);
  log::SetLogLevel("debug");
  LogServerListResponse(200, "servers");
  LogServerListResponse(503, "busy");
  log::SetOutput(log::NewStreamWriter(stderr, false));
  log::SetLogLevel("info");
  EXPECT_NE(capture->Text().find("level=debug msg=\"[servers]\""), std::string::npos) << capture->Text();
  EXPECT_NE(capture->Text().find("level=error msg=\"non-200 status code: 503 body: busy\""), std::string::npos)
      << capture->Text();
}

TEST(Regions, RefreshWithABadAddressEndsAndJoins) {
  ServerListRefresh refresh("ftp://198.18.0.9/list");
  refresh.Start();
}

}  // namespace
}  // namespace vexlo::regions
