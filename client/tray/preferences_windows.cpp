// Preference file location and the replacing move on Windows.
#include <windows.h>
#include <userenv.h>

#include <string>

#include "client/tray/preferences.h"
#include "common/log/log.h"

namespace vexlo::tray {
namespace {

// Finds the preference file under the profile folder of the account that runs the process and puts
// a finished temporary file in its place. Paths are UTF-8 outside and UTF-16 at the system calls,
// so Wide and Narrow convert at that border; each measures first, then fills a string of that
// size.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

Error LastError(const std::string& what) {
  return Error::New(what + ": error " + std::to_string(GetLastError()));
}

Result<std::string> HomeDirectory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError("OpenProcessToken");
  wchar_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  BOOL ok = GetUserProfileDirectoryW(token, buffer, &size);
  // The error is taken before CloseHandle, which may change the last error code.
  Error error = ok ? Error() : LastError("GetUserProfileDirectory");
  CloseHandle(token);
  if (!ok) return error;
  return Narrow(buffer);
}

}  // namespace

// Without a home folder the null device is returned, so callers still get a path and Save refuses
// to write to it.
std::string DefaultPreferenceFile() {
  auto home = HomeDirectory();
  if (!home) {
    log::Error("error getting current user: ", home.error());
    return std::string(kNullDevice);
  }
  return *home + "\\AppData\\Local\\korrin.ini";
}

// With write-through the call returns only after the move has reached the disk.
Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  // One step: there is never a moment without a preference file.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename " + from + " " + to);
  }
  return {};
}

}  // namespace vexlo::tray
