#include "common/text/option_help.h"

namespace vexlo::text {

std::string OptionHelp(std::string_view flags, std::string_view help, std::string_view fallback, std::size_t column) {
  constexpr std::string_view kDefault = "{default}";
  std::string out = "  ";
  out += flags;
  if (help.empty()) return out + "\n";
  const std::string indent(column, ' ');
  out += out.size() < column ? std::string(column - out.size(), ' ') : "\n" + indent;
  for (std::size_t i = 0; i < help.size();) {
    if (help.substr(i).starts_with(kDefault)) {
      out += fallback;
      i += kDefault.size();
    } else if (help[i] == '\n') {
      out += "\n" + indent;
      ++i;
    } else {
      out += help[i++];
    }
  }
  return out + "\n";
}

}  // namespace vexlo::text
