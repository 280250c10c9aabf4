// Log file location for the Linux headless client.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/core/platform/platform.h"
#include "common/log/log.h"

namespace vexlo::platform {

std::string ServiceLogFile() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; a path built on it would be relative to the working directory.
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    if (user == nullptr) {
      log::Error("error getting current user: ", Error::New(errno ? std::strerror(errno) : "unknown user"));
      return "/dev/null";
    }
    home = user->pw_dir;
  }
  std::filesystem::path folder = std::filesystem::path(home) / ".local" / "state" / "vexlo";
  // The error code overload does not throw when the folder cannot be created, and the path is
  // returned all the same.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return (folder / (std::string(ProductName) + ".log")).string();
}

}  // namespace vexlo::platform
