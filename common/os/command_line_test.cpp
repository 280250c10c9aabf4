// The Windows command line of an argument vector, against the C runtime's splitting rules.
#include "common/os/command_line.h"

#include <gtest/gtest.h>

namespace vexlo::os {
namespace {

TEST(QuoteWindowsArgument, RoundTripsThroughTheRuntimeRules) {
  struct Case {
    std::wstring_view in, out;
  };
  const Case cases[] = {
      {L"interface", L"interface"},
      {L"Ethernet 3", L"\"Ethernet 3\""},
      {L"", L"\"\""},
      {L"interface=Ethernet 3", L"\"interface=Ethernet 3\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(QuoteWindowsArgument(c.in) == c.out) << std::string(c.in.begin(), c.in.end());
  }
  // The program path is quoted by the same rules; without a space it stays bare.
  EXPECT_TRUE(BuildWindowsCommandLine(L"C:\\Windows\\system32\\netsh.exe", {L"interface", L"Ethernet 3"}) ==
              L"C:\\Windows\\system32\\netsh.exe interface \"Ethernet 3\"");
}

}  // namespace
}  // namespace vexlo::os
