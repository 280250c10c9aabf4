/*
 * Checks how a server list address is split or refused, where the address comes from, how a
 * response is logged, and that a refresh with an unusable address shuts down. No case needs a
 * network: parsing and logging are called directly, and the one refresh that starts is given a
 * scheme the getter turns down. The settings store is global to the process, so the test that
 * installs one removes it again.
 */
#include "client/core/regions/regions.h"

#include <gtest/gtest.h>

#include "client/core/settings.h"
#include "tests/support/log_capture.h"

namespace vexlo::regions {
namespace {

TEST(Regions, TakesApartOnlyPlainHttpsAddresses) {
  struct Case {
    const char* url;
    const char* host;  // null: refused
    std::uint16_t port = 0;
    const char* authority = nullptr;
    const char* path = nullptr;
  };
  // The accepted rows cover the defaults: no port gives 443, no path gives "/", and a fragment is
  // dropped while the query stays. The ports 0 and 65536 lie just outside the valid range on
  // either side.
  const Case cases[] = {
      {"https://update.example:8443/v1/servers?x=1", "update.example", 8443, "update.example:8443", "/v1/servers?x=1"},
      {"https://update.example", "update.example", 443, "update.example", "/"},
      {"https://update.example?x=1#top", "update.example", 443, "update.example", "/?x=1"},
      {"https://198.18.0.9/list#part", "198.18.0.9", 443, "198.18.0.9", "/list"},
      {"https://[2001:db8::1]:444/list", "2001:db8::1", 444, "[2001:db8::1]:444", "/list"},
      {"https://[2001:db8::1]/", "2001:db8::1", 443, "[2001:db8::1]", "/"},
      {"http://update.example/servers", nullptr},
      {"https:///servers", nullptr},
      {"", nullptr},
      {"https://user@update.example/", nullptr},
      {"https://update.example:/", nullptr},
      {"https://update.example:0/", nullptr},
      {"https://update.example:65536/", nullptr},
      {"https://update.example:44a/", nullptr},
      {"https://2001:db8::1/", nullptr},
      {"https://[2001:db8::1/", nullptr},
      {"https://[2001:db8::1]x/", nullptr},
      {"https://update.example/a b", nullptr},
      {"https://update.example/a\r\nX-Injected: 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpsTarget target;
    bool ok = ParseHttpsURL(c.url, target);
    // Compares both ways, so accepting a bad address fails just as refusing a good one does.
    ASSERT_EQ(ok, c.host != nullptr);
    if (ok) {
      EXPECT_EQ(target.Host, c.host);
      EXPECT_EQ(target.Port, c.port);
      EXPECT_EQ(target.Authority, c.authority);
      EXPECT_EQ(target.Path, c.path);
    }
  }
}

TEST(Regions, AddressComesFromTheSettingsKey) {
  auto store = std::make_shared<core::Registry>();
  core::InstallStore(store);
  EXPECT_EQ(ServerListURL(), kDefaultServerListURL);
  // Set after the store was installed, which shows that the address is looked up at each call and
  // not remembered.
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

// There is nothing to compare: the test passes if the destructor, which runs right after Start,
// cancels and joins without hanging or crashing.
TEST(Regions, RefreshWithABadAddressEndsAndJoins) {
  ServerListRefresh refresh("ftp://198.18.0.9/list");
  refresh.Start();
}

}  // namespace
}  // namespace vexlo::regions
