/*
 * Exercises the registry and the Settings record together through the process-wide Store and
 * Settings. Before each test the fixture installs a fresh Registry with two keys and resets the
 * record. Tests add keys through registry_, which points to the same object as Store, so the
 * Settings getters see them at once, while the fields change only on Reload.
 */
#include "client/core/settings.h"

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace vexlo::core {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<Registry>();
    registry_->Set("log.level", std::string("debug"));
    registry_->Set("vpn.no_route", true);
    InstallStore(registry_);
    Settings = config{};
  }
  // Reload changes the process-wide log level, so it is put back for whatever test runs next.
  void TearDown() override { log::SetLogLevel("info"); }
  std::shared_ptr<Registry> registry_;
};

TEST_F(SettingsTest, ApplicationKeysOnly) {
  Settings.Reload();
  EXPECT_EQ(Settings.MaxRetries, 0);
  EXPECT_EQ(Settings.ConnectTimeout, 5);
  EXPECT_EQ(Settings.SocketPath, "");
  EXPECT_FALSE(Settings.Managed);
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  EXPECT_TRUE(Settings.GetBool("vpn.no_route"));
  EXPECT_TRUE(Settings.GetStringSlice("vpn.tls.cipher_suites").empty());
}

TEST_F(SettingsTest, ReloadReadsSetKeys) {
  struct Case { const char* key; std::int64_t value; std::int64_t retries; std::int64_t timeout; };
  const Case cases[] = {
      {"vpn.max_retries", 3, 3, 5},
      {"vpn.max_retries", 0, 0, 5},
      {"vpn.connect_timeout", 0, 0, 0},  // set to 0: the default applies only when unset
      {"VPN.Connect_Timeout", 12, 0, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Gives each case a new registry and record, so the 3 retries of the first case cannot carry
    // over into a later one.
    SetUp();
    registry_->Set(c.key, c.value);
    Settings.Reload();
    EXPECT_EQ(Settings.MaxRetries, c.retries);
    EXPECT_EQ(Settings.ConnectTimeout, c.timeout);
  }
}

TEST_F(SettingsTest, UnsetLogLevelSelectsInfo) {
  registry_ = std::make_shared<Registry>();
  InstallStore(registry_);
  // Starting at debug proves that Reload itself moves the level to info.
  log::SetLogLevel("debug");
  Settings.Reload();
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
}

TEST_F(SettingsTest, GetIntDefaults) {
  EXPECT_EQ(Settings.GetInt("nothing"), 0);
  // Only the first default counts; the 9 is ignored.
  EXPECT_EQ(Settings.GetInt("nothing", 7, 9), 7);
  registry_->Set("something", std::int64_t{4});
  EXPECT_EQ(Settings.GetInt("something", 7), 4);
}

TEST_F(SettingsTest, RegistryLayersAndTypes) {
  registry_->SetDefault("a.b", std::int64_t{1});
  EXPECT_EQ(registry_->GetInt("a.b"), 1);
  registry_->Set("a.b", std::int64_t{2});
  // Shows both rules at once: the override 2 beats the default 1, and the key matches in another
  // case.
  EXPECT_EQ(registry_->GetInt("A.B"), 2);
  registry_->Set("vpn.tls.cipher_suites", std::vector<std::string>{"X", "Y", "X"});
  // List order and the duplicate "X" must survive.
  EXPECT_EQ(Settings.GetStringSlice("vpn.tls.cipher_suites"), (std::vector<std::string>{"X", "Y", "X"}));
  EXPECT_FALSE(registry_->IsSet("unset"));
  EXPECT_EQ(registry_->GetString("unset"), "");
  EXPECT_FALSE(registry_->GetBool("unset"));
  EXPECT_EQ(registry_->GetDuration("unset"), Duration::zero());
  EXPECT_TRUE(registry_->GetStringMapString("unset").empty());
  registry_->Set("m", StringMap{{"k", "v"}});
  EXPECT_EQ(Settings.GetStringMapString("m").at("k"), "v");
  EXPECT_EQ(Settings.GetStringMap("m").size(), 1u);
}

}  // namespace
}  // namespace vexlo::core
