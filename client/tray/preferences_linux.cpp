// Preference file location and the replacing move on Linux (used by tests only).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "client/tray/preferences.h"

namespace vexlo::tray {

std::string DefaultPreferenceFile() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::string(kNullDevice);
  return std::string(home) + "/.config/vexlo/korrin.ini";
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New("rename " + from + " " + to + ": " + std::generic_category().message(errno));
  }
  return {};
}

}  // namespace vexlo::tray
