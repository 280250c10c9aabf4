// The update library under Wine, against the local feed server of tests/wine/update.sh: a
// feed with nothing newer, one with a newer version that installs, feeds whose own signature is
// missing, foreign or no longer matches, a refused installer signature, a download cut short
// and a feed that cannot be reached. The program is the updater's test
// build; its windows are read and clicked as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/tray/winsparkle/update_window_windows.h"
#include "tests/support/temp_folder.h"
#include "tests/wine/tray_program.h"

namespace vexlo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path UpdaterFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / "updater";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024];
  DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? value : L"";
}

std::wstring ControlText(HWND window, int id) {
  HWND control = GetDlgItem(window, id);
  if (!control) return L"";
  wchar_t text[8192] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(control, WM_GETTEXT, 8192, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied);
  return text;
}

void Pause(std::chrono::milliseconds time) {
  MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(time.count()), QS_ALLINPUT);
}

// The update window once its heading reads heading, waited for up to timeout; null otherwise.
HWND WaitForStep(const std::wstring& heading, std::chrono::milliseconds timeout, std::wstring* last = nullptr) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (HWND window = FindWindowW(kWindowClass, nullptr)) {
      std::wstring shown = ControlText(window, kHeadingId);
      if (last) *last = shown;
      if (shown == heading && IsWindowVisible(window)) return window;
    }
    Pause(100ms);
  }
  return nullptr;
}

bool WaitUntilGone(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    HWND window = FindWindowW(kWindowClass, nullptr);
    if (!window || !IsWindowVisible(window)) return true;
    Pause(100ms);
  }
  return false;
}

void Click(HWND window, int id) {
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

HWND TrayWindow() { return FindWindowExW(HWND_MESSAGE, nullptr, L"VPNClientClass", L"VPNClientWindow"); }

const std::wstring kAvailable = L"A new version of Vexlo VPN Client is available!";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Env(L"VEXLO_UPDATE_SERVER");
    ASSERT_FALSE(server_.empty()) << "run by tests/wine/update.sh, which sets VEXLO_UPDATE_SERVER";
    SetEnvironmentVariableW(L"VEXLO_TEST_INSTALL_MARKER", Marker().wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VEXLO_TEST_FEED_URL", nullptr);
    SetEnvironmentVariableW(L"VEXLO_TEST_INSTALL_MARKER", nullptr);
  }

  // Starts the program with a check for updates against feed (a path on the test server, or
  // a whole address).
  void StartWithCheck(const std::wstring& feed) {
    std::wstring url = feed.rfind(L"http", 0) == 0 ? feed : server_ + feed;
    SetEnvironmentVariableW(L"VEXLO_TEST_FEED_URL", url.c_str());
    program_ = std::make_unique<tray::testing::TrayProgram>(UpdaterFolder() / "vexlo-vpn-update-test.exe",
                                                             folder_.path(), L"command:103");
    ASSERT_TRUE(program_->started());
  }
  // Closes the program as the user's "Exit" would end its loop, and expects a clean end.
  void CloseProgram() {
    HWND tray = TrayWindow();
    ASSERT_NE(tray, nullptr);
    PostMessageW(tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(program_->WaitForExit(60s), 0);
  }
  fs::path Marker() const { return folder_ / "installed.txt"; }
  std::string Log() const { return ReadFile(folder_ / "Vexlo VPN Client.log"); }

  std::wstring server_;
  vexlo::testing::TempFolder folder_{"vexlo-update-"};
  std::unique_ptr<tray::testing::TrayProgram> program_;
};

TEST_F(UpdateTest, NoNewerVersionSaysUpToDate) {
  StartWithCheck(L"/current/appcast.xml");
  std::wstring last;
  HWND window = WaitForStep(L"You're up to date!", 60s, &last);
  ASSERT_NE(window, nullptr) << "last step: " << fs::path(last).string();
  EXPECT_EQ(ControlText(window, kMessageId), L"Vexlo VPN Client " VEXLO_VERSION_W L" is the newest version available.");
  Click(window, kPrimaryId);
  EXPECT_TRUE(WaitUntilGone(30s));
  CloseProgram();
  EXPECT_FALSE(fs::exists(Marker()));
}

// Failures before anything runs: each names its cause, and the program runs on.
TEST_F(UpdateTest, FailuresNameTheirCauseAndInstallNothing) {
  struct Case {
    const char* name;
    std::wstring feed;
    bool install;  // the offer is accepted before the failure shows
    std::wstring heading;
    std::wstring message;  // the start of the message
  } const cases[] = {
      {"unreachable feed", L"http://198.18.0.1:8081/appcast.xml", false, L"Update Error",
       L"The update feed cannot be reached: cannot reach 198.18.0.1:8081: the server refused the connection"},
      {"not a feed", L"/current/notes.html", false, L"Update Error", L"The update feed cannot be read: "},
      {"missing feed", L"/nothing/appcast.xml", false, L"Update Error",
       L"The update feed cannot be reached: the server answered HTTP 404"},
      {"unsigned feed", L"/unsigned/appcast.xml", false, L"Update Error",
       L"The update feed's signature cannot be reached: the server answered HTTP 404"},
      {"feed signed with another key", L"/forged/appcast.xml", false, L"Update Error",
       L"The update feed is not signed with this program's update key: the signature does not match."},
      {"version raised after signing", L"/tampered/appcast.xml", false, L"Update Error",
       L"The update feed is not signed with this program's update key: the signature does not match."},
      {"bad signature", L"/badsig/appcast.xml", true, L"The update was refused",
       L"The update is not signed with this program's update key: the signature does not match."},
      {"truncated download", L"/truncated/appcast.xml", true, L"The update was refused",
       L"The download is incomplete: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithCheck(c.feed);
    std::wstring last;
    if (c.install) {
      HWND offer = WaitForStep(kAvailable, 60s, &last);
      ASSERT_NE(offer, nullptr) << "last step: " << fs::path(last).string();
      Click(offer, kPrimaryId);
    }
    HWND window = WaitForStep(c.heading, 60s, &last);
    ASSERT_NE(window, nullptr) << "last step: " << fs::path(last).string();
    std::wstring message = ControlText(window, kMessageId);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << fs::path(message).string();
    Click(window, kPrimaryId);
    EXPECT_TRUE(WaitUntilGone(30s));
    CloseProgram();
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(Log().find("shutting down due to update installation"), std::string::npos);
    program_.reset();
  }
}

int CountUpdateWindows() {
  int count = 0;
  EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) == kWindowClass && IsWindowVisible(window)) ++*reinterpret_cast<int*>(found);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

// "Later" leaves the program running; the menu's check offers the update again, and a second
// click while a check is open shows that one instead of starting another.
TEST_F(UpdateTest, LaterKeepsTheProgramAndTheNextCheckOffersAgain) {
  StartWithCheck(L"/newer/appcast.xml");
  std::wstring last;
  HWND offer = WaitForStep(kAvailable, 60s, &last);
  ASSERT_NE(offer, nullptr) << "last step: " << fs::path(last).string();
  Click(offer, kSecondaryId);
  ASSERT_TRUE(WaitUntilGone(30s));
  EXPECT_EQ(program_->WaitForExit(0ms), -1);

  HWND tray = TrayWindow();
  ASSERT_NE(tray, nullptr);
  PostMessageW(tray, WM_COMMAND, 103, 0);  // "Check for Update..."
  offer = WaitForStep(kAvailable, 60s, &last);
  ASSERT_NE(offer, nullptr) << "last step: " << fs::path(last).string();
  // Sent, not posted: once it returns, the library has taken the second click.
  DWORD_PTR ignored = 0;
  ASSERT_TRUE(SendMessageTimeoutW(tray, WM_COMMAND, 103, 0, SMTO_ABORTIFHUNG, 10000, &ignored));
  // A second check would open its window within moments; none may appear.
  for (auto until = Clock::now() + 2s; Clock::now() < until; Pause(100ms)) ASSERT_EQ(CountUpdateWindows(), 1);
  Click(offer, kSecondaryId);
  ASSERT_TRUE(WaitUntilGone(30s));

  CloseProgram();
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(Log().find("shutting down due to update installation"), std::string::npos);
}

TEST_F(UpdateTest, AcceptedUpdateClosesTheProgramAndRunsTheVerifiedInstaller) {
  StartWithCheck(L"/newer/appcast.xml");
  std::wstring last;
  HWND offer = WaitForStep(kAvailable, 60s, &last);
  ASSERT_NE(offer, nullptr) << "last step: " << fs::path(last).string();
  std::wstring message = ControlText(offer, kMessageId);
  EXPECT_EQ(message, L"Vexlo VPN Client 999.0.0 is now available; you have " VEXLO_VERSION_W
                     L". Would you like to install it now?");
  EXPECT_NE(ControlText(offer, kNotesId).find(L"- Faster reconnects"), std::wstring::npos);
  EXPECT_EQ(ControlText(offer, kPrimaryId), L"Install Update");
  EXPECT_EQ(ControlText(offer, kSecondaryId), L"Later");
  Click(offer, kPrimaryId);

  // The library asks the program to close; it leaves through its normal shutdown.
  ASSERT_EQ(program_->WaitForExit(90s), 0);
  std::string log = Log();
  auto request = log.find("shutting down due to update installation");
  auto exiting = log.find("exiting now");
  EXPECT_NE(log.find("WinSparkle calling us to see if we can shutdown"), std::string::npos) << log;
  ASSERT_NE(request, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(request, exiting);

  // The installer was let run as the program closed: from the private download folder.
  auto deadline = Clock::now() + 30s;
  while (!fs::exists(Marker()) && Clock::now() < deadline) Pause(100ms);
  ASSERT_TRUE(fs::exists(Marker()));  // renamed into place whole by the stand-in
  std::string marker = ReadFile(Marker());
  std::wstring path(reinterpret_cast<const wchar_t*>(marker.data()), marker.size() / sizeof(wchar_t));
  EXPECT_NE(path.find(L"\\VexloUpdate-"), std::wstring::npos) << fs::path(path).string();
  EXPECT_NE(path.find(L"vexlo-vpn-999.0.0-setup.exe"), std::wstring::npos) << fs::path(path).string();
  // Started as an update, so that it refuses to replace a newer installed version.
  EXPECT_NE(path.find(L"\" /UPDATE"), std::wstring::npos) << fs::path(path).string();
}

}  // namespace
}  // namespace vexlo::updater
