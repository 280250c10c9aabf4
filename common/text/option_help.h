// The lines of one option in a program's usage text, and a check of a table of options.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlo::text {

// Whether no two rows of an options table (rows with a .name) have the same name.
template <typename Option, std::size_t N>
constexpr bool NamesAreUnique(const Option (&options)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (options[j].name == options[i].name) return false;
    }
  }
  return true;
}

// "  FLAGS" padded to column, then the help's first line; FLAGS alone on its line when it does not
// end before the column. Each further line of the help (split at '\n') starts at the column, and
// "{default}" in it stands for fallback. An empty help gives the line of FLAGS alone.
std::string OptionHelp(std::string_view flags, std::string_view help, std::string_view fallback, std::size_t column);

}  // namespace vexlo::text
