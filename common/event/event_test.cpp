#include "common/event/event.h"

#include <gtest/gtest.h>
#include <chrono>

#include <regex>

#include "common/errors/vpn_error.h"

namespace vexlo {
namespace {

using event::VPNStatus;

TEST(VPNStatus, TextForms) {
  struct Case { std::int64_t value; const char* text; };
  // The last two rows lie just outside the enumerators, above and below, and cover the numeric
  // fallback.
  const Case cases[] = {{0, "Invalid"}, {1, "Initializing"}, {2, "Disconnected"}, {3, "Connecting"},
                        {4, "Connected"}, {5, "Reasserting"}, {6, "Disconnecting"}, {7, "Shutdown"},
                        {8, "Error"}, {9, "<9>"}, {-1, "<-1>"}};
  for (const auto& c : cases) EXPECT_EQ(event::ToText(static_cast<VPNStatus>(c.value)), c.text);
}

TEST(NewStatus, MakesPlainStatusEvent) {
  // The same clock as the event's: std::time reads the kernel's coarse clock, which can still
  // show the previous second when the precise one has already moved on.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = now();
  auto e = event::NewStatus(VPNStatus::Connected);
  EXPECT_GE(e.Time, before);
  EXPECT_LE(e.Time, now());
  EXPECT_EQ(e.Type, "status");
  EXPECT_FALSE(e.Fatal);
  EXPECT_FALSE(e.Error);
  EXPECT_TRUE(std::regex_match(e.String(), std::regex(
      R"(VPNStatusEvent\[Status=Connected VPNEvent\[Time=\d+ Type=status Fatal=false Error=<nil>\]\])")))
      << e.String();
  e.Error = errors::NewVPNError("auth_fail", "authentication failed");
  EXPECT_NE(e.String().find("Error=authentication failed]"), std::string::npos);
}

}  // namespace
}  // namespace vexlo
