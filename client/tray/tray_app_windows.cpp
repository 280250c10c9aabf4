// TrayApp on Windows: the message-only window, its procedure, the icon, menus and balloons.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include <cwchar>

#include "client/core/platform/platform.h"
#include "client/tray/tray_app.h"
#include "client/tray/tray_text.h"
#include "client/tray/update_framework.h"
#include "common/os/command_line.h"
#include "common/os/utf16.h"

namespace vexlo::tray {

// Runs the tray around a message-only window that receives what the icon and menus send and passes
// it to the TrayApp object. Run calls Open, and the menus and icon are built while CreateWindowExW
// is still running, through WM_CREATE and onWindowCreated. A click on the icon then opens the
// menu, the chosen command comes back as WM_COMMAND, and onMenuClicked gathers its details for
// Callback. Exit destroys the window, whose WM_DESTROY ends the loop; Cleanup and the destructor
// follow in that order.
struct TrayApp::NotifyIcon {
  NOTIFYICONDATAW data{};
};

namespace {

constexpr wchar_t kMutexName[] = L"VexloVPN";
constexpr wchar_t kClassName[] = L"VPNClientClass";
constexpr wchar_t kWindowName[] = L"VPNClientWindow";
// The shell knows the icon by window and number together, so CreateNotification has to repeat the
// pair that newTrayIcon registered.
constexpr UINT kIconId = 257;
constexpr UINT kIconCallback = WM_USER + 1;
// The record layout that ends with the item's GUID.
constexpr DWORD kNotifyIconSize = NOTIFYICONDATAW_V3_SIZE;
static_assert(kNotifyIconSize == 968, "notification-icon record of 968 bytes expected");
static_assert(sizeof(MENUITEMINFOW) == 80 && sizeof(WNDCLASSEXW) == 80 && sizeof(OPENFILENAMEW) == 152);

std::atomic<TrayApp*> g_tray{nullptr};
TrayApp* g_creating = nullptr;  // the object whose window is being created (main thread)

HINSTANCE Module() { return GetModuleHandleW(nullptr); }
HMENU AsMenu(MenuHandle menu) { return static_cast<HMENU>(menu); }
HWND AsWindow(WindowHandle window) { return static_cast<HWND>(window); }

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_CREATE arrives before Open can store g_tray, so g_creating stands in until CreateWindowExW
  // returns.
  TrayApp* tray = g_creating ? g_creating : g_tray.load();
  if (tray) {
    switch (message) {
      case WM_CREATE:
        tray->onWindowCreated(window);
        break;
      case WM_DESTROY:
        PostQuitMessage(0);
        break;
      case WM_CLOSE:
        DestroyWindow(window);
        break;
      case WM_COMMAND:
        tray->onMenuClicked(window, LOWORD(wparam));
        break;
      case kIconCallback:
        if (LOWORD(lparam) == WM_CONTEXTMENU || LOWORD(lparam) == WM_LBUTTONDOWN) tray->activateTrayMenu();
        break;
      default:
        break;
    }
  }
  // WM_CLOSE has destroyed the window already; the default handler would try again.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(window, message, wparam, lparam);
}

MENUITEMINFOW NewItemInfo(UINT mask) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = mask;
  return info;
}

// Inserts item i at position i, so the menu has to be empty beforehand: items already there would
// end up behind the new ones.
void fillMenuWithItems(HMENU menu, const std::vector<MenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    std::wstring label = os::Utf8ToWide(item.label);
    MENUITEMINFOW info = NewItemInfo(MIIM_ID);
    info.wID = item.id;
    if (item.isSeparator) {
      info.fMask |= MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    } else {
      info.fMask |= MIIM_STRING;
      info.dwTypeData = label.data();
      if (item.hSubMenu) {
        info.fMask |= MIIM_SUBMENU;
        info.hSubMenu = AsMenu(item.hSubMenu);
      }
      if (item.isDisabled) {
        info.fMask |= MIIM_STATE;
        info.fState = MFS_DISABLED;
      }
    }
    InsertMenuItemW(menu, static_cast<UINT>(i), TRUE, &info);
  }
}

HMENU newMenuFromItems(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  fillMenuWithItems(menu, items);
  return menu;
}

MenuItem Separator() { return MenuItem{0, "", nullptr, false, true}; }

// Adds the icon; on failure answers an empty record and the error.
Result<NOTIFYICONDATAW> newTrayIcon(HWND window) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = kNotifyIconSize;
  nid.hWnd = window;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kIconCallback;
  nid.hIcon = LoadIconW(Module(), MAKEINTRESOURCEW(kIconGroup));
  if (Shell_NotifyIconW(NIM_ADD, &nid)) {
    nid.uVersion = NOTIFYICON_VERSION;
    if (Shell_NotifyIconW(NIM_SETVERSION, &nid)) return nid;
  }
  return Error::New("Unable to create tray icon.");
}

// Opens the log in the application associated with its type. rundll32 is taken from the
// system folder the OS reports, never from a path that the environment could redirect.
void OpenLogFile(const std::string& log_file) {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // Zero means failure, and a length of MAX_PATH or more is the size that would have been needed;
  // in both cases the log is not opened.
  if (length == 0 || length >= MAX_PATH) return;
  std::wstring program = std::wstring(system, length) + L"\\rundll32.exe";
  // CreateProcessW may write to its command line, so this has to be a modifiable string.
  std::wstring command = os::QuoteWindowsArgument(program) + L" url.dll,FileProtocolHandler " + os::QuoteWindowsArgument(os::Utf8ToWide(log_file));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

TrayApp* CurrentTray() { return g_tray.load(); }

std::vector<MenuItem> serverMenuItems(const std::vector<std::string>& servers) {
  std::vector<MenuItem> items;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Server 0 becomes command 120 and server 2 becomes 122; onMenuClicked subtracts the same base
    // to get the index back.
    items.push_back(MenuItem{static_cast<std::uint32_t>(kCmdFirstServer + i), servers[i], nullptr, false, false});
  }
  return items;
}

TrayApp::TrayApp(std::vector<std::string> servers, callback_t callback)
    : Servers(std::move(servers)), Callback(std::move(callback)), nid_(std::make_unique<NotifyIcon>()) {}

TrayApp::~TrayApp() {
  // Unregistered first, so that destroying a window left open posts no quit message.
  if (g_tray.load() == this) g_tray.store(nullptr);
  // After Exit the handle is stale, hence IsWindow. DestroyWindow works only on the thread that
  // created the window, so the object must be destroyed there.
  if (hWndMessage && IsWindow(AsWindow(hWndMessage))) DestroyWindow(AsWindow(hWndMessage));
  if (hMenu) DestroyMenu(AsMenu(hMenu));  // and with it both submenus
  UnregisterClassW(kClassName, Module());
  if (mutex_) CloseHandle(mutex_);
}

Result<void> TrayApp::CreateSingleInstanceMutex() {
  // Run comes here again after an early check; without this line the process would find its own
  // mutex and refuse to start.
  if (mutex_) return {};
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // For a name already in use CreateMutexW still returns a valid handle, so the last error
  // decides, and that handle has to be closed.
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (mutex) CloseHandle(mutex);
    return Error::New("another instance is already running");
  }
  mutex_ = mutex;
  return {};
}

Result<void> TrayApp::Open() {
  if (auto mutex = CreateSingleInstanceMutex(); !mutex) return mutex;

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = Module();
  window_class.lpszClassName = kClassName;
  if (!RegisterClassExW(&window_class)) return Error::New("Unable to register window class.");

  g_creating = this;
  HWND window = CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Module(), nullptr);
  g_creating = nullptr;
  if (!window) return Error::New("Unable to create window.");

  hWndMessage = window;
  // Stored before WinSparkleInit, so that an update callback finds the tray through CurrentTray.
  g_tray.store(this);
  WinSparkleInit();
  return {};
}

Result<void> TrayApp::Run() {
  if (auto opened = Open(); !opened) return opened;
  if (OnLoopStartForTesting) OnLoopStartForTesting();
  MSG message;
  // GetMessageW answers 0 for the quit message and -1 for an error; both end the loop, and Run
  // reports success.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return {};
}

void TrayApp::onWindowCreated(WindowHandle window) {
  hWnd = window;
  hMenu = newTrayMenu();
  auto icon = newTrayIcon(AsWindow(window));
  nid_->data = icon ? *icon : NOTIFYICONDATAW{};
  // A status event may have come before the menu existed.
  if (connected.load()) SetConnected(true);
}

// Built from the inside out, since a parent item needs its submenu's handle. serverMenu is kept as
// a member for SetServerList to refill.
MenuHandle TrayApp::newTrayMenu() {
  serverMenu = newMenuFromItems(serverMenuItems(Servers));
  HMENU advanced = newMenuFromItems({
      MenuItem{kCmdMeasurePing, "Measure Ping Latency", nullptr, true, false},
      MenuItem{kCmdRunOnStartup, "Run on Startup", nullptr, true, false},
      Separator(),
      MenuItem{kCmdOpenLogFile, "Open Log File...", nullptr, false, false},
      Separator(),
      MenuItem{kCmdImportProfile, "Import Configuration Profile...", nullptr, false, false},
  });
  return newMenuFromItems({
      MenuItem{kCmdTitle, std::string(platform::ProductName) + " " + platform::ClientVersion, nullptr, true, false},
      Separator(),
      MenuItem{kCmdConnect, "Connect", nullptr, false, false},
      MenuItem{kCmdConnectTo, "Connect To...", serverMenu, true, false},
      Separator(),
      MenuItem{kCmdCheckForUpdate, "Check for Update...", nullptr, false, false},
      MenuItem{kCmdAdvanced, "Advanced", advanced, false, false},
      Separator(),
      MenuItem{kCmdExit, "Exit", nullptr, false, false},
  });
}

void TrayApp::activateTrayMenu() {
  POINT cursor{};
  GetCursorPos(&cursor);
  // Without the foreground window the menu would stay open when the user clicks elsewhere.
  // TrackPopupMenuEx returns once the menu closes, and the choice arrives separately as
  // WM_COMMAND.
  SetForegroundWindow(AsWindow(hWnd));
  TrackPopupMenuEx(AsMenu(hMenu), 0, cursor.x, cursor.y, AsWindow(hWnd), nullptr);
}

// Flips the check mark and answers the new state; an item that is not found also gives false.
// Lookup is by command, which searches submenus, so the main menu serves for items under Advanced.
bool TrayApp::handleCheckbox(MenuHandle menu, unsigned id) {
  MENUITEMINFOW info = NewItemInfo(MIIM_STATE);
  if (!GetMenuItemInfoW(AsMenu(menu), id, FALSE, &info)) return false;
  info.fState ^= MFS_CHECKED;
  SetMenuItemInfoW(AsMenu(menu), id, FALSE, &info);
  return (info.fState & MFS_CHECKED) != 0;
}

// Empty when the user cancels or the dialog fails, which includes a path that does not fit 256
// units with its terminator.
std::string TrayApp::openFileDialog() {
  wchar_t file[256] = {};
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = AsWindow(hWnd);
  dialog.hInstance = Module();
  dialog.lpstrFile = file;
  dialog.nMaxFile = 256;
  dialog.lpstrTitle = L"Select configuration profile";
  if (!GetOpenFileNameW(&dialog)) return {};
  return os::WideToUtf8(file);
}

// Callback also hears of commands without a branch here, with default Params. For Exit it runs
// after the window is destroyed but before the loop ends. Fixed commands stop at 110, so 122 is a
// server and gives ServerIndex 2.
void TrayApp::onMenuClicked(WindowHandle window, unsigned id) {
  Params params;
  if (id == kCmdMeasurePing || id == kCmdRunOnStartup) {
    params.IsChecked = handleCheckbox(hMenu, id);
  } else if (id == kCmdImportProfile) {
    params.FilePath = openFileDialog();
  } else if (id == kCmdExit) {
    DestroyWindow(AsWindow(window));
  } else if (id == kCmdOpenLogFile) {
    OpenLogFile(logFile_);
  } else if (id >= kCmdFirstServer) {
    params.IsServer = true;
    params.ServerIndex = static_cast<std::int64_t>(id) - kCmdFirstServer;
  }
  if (Callback) Callback(id, std::move(params));
}

void TrayApp::SetConnected(bool value) {
  // The flag is stored first: before the menu exists the label change has no effect, and
  // onWindowCreated repeats it. The command stays kCmdConnect under either label.
  connected.store(value);
  std::wstring label = value ? L"Disconnect" : L"Connect";
  MENUITEMINFOW info = NewItemInfo(MIIM_STRING);
  info.dwTypeData = label.data();
  SetMenuItemInfoW(AsMenu(hMenu), kCmdConnect, FALSE, &info);
}

void TrayApp::SetServerList(std::vector<std::string> servers) {
  Servers = std::move(servers);
  // Deleting position 0 shifts the rest up, so the loop ends when the menu is empty. The submenu
  // itself stays, as its parent item holds the handle.
  while (DeleteMenu(AsMenu(serverMenu), 0, MF_BYPOSITION)) {
  }
  fillMenuWithItems(AsMenu(serverMenu), serverMenuItems(Servers));
}

void TrayApp::SetUpdateString(std::string text) {
  // A filled updateString means an earlier call added an update item, so a new text replaces that
  // item and an empty one removes it.
  if (!updateString.empty()) DeleteMenu(AsMenu(hMenu), kCmdUpdate, MF_BYCOMMAND);
  if (!text.empty()) {
    std::wstring label = os::Utf8ToWide(text);
    MENUITEMINFOW info = NewItemInfo(MIIM_ID | MIIM_STRING);
    info.wID = kCmdUpdate;
    info.dwTypeData = label.data();
    InsertMenuItemW(AsMenu(hMenu), kCmdAdvanced, FALSE, &info);
  }
  updateString = std::move(text);
}

void TrayApp::CreateNotification(std::string_view title, std::string_view text) {
  // A record of its own rather than nid_, so a call from another task does not touch shared data;
  // NIF_INFO limits the change to the balloon.
  NOTIFYICONDATAW nid{};
  nid.cbSize = kNotifyIconSize;
  nid.hWnd = AsWindow(hWnd);
  nid.uID = kIconId;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = BalloonIcon(title, text);
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  UnicodeStrcpy(std::span<char16_t>(reinterpret_cast<char16_t*>(nid.szInfo), std::size(nid.szInfo)), text);
  UnicodeStrcpy(std::span<char16_t>(reinterpret_cast<char16_t*>(nid.szInfoTitle), std::size(nid.szInfoTitle)),
                title);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void TrayApp::Cleanup() {
  WinSparkleCleanup();
  // After Run the window is already destroyed; the record saved in onWindowCreated still
  // identifies the icon to remove.
  Shell_NotifyIconW(NIM_DELETE, &nid_->data);
}

void TrayApp::CheckForUpdate() { WinSparkleCheckUpdate(); }

}  // namespace vexlo::tray
