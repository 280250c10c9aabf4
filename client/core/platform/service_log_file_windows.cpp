// Log file location on Windows: the user's local application data folder.
#include <windows.h>
#include <userenv.h>

#include <string>

#include "client/core/platform/platform.h"
#include "common/log/log.h"
#include "common/os/utf16.h"

namespace vexlo::platform {
namespace {

// Builds the log path from the profile folder of the user the process runs as, asked of Windows
// through the process token. A failed lookup is logged and turned into the null device, so callers
// always get a usable name.
Result<std::string> HomeDirectory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error::New("OpenProcessToken failed: error " + std::to_string(GetLastError()));
  }
  wchar_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  BOOL ok = GetUserProfileDirectoryW(token, buffer, &size);
  // Read before CloseHandle, which may overwrite the thread's last error.
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return Error::New("GetUserProfileDirectory failed: error " + std::to_string(code));
  return os::WideToUtf8(buffer);
}

}  // namespace

std::string ServiceLogFile() {
  auto home = HomeDirectory();
  if (!home) {
    log::Error("error getting current user: ", home.error());
    return "NUL";
  }
  return *home + "\\AppData\\Local\\" + ProductName + ".log";
}

}  // namespace vexlo::platform
