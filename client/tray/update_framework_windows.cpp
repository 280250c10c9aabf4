// The update framework, resolved at start from the program's folder.
#include <windows.h>

#include <string>

#include "client/tray/tray_app.h"
#include "client/tray/update_framework.h"
#include "common/log/log.h"

namespace vexlo::tray {
namespace {

using Procedure = void(__stdcall*)();
using Callback = int(__stdcall*)();
using SetCallback = void(__stdcall*)(Callback);

// Loads WinSparkle.dll, keeps its procedures in one process-wide table and passes the tray's calls
// on to them. LoadUpdateFramework has to fill the table before WinSparkleInit starts the framework
// and registers the two callbacks. When the framework wants the program to end, its callback posts
// WM_CLOSE to the tray window, and the tray then leaves its message loop as usual.
struct Framework {
  Procedure init = nullptr;
  Procedure cleanup = nullptr;
  Procedure check_update_with_ui = nullptr;
  SetCallback set_can_shutdown_callback = nullptr;
  SetCallback set_shutdown_request_callback = nullptr;
};
Framework g_framework;  // written once at start, before any other thread exists

// These two give the callbacks the __stdcall convention that the registration procedures expect.
int __stdcall CanShutdown() { return winSparkleCanShutdownCb(); }
int __stdcall ShutdownRequest() { return winSparkleShutdownRequestCb(); }

template <typename F>
bool Resolve(HMODULE library, const char* name, F& out) {
  // GetProcAddress returns null for an unknown name, which then becomes the false result. The
  // detour through void* allows the cast to the procedure's real type.
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return out != nullptr;
}

// The folder of the running program, with its trailing backslash.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that is cut off returns the full buffer size, so only a smaller length is a complete
    // path. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

}  // namespace

Result<void> LoadUpdateFramework() {
  // A full path: the library is never looked for in the working folder or on PATH.
  std::wstring path = ProgramFolder() + L"WinSparkle.dll";
  // With this flag the libraries that WinSparkle.dll itself needs are searched for in its folder
  // instead of the program's.
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) return Error::New("Failed to load WinSparkle.dll: error " + std::to_string(GetLastError()));
  Framework framework;
  // All the lookups run while this list is built; the loop then reports the first missing name in
  // list order.
  for (auto [name, ok] : {
           std::pair{"win_sparkle_init", Resolve(library, "win_sparkle_init", framework.init)},
           std::pair{"win_sparkle_cleanup", Resolve(library, "win_sparkle_cleanup", framework.cleanup)},
           std::pair{"win_sparkle_check_update_with_ui",
                     Resolve(library, "win_sparkle_check_update_with_ui", framework.check_update_with_ui)},
           std::pair{"win_sparkle_set_can_shutdown_callback",
                     Resolve(library, "win_sparkle_set_can_shutdown_callback", framework.set_can_shutdown_callback)},
           std::pair{"win_sparkle_set_shutdown_request_callback",
                     Resolve(library, "win_sparkle_set_shutdown_request_callback",
                             framework.set_shutdown_request_callback)},
       }) {
    if (!ok) return Error::New(std::string("Failed to find ") + name + " procedure in WinSparkle.dll");
  }
  // Copied only once every procedure was found, so the table is either empty or complete. That is
  // why WinSparkleInit tests init alone before it uses the others.
  g_framework = framework;
  return {};
}

void WinSparkleInit() {
  if (!g_framework.init) return;
  g_framework.init();
  // The registration procedures return nothing; the numbers only show that the call was made.
  g_framework.set_can_shutdown_callback(CanShutdown);
  // Read before the log calls, which could change the thread's last error.
  DWORD error = GetLastError();
  log::Debug("sparkle can shtudown callback: err: ", error);
  log::Debug("sparkle can shtudown callback: x: ", 0);
  log::Debug("sparkle can shtudown callback: ret: ", 0);
  g_framework.set_shutdown_request_callback(ShutdownRequest);
  error = GetLastError();
  log::Debug("sparkle shtudown request callback: err: ", error);
  log::Debug("sparkle shtudown request callback: x: ", 0);
  log::Debug("sparkle shtudown request callback: ret: ", 0);
}

void WinSparkleCheckUpdate() {
  if (g_framework.check_update_with_ui) g_framework.check_update_with_ui();
}

void WinSparkleCleanup() {
  if (g_framework.cleanup) g_framework.cleanup();
}

int winSparkleCanShutdownCb() {
  log::Debug("WinSparkle calling us to see if we can shutdown");
  return 1;
}

int winSparkleShutdownRequestCb() {
  log::Info("shutting down due to update installation");
  // Posted because only the thread that created a window may destroy it, and this runs on the
  // framework's thread. CurrentTray is null while no tray is registered, and then nothing is
  // posted.
  if (TrayApp* tray = CurrentTray()) PostMessageW(static_cast<HWND>(tray->hWndMessage), WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace vexlo::tray
