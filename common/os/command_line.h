// The command line that CreateProcessW takes, built from an argument vector. Portable, so that
// its rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexlo::os {

// The Windows command line for program and args: each element quoted so that the C runtime
// (CommandLineToArgvW rules) splits it back into exactly the same arguments.
std::wstring BuildWindowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);
std::wstring QuoteWindowsArgument(std::wstring_view arg);

}  // namespace vexlo::os
