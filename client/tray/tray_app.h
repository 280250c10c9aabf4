// TrayApp: the hidden window, the notification-area icon with its menus, balloon
// notifications, the prompts, the preference file and the update check. Windows only.
//
// Threads: Run, the window procedure, the menus, onMenuClicked with the callback, the
// prompts, SetServerList, SetUpdateString and Cleanup run on the main thread.
// SetConnected and CreateNotification may also be called from another task: they only make
// window-system calls that are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/tray/preferences.h"
#include "common/errors/error.h"

namespace vexlo::tray {

// Window-system handles, kept opaque so that this header needs no OS header.
using WindowHandle = void*;
using MenuHandle = void*;

// Menu command identifiers.
inline constexpr unsigned kCmdTitle = 100;
inline constexpr unsigned kCmdConnect = 101;
inline constexpr unsigned kCmdConnectTo = 102;
inline constexpr unsigned kCmdCheckForUpdate = 103;
inline constexpr unsigned kCmdUpdate = 104;
inline constexpr unsigned kCmdAdvanced = 105;
inline constexpr unsigned kCmdMeasurePing = 106;
inline constexpr unsigned kCmdRunOnStartup = 107;
inline constexpr unsigned kCmdImportProfile = 108;
inline constexpr unsigned kCmdExit = 109;
inline constexpr unsigned kCmdOpenLogFile = 110;
inline constexpr unsigned kCmdFirstServer = 120;

// Resource identifiers of the program's file.
inline constexpr int kIconGroup = 8;
inline constexpr int kPasswordDialog = 130;
inline constexpr int kPasswordEdit = 1002;

struct MenuItem {
  std::uint32_t id = 0;  // 0 for separators
  std::string label;
  MenuHandle hSubMenu = nullptr;
  bool isDisabled = false;
  bool isSeparator = false;
};

// What the tray learnt about a command before handing it on; a new one for every command.
struct Params {
  bool IsChecked = false;
  bool IsServer = false;
  std::int64_t ServerIndex = 0;
  std::string FilePath;
};

using callback_t = std::function<void(std::int64_t id, Params params)>;

// Credentials entered in the credential prompt. The password is a secret: never log it.
struct Credentials {
  std::string Username;
  std::string Password;
};

// What the credential UI's prompt answered: its return code (0 when the user chose OK, 1223
// when they cancelled), the thread's last error after it, and after OK the packed credentials
// (a secret, in the credential UI's own packing).
struct CredentialUiAnswer {
  std::uint32_t returned = 0;
  std::uint32_t last_error = 0;
  std::vector<std::uint8_t> packed;
};
// What unpacking answered: the call's return value (1 when the fields were filled) and the
// thread's last error after it.
struct CredentialUnpackResult {
  int returned = 0;
  std::uint32_t last_error = 0;
};
// The two calls the credential prompt makes into the Windows credential UI.
struct CredentialUiCalls {
  // The prompt for a user name and password, shown with a caption and a message.
  std::function<CredentialUiAnswer(const std::string& caption, const std::string& message)> prompt;
  // Unpacks the prompt's answer into the user name, domain and password fields, each given
  // with its size in UTF-16 units; the values are zero-terminated.
  std::function<CredentialUnpackResult(std::span<const std::uint8_t> packed, std::span<wchar_t> username,
                                       std::span<wchar_t> domain, std::span<wchar_t> password)>
      unpack;
};
// Replaces the credential UI's calls for the whole process (Wine's credential UI neither
// prompts nor unpacks); an empty member stands for the Windows call. Call before any prompt.
void SetCredentialUiForTesting(CredentialUiCalls calls);

class TrayApp {
 public:
  TrayApp(std::vector<std::string> servers, callback_t callback);
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Single-instance check, window, icon, menus, update framework start, message loop.
  // Returns when the loop ends; errors: "another instance is already running",
  // "Unable to register window class.", "Unable to create window.".
  Result<void> Run();
  // The single-instance check alone (the named mutex "VexloVPN"), so that a second copy can
  // stop before it touches anything the first one uses. Run skips it once it has succeeded.
  Result<void> CreateSingleInstanceMutex();
  // Run's steps up to the message loop, for tests that inspect the window and its menus.
  Result<void> OpenForTesting() { return Open(); }
  // Called by Run right before the message loop, in test builds only.
  std::function<void()> OnLoopStartForTesting;

  // Shuts the update framework down and removes the icon. Call once, after Run.
  void Cleanup();
  // Shows a balloon notification; texts are cut to fit their fields (63 and 255 units).
  void CreateNotification(std::string_view title, std::string_view text);
  void SetConnected(bool connected);
  void SetServerList(std::vector<std::string> servers);
  void SetUpdateString(std::string text);
  void CheckForUpdate();

  // The prompts. PromptForCredentials ignores its argument: both fields open empty.
  Result<Credentials> PromptForCredentials(std::string_view username);
  Result<std::string> PromptForPassword();

  Preferences& Prefs() { return preferences_; }
  // Where the log file and the preference file live is the application's business; tests
  // point the preference file elsewhere.
  void SetPreferences(Preferences preferences) { preferences_ = std::move(preferences); }
  // The log file opened by "Open Log File...".
  void SetLogFile(std::string path) { logFile_ = std::move(path); }

  // Internal operations, public for the window procedure and for tests.
  void onMenuClicked(WindowHandle window, unsigned id);
  void activateTrayMenu();
  bool handleCheckbox(MenuHandle menu, unsigned id);
  std::string openFileDialog();
  void onWindowCreated(WindowHandle window);

  std::vector<std::string> Servers;
  callback_t Callback;
  // hWnd and hMenu are also read by the status event task (SetConnected, CreateNotification).
  std::atomic<WindowHandle> hWnd{nullptr};
  WindowHandle hWndMessage = nullptr;
  std::atomic<MenuHandle> hMenu{nullptr};
  MenuHandle serverMenu = nullptr;
  std::atomic<bool> connected{false};
  std::string updateString;

 private:
  struct NotifyIcon;  // the notification-icon record with which the icon was added
  Result<void> Open();
  MenuHandle newTrayMenu();

  std::unique_ptr<NotifyIcon> nid_;
  void* mutex_ = nullptr;  // held until the process ends
  Preferences preferences_;
  std::string logFile_;
};

// The process-wide tray object while its window exists (used by the update callbacks).
TrayApp* CurrentTray();

// The menu items of the server submenu for a list of servers (identifiers from 120 on).
std::vector<MenuItem> serverMenuItems(const std::vector<std::string>& servers);

}  // namespace vexlo::tray
