// The server's logins through a real PAM stack: the services of testdata/pam, loaded by the
// pam_wrapper preload (see CMakeLists.txt), never the host's /etc/pam.d.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/server_test_client.h"
#include "tests/support/log_capture.h"

namespace vexlo::server {
namespace {

using namespace std::chrono_literals;

class PamLoginTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    // Without the preload these services would be looked up in the host's PAM configuration.
    const char* wrapped = std::getenv("PAM_WRAPPER");
    const char* services = std::getenv("PAM_WRAPPER_SERVICE_DIR");
    ASSERT_TRUE(wrapped != nullptr && std::string(wrapped) == "1" && services != nullptr &&
                std::filesystem::exists(std::filesystem::path(services) / "vexlo-test"))
        << "run through ctest, which preloads pam_wrapper with the test's own services";
    options_.auth = ServerOptions::Auth::kPam;
    options_.pam_service = "vexlo-test";
  }
  // What the server sends instead of an open result when it cannot take a login now.
  static constexpr std::int64_t kClosed = -2;
  // The result code of one open request on a connection of its own, kClosed for the close
  // message; -1 without an answer. The connection stays up until the next call, so that an open
  // tunnel is still counted afterwards.
  std::int64_t OpenCode(const std::string& user, const std::string& password) {
    client_ = std::make_unique<TestClient>(server_->Port());
    TestClient& client = *client_;
    if (!client.Connected()) return -1;
    auto result = client.Open(user, password);
    if (result && result->Command == ste::TunnelCommandClose) return kClosed;
    if (!result || result->Command != ste::TunnelCommandOpenResult) return -1;
    return result->ResultCode;
  }
  std::unique_ptr<TestClient> client_;
};

TEST_F(PamLoginTest, AuthenticationAndAccountChecksDecideTheOpen) {
  struct Case {
    const char* name;
    const char* service;
    const char* user;
    const char* password;
    std::int64_t code;
  };
  const Case cases[] = {
      {"right password", "vexlo-test", "alice", "s3cret", 0},
      {"wrong password", "vexlo-test", "alice", "S3cret", kResultAuthenticationFailed},
      {"unknown user", "vexlo-test", "mallory", "s3cret", kResultAuthenticationFailed},
      {"empty password", "vexlo-test", "alice", "", kResultAuthenticationFailed},
      {"account of another service", "vexlo-test", "carol", "c4rol", kResultAuthenticationFailed},
      {"account refused (expired)", "vexlo-test-expired", "alice", "s3cret", kResultAuthenticationFailed},
      {"a prompt that would echo the answer", "vexlo-test-echo", "alice", "s3cret", kResultAuthenticationFailed},
      {"a service without a file", "vexlo-test-missing", "alice", "s3cret", kResultAuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo::testing::LogCapture log;
    device_ = std::make_shared<tun::FakeTapDevice>("srv0");
    options_.pam_service = c.service;
    StartServer();
    EXPECT_EQ(OpenCode(c.user, c.password), c.code);
    EXPECT_EQ(server_->OpenTunnels(), c.code == 0 ? 1u : 0u);
    server_.reset();
    if (c.password[0] != '\0') {
      EXPECT_EQ(log.Text().find(c.password), std::string::npos) << "a password in the log";
    }
  }
}

TEST_F(PamLoginTest, AModuleThatOutlastsTheWaitHoldsOnlyItsWorker) {
  vexlo::testing::LogCapture log;
  options_.login_wait = 1s;
  options_.login_workers = 2;
  StartServer();

  // slowpoke's stack runs a command of 4 s first: at the wait the login is overload, answered
  // with the close message (the client tries again later), not a refusal.
  EXPECT_EQ(OpenCode("slowpoke", "sl0w"), kClosed);
  EXPECT_EQ(server_->Snapshot().login_workers_held, 1u);
  EXPECT_EQ(server_->Snapshot().refused[static_cast<std::size_t>(Refusal::kLoginBusy)], 1u);
  EXPECT_TRUE(log.WaitFor("warning",
                          "a login check has run past its wait of 1.0 s: its worker is held until the check "
                          "returns (1 held)"));
  // The other worker serves the next login meanwhile.
  EXPECT_EQ(OpenCode("alice", "s3cret"), 0);
  // The held worker comes back when the module returns.
  EXPECT_TRUE(Eventually([&] { return server_->Snapshot().login_workers_held == 0; }));
  EXPECT_TRUE(Eventually(
      [&] { return log.Text().find("a login worker is free again after a check of") != std::string::npos; }));
  EXPECT_EQ(log.Text().find("sl0w"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::server
