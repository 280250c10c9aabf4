// Comparing program versions as releases write them: "1.0.2", "1.0.2.0", "1.1b2", "2.0-rc1".
// Portable.
#pragma once

#include <string_view>

namespace vexlo::updater {

// True for a non-empty text of digits, letters and the separators ".", "-", "_", "+" that
// holds at least one digit.
bool IsVersion(std::string_view text);

// Negative when a is older than b, zero when they are the same release, positive when a is
// newer. Versions are runs of digits (compared as numbers) and runs of letters (compared as
// text); separators only divide runs. Missing trailing numbers count as zero ("1.0" equals
// "1.0.0.0"); a release is newer than its pre-releases ("1.0" is newer than "1.0b1", and
// "1.0.1" newer than "1.0.1-rc2"); a number is newer than letters in the same place.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace vexlo::updater
