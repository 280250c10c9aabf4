// A minimal stand-in for the update framework with the five entry points the tray loads.
// It keeps the two callbacks and, asked for a check, says that no update feed is reachable.
// A deployment ships the real framework in its place.
#include <windows.h>

extern "C" {

using win_sparkle_can_shutdown_callback_t = int(__stdcall*)();
using win_sparkle_shutdown_request_callback_t = void(__stdcall*)();

namespace {
win_sparkle_can_shutdown_callback_t g_can_shutdown = nullptr;
win_sparkle_shutdown_request_callback_t g_shutdown_request = nullptr;
}  // namespace

__declspec(dllexport) void __stdcall win_sparkle_init() {}

__declspec(dllexport) void __stdcall win_sparkle_cleanup() {}

__declspec(dllexport) void __stdcall win_sparkle_check_update_with_ui() {
  MessageBoxW(nullptr, L"No update feed is reachable. Please try again later.", L"Software Update",
              MB_OK | MB_ICONINFORMATION);
}

__declspec(dllexport) void __stdcall win_sparkle_set_can_shutdown_callback(win_sparkle_can_shutdown_callback_t cb) {
  g_can_shutdown = cb;
}

__declspec(dllexport) void __stdcall win_sparkle_set_shutdown_request_callback(
    win_sparkle_shutdown_request_callback_t cb) {
  g_shutdown_request = cb;
}

}  // extern "C"
