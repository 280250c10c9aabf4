// The tray program's window, seen from outside, for the installer test under Wine:
//   tray_window_tool wait-open MILLISECONDS   exit 0 once the program's tray window exists,
//                                             printing the full path of the program that owns
//                                             it; 1 at the deadline
//   tray_window_tool stubborn MILLISECONDS    a window of the same class and name that ignores
//                                             WM_CLOSE, as a copy that hangs would; it leaves by
//                                             itself (exit 3) at the deadline unless ended
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kClass[] = L"VPNClientClass";
constexpr wchar_t kWindow[] = L"VPNClientWindow";

// The program that owns the window, or empty text when it cannot be asked.
std::wstring OwnerPath(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  std::wstring owner;
  if (QueryFullProcessImageNameW(process, 0, path, &size)) owner.assign(path, size);
  CloseHandle(process);
  return owner;
}

int WaitOpen(DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, kClass, kWindow)) {
      std::printf("%ls\n", OwnerPath(window).c_str());
      return 0;
    }
    if (GetTickCount64() >= deadline) break;
    Sleep(100);
  }
  std::fputs("no tray window at the deadline\n", stderr);
  return 1;
}

LRESULT CALLBACK StubbornProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) return 0;  // asked to close: ignored
  if (message == WM_TIMER) PostQuitMessage(3);
  return DefWindowProcW(window, message, wparam, lparam);
}

int Stubborn(DWORD timeout_ms) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = StubbornProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClass;
  if (RegisterClassExW(&window_class) == 0) return 2;
  HWND window = CreateWindowExW(0, kClass, kWindow, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
  if (window == nullptr) return 2;
  SetTimer(window, 1, timeout_ms, nullptr);
  std::puts("stubborn window open");
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return static_cast<int>(message.wParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"wait-open") == 0) return WaitOpen(std::wcstoul(argv[2], nullptr, 10));
  if (argc == 3 && std::wcscmp(argv[1], L"stubborn") == 0) return Stubborn(std::wcstoul(argv[2], nullptr, 10));
  std::fputs("usage: tray_window_tool wait-open|stubborn MILLISECONDS\n", stderr);
  return 2;
}
