// WinSparkle.dll, the program's update library: the five entry points the program loads, and
// the update check that runs on the library's own thread with its own window.
//
// A check reads the feed address and the update key from the program's resources, fetches the
// feed over https with its detached signature, refuses a feed that the update key did not sign,
// compares its newest item with the program's version and offers it. An
// accepted update is downloaded into a private folder, checked (length and Ed25519 signature)
// and started suspended; then the program is asked whether it can close and to close, and the
// installer is let run when the program shuts the library down on its way out. Nothing is
// checked without the user asking: there are no automatic checks.
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/tray/winsparkle/address.h"
#include "client/tray/winsparkle/appcast.h"
#include "client/tray/winsparkle/host_windows.h"
#include "client/tray/winsparkle/http_windows.h"
#include "client/tray/winsparkle/installer_windows.h"
#include "client/tray/winsparkle/notes.h"
#include "client/tray/winsparkle/update_window_windows.h"
#include "client/tray/winsparkle/verify.h"
#include "common/cryptoutil/openssl_init.h"

extern "C" {
using win_sparkle_can_shutdown_callback_t = int(__stdcall*)();
using win_sparkle_shutdown_request_callback_t = void(__stdcall*)();
}

namespace vexlo::updater {
namespace {

#ifdef VEXLO_UPDATER_TEST_BUILD
constexpr bool kAllowPlainHttp = true;  // the test build's local server speaks plain http
#else
constexpr bool kAllowPlainHttp = false;
#endif

constexpr std::uint64_t kMaxFeedLength = 1 << 20;
constexpr std::uint64_t kMaxFeedSignatureLength = 4096;  // 88 Base64 characters and a line end
constexpr std::uint64_t kMaxNotesLength = 1 << 20;
// How long the program's exit waits for a check that is still running to notice it should end.
constexpr DWORD kCleanupWaitMs = 10000;

std::atomic<win_sparkle_can_shutdown_callback_t> g_can_shutdown{nullptr};
std::atomic<win_sparkle_shutdown_request_callback_t> g_shutdown_request{nullptr};

// The running check and what it leaves behind; guarded by g_lock.
std::mutex g_lock;
HANDLE g_thread = nullptr;
UpdateWindow* g_window = nullptr;  // the running check's window while it exists
bool g_ending = false;             // the running check is done and its thread ends
std::atomic<bool> g_stopping{false};
VerifiedInstaller g_installer;

std::string MegaBytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// A whole body into memory, pumping the window while it arrives.
Result<std::string> Fetch(const std::string& url, std::uint64_t max_length, UpdateWindow& window) {
  std::string body;
  auto fetched = HttpGet(url, kAllowPlainHttp, max_length, [&](std::span<const std::uint8_t> piece, std::uint64_t) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return window.Pump() && !g_stopping;
  });
  if (!fetched) return fetched.error();
  return body;
}

void ShowError(UpdateWindow& window, const std::string& heading, const Error& cause) {
  if (cause.Is(Cancelled()) || g_stopping) return;
  std::string message = cause.Message();
  if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  window.Show(heading, message + ".", "OK", "");
  window.Wait();
}

std::string ReleaseNotes(const AppcastItem& item, UpdateWindow& window) {
  if (!item.ReleaseNotesLink.empty()) {
    auto page = Fetch(item.ReleaseNotesLink, kMaxNotesLength, window);
    if (page) return NotesText(*page);
    if (!item.Description.empty()) return NotesText(item.Description);
    return "The release notes cannot be shown: " + page.error().Message() + ".";
  }
  if (!item.Description.empty()) return NotesText(item.Description);
  return "No release notes were published for this version.";
}

// Downloads, checks and starts the installer, then asks the program to close. Errors are the
// user's to see.
void Install(const AppcastItem& item, const std::string& product, UpdateWindow& window) {
  auto key = HostUpdateKey();
  if (!key) return ShowError(window, "The update cannot be installed", key.error());
  window.Show("Downloading update...", "Starting the download of " + product + " " + item.Version + ".", "",
              "Cancel", "", true);
  auto folder = CreatePrivateFolder();
  if (!folder) return ShowError(window, "The update cannot be downloaded", folder.error());
  std::wstring path = *folder + InstallerFileName(item.Installer.Url);
  auto downloaded = DownloadInstaller(item.Installer.Url, kAllowPlainHttp, item.Installer.Length, path,
                                      [&](std::uint64_t done, std::uint64_t total) {
                                        window.SetMessage(MegaBytes(done) + " of " + MegaBytes(total));
                                        window.SetProgress(done, total);
                                        return window.Pump() && !g_stopping;
                                      });
  auto forget = [&] {
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder->c_str());
  };
  if (!downloaded) {
    forget();
    return ShowError(window, "The update cannot be downloaded", downloaded.error());
  }
  window.Show("Verifying update...", "Checking the installer's signature.", "", "");
  window.Pump();
  auto installer = VerifiedInstaller::Prepare(path, item.Installer, *key);
  if (!installer) {
    forget();
    return ShowError(window, "The update was refused", installer.error());
  }
  auto can_shutdown = g_can_shutdown.load();
  if (!can_shutdown || can_shutdown() == 0) {
    *installer = VerifiedInstaller();  // ends the suspended process and lets go of the file
    forget();
    return ShowError(window, "The update cannot be installed now",
                     Error::New(product + " cannot be closed now; please try again later"));
  }
  window.Show("Installing update...", product + " closes now and the installer starts.", "", "");
  window.Pump();
  {
    std::lock_guard lock(g_lock);
    g_installer = std::move(*installer);
  }
  if (auto request = g_shutdown_request.load()) request();
}

void Check(UpdateWindow& window) {
  std::string product = HostProductName();
  window.Show("Checking for updates...", "Looking for a newer version of " + product + ".", "", "Cancel");
  auto url = HostFeedUrl();
  if (!url) return ShowError(window, "Update Error", url.error());
  auto feed = Fetch(*url, kMaxFeedLength, window);
  if (!feed) return ShowError(window, "Update Error", Wrap("the update feed cannot be reached: ", feed.error()));
  // Nothing of the feed is read before its own signature is checked.
  auto key = HostUpdateKey();
  if (!key) return ShowError(window, "Update Error", key.error());
  auto signature = Fetch(FeedSignatureUrl(*url), kMaxFeedSignatureLength, window);
  if (!signature) {
    return ShowError(window, "Update Error",
                     Wrap("the update feed's signature cannot be reached: ", signature.error()));
  }
  if (auto verified = VerifyFeed(*feed, *signature, *key); !verified) {
    return ShowError(window, "Update Error", verified.error());
  }
  auto items = ParseAppcast(*feed);
  if (!items) return ShowError(window, "Update Error", Wrap("the update feed cannot be read: ", items.error()));
  auto current = HostVersion();
  if (!current) return ShowError(window, "Update Error", current.error());
  auto update = NewestUpdate(*items, *current);
  if (!update) {
    window.Show("You're up to date!", product + " " + ShortVersion(*current) + " is the newest version available.",
                "OK", "");
    window.Wait();
    return;
  }
  window.Show("Looking for the release notes...", product + " " + update->Version + " is available.", "", "Cancel");
  std::string notes = ReleaseNotes(*update, window);
  if (!window.Pump() || g_stopping) return;
  window.Show("A new version of " + product + " is available!",
              product + " " + update->Version + " is now available; you have " + ShortVersion(*current) +
                  ". Would you like to install it now?",
              "Install Update", "Later", notes);
  if (window.Wait() != Choice::Primary) return;
  Install(*update, product, window);
}

DWORD WINAPI CheckThread(void*) {
  UpdateWindow window;
  if (window.created()) {
    {
      std::lock_guard lock(g_lock);
      g_window = &window;
    }
    if (!g_stopping) Check(window);
  }
  // Marked as ending before the window goes, so that a check asked for once it is gone
  // starts anew instead of bringing this one forward.
  std::lock_guard lock(g_lock);
  g_window = nullptr;
  g_ending = true;
  return 0;
}

}  // namespace
}  // namespace vexlo::updater

using namespace vexlo::updater;

extern "C" {

// The library's first entry, so OpenSSL starts here, without reading a configuration file; the
// check starts it again in case a program checks without this call (a second start does nothing).
__declspec(dllexport) void __stdcall win_sparkle_init() {
  (void)vexlo::cryptoutil::InitOpenSslCrypto();
  g_stopping = false;
}

__declspec(dllexport) void __stdcall win_sparkle_cleanup() {
  g_stopping = true;
  HANDLE thread = nullptr;
  {
    std::lock_guard lock(g_lock);
    if (g_window) g_window->CloseFromOutside();
    thread = std::exchange(g_thread, nullptr);
  }
  if (thread) {
    WaitForSingleObject(thread, kCleanupWaitMs);
    CloseHandle(thread);
  }
  // The program is on its way out: the installer that was waiting for that may run now.
  std::lock_guard lock(g_lock);
  g_installer.Run();
}

__declspec(dllexport) void __stdcall win_sparkle_check_update_with_ui() {
  if (!vexlo::cryptoutil::InitOpenSslCrypto()) return;
  HANDLE previous = nullptr;
  {
    std::lock_guard lock(g_lock);
    if (g_stopping) return;
    if (g_thread && !g_ending && WaitForSingleObject(g_thread, 0) == WAIT_TIMEOUT) {
      if (g_window) g_window->Bring();  // one check at a time: show the one that runs
      return;
    }
    previous = std::exchange(g_thread, nullptr);
  }
  // A check that has just ended is past its window; its thread is about to return.
  if (previous) {
    WaitForSingleObject(previous, kCleanupWaitMs);
    CloseHandle(previous);
  }
  std::lock_guard lock(g_lock);
  if (g_stopping || g_thread || g_installer.pending()) return;  // an update already waits for the exit
  g_ending = false;
  g_thread = CreateThread(nullptr, 0, CheckThread, nullptr, 0, nullptr);
}

__declspec(dllexport) void __stdcall win_sparkle_set_can_shutdown_callback(win_sparkle_can_shutdown_callback_t cb) {
  g_can_shutdown = cb;
}

__declspec(dllexport) void __stdcall win_sparkle_set_shutdown_request_callback(
    win_sparkle_shutdown_request_callback_t cb) {
  g_shutdown_request = cb;
}

}  // extern "C"
