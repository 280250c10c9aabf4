// The service's firewall record over a recording backend.
#include "client/core/firewall/firewall.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vexlo::firewall {
namespace {

// Checks the firewall record by the calls that reach a backend and the lines that reach the log.
// The fixture puts a recording backend in the process-wide slot before each test and puts the
// former one back afterwards, so tests do not affect each other. Each call appends one step, such
// as "apply tun0 default", which lets a test compare the whole sequence at once.
class RecordingBackend final : public Backend {
 public:
  Error Apply(const core::TunnelFacts& facts) override {
    steps.push_back("apply " + facts.Interface + (facts.DefaultRoute ? " default" : " split"));
    return apply_error;
  }
  void Remove() override { steps.push_back("remove"); }

  Error apply_error;
  std::vector<std::string> steps;
};

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetBackend(backend_); }
  void TearDown() override { SetBackend(previous_); }

  vexlo::testing::LogCapture log_;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::shared_ptr<Backend> previous_;
  Firewall firewall_;
};

TEST_F(FirewallTest, EnableHandsTheFactsOnAndDisableTakesThemBack) {
  firewall_.Disable();  // nothing enabled yet: the backend is not asked
  EXPECT_TRUE(backend_->steps.empty());
  EXPECT_EQ(log_.Count("debug", "[DISABLE FIREWALL]"), 0);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(firewall_.Enable({"tun0", true, {"198.18.5.53"}}));
  EXPECT_TRUE(firewall_.Enabled());
  EXPECT_TRUE(firewall_.BlockInsecure());
  // A reconnect hands the facts on again; the backend decides whether anything changes.
  EXPECT_FALSE(firewall_.Enable({"tun0", true, {}}));
  firewall_.Disable();
  // The second Disable finds nothing enabled, so the lists below hold one "remove" and one log
  // line.
  firewall_.Disable();
  EXPECT_FALSE(firewall_.Enabled());
  EXPECT_EQ(backend_->steps, (std::vector<std::string>{"apply tun0 default", "apply tun0 default", "remove"}));
  EXPECT_EQ(log_.Count("debug", "[ENABLE FIREWALL]"), 2);
  EXPECT_EQ(log_.Count("debug", "[DISABLE FIREWALL]"), 1);
}

TEST_F(FirewallTest, ABackendThatFailsNamesTheCauseAndIsStillCleanedUp) {
  backend_->apply_error = Error::New("FwpmFilterAdd0: error 0x80320009");
  Error err = firewall_.Enable({"tun0", true, {}});
  EXPECT_EQ(err.Message(), "leak protection could not be set up: FwpmFilterAdd0: error 0x80320009");
  // Enable failed but left the record enabled, which is why "remove" follows the failed apply.
  firewall_.Disable();
  EXPECT_EQ(backend_->steps, (std::vector<std::string>{"apply tun0 default", "remove"}));
}

TEST_F(FirewallTest, WithoutABackendNothingIsTouched) {
  // Empties the slot that SetUp filled; backend_ stays alive in the fixture, so its empty step
  // list can still be checked.
  SetBackend(nullptr);
  EXPECT_FALSE(firewall_.Enable({"tun0", false, {}}));
  EXPECT_FALSE(firewall_.BlockInsecure());
  firewall_.Disable();
  EXPECT_EQ(log_.Count("debug", "[ENABLE FIREWALL]"), 1);
  // Without a backend the record is still kept, so Disable gets past its check and logs.
  EXPECT_EQ(log_.Count("debug", "[DISABLE FIREWALL]"), 1);
  EXPECT_TRUE(backend_->steps.empty());
}

}  // namespace
}  // namespace vexlo::firewall
