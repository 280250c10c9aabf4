// Windows command lines quoted for the C runtime's parser.
#include "common/os/command_line.h"

namespace vexlo::os {

std::wstring QuoteWindowsArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  // Backslashes are literal except directly before a quote, where each one must be doubled;
  // the same holds for the run of backslashes before the closing quote.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring BuildWindowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = QuoteWindowsArgument(program);
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace vexlo::os
