// Preference file location and the replacing move on Windows.
#include <windows.h>
#include <userenv.h>

#include <string>

#include "client/tray/preferences.h"
#include "common/log/log.h"
#include "common/os/utf16.h"

namespace vexlo::tray {
namespace {

// Finds the preference file under the profile folder of the user who owns the process token, and
// falls back to kNullDevice with a logged error when that folder cannot be found; RenameReplacing
// moves one file over another.
Error LastError(const std::string& what) {
  return Error::New(what + ": error " + std::to_string(GetLastError()));
}

Result<std::string> HomeDirectory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError("OpenProcessToken");
  wchar_t buffer[MAX_PATH];
  // Counted in wide characters, terminator included; a longer path makes the call fail.
  DWORD size = MAX_PATH;
  BOOL ok = GetUserProfileDirectoryW(token, buffer, &size);
  // The error is taken before CloseHandle, which could replace the thread's last error code.
  Error error = ok ? Error() : LastError("GetUserProfileDirectory");
  CloseHandle(token);
  if (!ok) return error;
  return os::WideToUtf8(buffer);
}

}  // namespace

std::string DefaultPreferenceFile() {
  auto home = HomeDirectory();
  if (!home) {
    log::Error("error getting current user: ", home.error());
    return std::string(kNullDevice);
  }
  return *home + "\\AppData\\Local\\korrin.ini";
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  // One step: there is never a moment without a preference file.
  if (!MoveFileExW(os::Utf8ToWide(from).c_str(), os::Utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename " + from + " " + to);
  }
  return {};
}

}  // namespace vexlo::tray
