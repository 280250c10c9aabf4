#include "bench/loadgen/load_logic.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexlo::loadgen {
namespace {

namespace ste = simpletunnelext;

TEST(RetryDelay, DoublesFromTwoSecondsToAFixedCeilingSpreadByAQuarter) {
  struct Case {
    int failures;
    double unit;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {1, 0.0, 1500},     {1, 0.5, 2000},     {1, 0.999, 2499},  {2, 0.5, 4000},   {3, 0.0, 6000},
      {8, 0.5, 256000},   {9, 0.5, 256000},   {40, 1.0, 320000}, {0, 0.5, 2000},   {1, -1.0, 1500},
      {1, 7.0, 2500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.failures, c.unit).count(), c.want_ms) << c.failures << " failures, unit " << c.unit;
  }
}

ste::TunnelMessage Message(ste::TunnelCommand command, std::int64_t code = 0) {
  ste::TunnelMessage m;
  m.Command = command;
  m.ResultCode = static_cast<ste::TunnelOpenResult>(code);
  return m;
}

TEST(Judge, TheCloseMessageBeforeTheOpenResultIsBusyAndARefusalCodeIsFinal) {
  struct Case {
    ste::TunnelCommand command;
    std::int64_t code;
    bool opened;
    Verdict want;
  };
  const Case cases[] = {
      {ste::TunnelCommandClose, 0, false, Verdict::kBusy},
      {ste::TunnelCommandClose, 0, true, Verdict::kClosed},
      {ste::TunnelCommandOpenResult, 0, false, Verdict::kConnected},
      {ste::TunnelCommandOpenResult, 1, false, Verdict::kRefused},
      {ste::TunnelCommandOpenResult, 7, false, Verdict::kRefused},
      {ste::TunnelCommandOpenResult, 0, true, Verdict::kWait},
      {ste::TunnelCommandPing, 0, false, Verdict::kWait},
      {ste::TunnelCommandPackets, 0, true, Verdict::kWait},
      {static_cast<ste::TunnelCommand>(99), 0, false, Verdict::kWait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(Message(c.command, c.code), c.opened), c.want)
        << ste::ToText(c.command) << " code " << c.code << (c.opened ? " on an open tunnel" : "");
  }
}

}  // namespace
}  // namespace vexlo::loadgen
