// Log file location on Windows: the user's local application data folder.
#include <windows.h>
#include <userenv.h>

#include <string>

#include "client/core/platform/platform.h"
#include "common/log/log.h"

namespace vexlo::platform {
namespace {

std::string Narrow(const std::wstring& wide) {
  // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
  if (wide.empty()) return {};
  // The first call only measures. The length is passed explicitly, so the size counts no
  // terminating null and fits the string exactly.
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

Result<std::string> HomeDirectory() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error::New("OpenProcessToken failed: error " + std::to_string(GetLastError()));
  }
  wchar_t buffer[MAX_PATH];
  // Counted in characters, not bytes, as GetUserProfileDirectoryW expects.
  DWORD size = MAX_PATH;
  BOOL ok = GetUserProfileDirectoryW(token, buffer, &size);
  // Read before CloseHandle, which may overwrite the thread's last error.
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return Error::New("GetUserProfileDirectory failed: error " + std::to_string(code));
  return Narrow(buffer);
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
