// The whole program under Wine: start-up log and preference file, a second copy, a profile
// import that a restart loads, and status events of the test build's fake agent reaching the
// menu and the notifications. Each test uses its own folder for the log and the preferences.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/base64.h"
#include "client/tray/ini.h"
#include "common/crypt/crypt.h"
#include "common/cryptoutil/test_identity.h"
#include "tests/support/temp_folder.h"
#include "tests/wine/tray_program.h"

namespace vexlo::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ProgramPath() { return testing::TrayProgramPath(L"vexlo-vpn-test.exe"); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message-only tray window of a running copy, waited for up to timeout.
HWND WaitForTrayWindow(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"VPNClientClass", L"VPNClientWindow")) return window;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return nullptr;
}

class AppTest : public ::testing::Test {
 protected:
  std::string Log() const { return ReadFile(folder_ / "Vexlo VPN Client.log"); }
  std::string Preferences() const { return ReadFile(folder_ / "korrin.ini"); }
  long RunToExit(const std::wstring& script) {
    testing::TrayProgram program(ProgramPath(), folder_.path(), script);
    EXPECT_TRUE(program.started());
    return program.WaitForExit(60s);
  }

  vexlo::testing::TempFolder folder_{"vexlo-app-"};
};

TEST_F(AppTest, FirstStartLogsTheMissingProfileAndStoresTheVersion) {
  ASSERT_EQ(RunToExit(L"exit"), 0);
  std::string log = Log();
  for (const char* line : {"level=error msg=\"open configuration file: ",
                           "level=error msg=\"error loading saved profile: no such preference\"",
                           "level=info msg=\"exiting now\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(Preferences(), "ProductVersion=" VEXLO_VERSION "\r\n\r\n");
}

TEST_F(AppTest, SecondCopyEndsAtOnceAndLeavesTheFirstOnesLog) {
  testing::TrayProgram first(ProgramPath(), folder_.path(), L"");
  ASSERT_TRUE(first.started());
  HWND window = WaitForTrayWindow(60s);
  ASSERT_NE(window, nullptr);
  std::string log_before = Log();
  ASSERT_NE(log_before.find("error loading saved profile"), std::string::npos);

  EXPECT_EQ(RunToExit(L""), 0);
  EXPECT_EQ(Log().substr(0, log_before.size()), log_before);

  PostMessageW(window, WM_CLOSE, 0, 0);  // as the update framework's shutdown request does
  EXPECT_EQ(first.WaitForExit(60s), 0);
  EXPECT_NE(Log().find("exiting now"), std::string::npos);
}

std::string PreparedProfile(const std::string& password, const std::string& p12_password = "p12-secret") {
  using namespace cryptoutil::testing;
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCertificate(ca_key.get(), "Vexlo Test CA");
  KeyPtr client_key = NewKey();
  CertPtr client = NewCertificate(client_key.get(), "alice", ca_key.get(), "Vexlo Test CA");
  std::string p12 = NewPkcs12(client_key.get(), {client.get()}, "p12-secret");
  return "{\"ca\":\"" + Base64(ToDer(ca.get())) + "\",\"pkcs12\":\"" + Base64(p12) + "\",\"pkcs12_password\":\"" +
         p12_password + "\",\"username\":\"alice\",\"password\":\"" + password +
         "\",\"server\":\"198.18.0.1:8443\"}";
}

TEST_F(AppTest, ImportedProfileIsStoredEncryptedAndLoadedAfterARestart) {
  const std::string password = "correct-horse-battery";
  fs::path profile = folder_ / "alice.json";
  std::ofstream(profile, std::ios::binary) << PreparedProfile(password);

  ASSERT_EQ(RunToExit(L"import:" + profile.wstring() + L";exit"), 0);
  std::string log = Log();
  EXPECT_NE(log.find("using configuration profile: "), std::string::npos) << log;
  EXPECT_EQ(log.find("error saving profile"), std::string::npos) << log;

  auto document = ini::Parse(Preferences());
  ASSERT_TRUE(document);
  ASSERT_NE(document->Get("ProfileData"), nullptr) << Preferences();
  EXPECT_EQ(*document->Get("ProductVersion"), VEXLO_VERSION);
  EXPECT_EQ(Preferences().find(password), std::string::npos);
  auto stored = text::DecodeBase64(*document->Get("ProfileData"));
  ASSERT_TRUE(stored);
  auto plain = crypt::Decrypt(*stored);
  ASSERT_TRUE(plain) << plain.error().Message();
  std::string json(plain->begin(), plain->end());
  EXPECT_NE(json.find(password), std::string::npos);
  EXPECT_NE(json.find("198.18.0.1:8443"), std::string::npos);

  ASSERT_EQ(RunToExit(L"exit"), 0);
  log = Log();
  EXPECT_NE(log.find("loaded saved profile: [VPNProfile server=198.18.0.1:8443"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("p12-secret"), std::string::npos);
}

// The profile document stored in the preference file, decrypted; empty when none is stored.
std::string StoredProfile(const std::string& preferences) {
  auto document = ini::Parse(preferences);
  if (!document || document->Get("ProfileData") == nullptr) return "";
  auto stored = text::DecodeBase64(*document->Get("ProfileData"));
  if (!stored) return "";
  auto plain = crypt::Decrypt(*stored);
  return plain ? std::string(plain->begin(), plain->end()) : "";
}

TEST_F(AppTest, InvalidProfileChangesNothing) {
  fs::path profile = folder_ / "broken.json";
  std::ofstream(profile, std::ios::binary) << "{not json";
  ASSERT_EQ(RunToExit(L"import:" + profile.wstring() + L";exit"), 0);
  EXPECT_NE(Log().find("level=error msg=\"parse profile: "), std::string::npos) << Log();
  EXPECT_EQ(Preferences(), "ProductVersion=" VEXLO_VERSION "\r\n\r\n");
}

// The system's text for an error code ("Access is denied." on Windows, "Access denied." under
// Wine), without the line break.
std::string SystemText(DWORD code) {
  char buffer[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A failed import names the system's own reason, not a fixed "file not found".
TEST_F(AppTest, ImportFailuresNameTheirRealCause) {
  fs::create_directories(folder_ / "a-folder");
  fs::path locked = folder_ / "locked.json";
  std::ofstream(locked, std::ios::binary) << "{}";
  // Held open without sharing, as another program may hold it.
  HANDLE holder = CreateFileW(locked.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    fs::path path;
    DWORD reason;
  };
  const Case cases[] = {
      {"missing file", folder_ / "missing.json", ERROR_FILE_NOT_FOUND},
      {"missing folder", folder_ / "no-such-folder" / "profile.json", ERROR_PATH_NOT_FOUND},
      {"a folder", folder_ / "a-folder", ERROR_ACCESS_DENIED},
      {"held by another program", locked, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "Vexlo VPN Client.log");
    ASSERT_EQ(RunToExit(L"import:" + c.path.wstring() + L";exit"), 0);
    std::string log = Log();
    std::size_t line = log.find("level=error msg=\"read profile: open ");
    ASSERT_NE(line, std::string::npos) << log;
    std::string reason = SystemText(c.reason);
    ASSERT_FALSE(reason.empty());
    EXPECT_NE(log.find(reason + "\"", line), std::string::npos) << reason << "\n" << log.substr(line, 400);
    EXPECT_EQ(Preferences(), "ProductVersion=1.0.1\r\n\r\n");
  }
  CloseHandle(holder);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the first line at or after from that holds text; lines.size() if none.
std::size_t FindLine(const std::vector<std::string>& lines, std::size_t from, const std::string& text) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// Expects the texts in this order in the log.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  auto lines = Lines(log);
  std::size_t at = 0;
  for (const auto& text : texts) {
    std::size_t found = FindLine(lines, at, text);
    ASSERT_LT(found, lines.size()) << "missing in order: " << text << "\n" << log;
    at = found + 1;
  }
}

// What the Connect entry offers after the last change the program logged.
std::string LastOffer(const std::string& log) {
  const std::string mark = "connect entry offers ";
  std::size_t at = log.rfind(mark);
  if (at == std::string::npos) return "Connect";  // never changed
  std::size_t begin = at + mark.size();
  return log.substr(begin, log.find_first_of("]\"", begin) - begin);
}

// Waits up to timeout until file holds text; false at the deadline.
bool WaitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

const char* const kImported = "Vexlo VPN Client: Profile successfully imported\n";
const char* const kEstablishing = "Vexlo VPN Client: Establishing VPN connection...\n";
const char* const kConnected = "Vexlo VPN Client: VPN is now connected\n";
const char* const kReconnecting = "Vexlo VPN Client: VPN connection lost, reconnecting...\n";
const char* const kDisconnected = "Vexlo VPN Client: VPN is now disconnected\n";

// The visible password dialog of the process, if it shows one.
HWND PasswordDialogOf(DWORD process_id) {
  struct Search {
    DWORD process_id;
    HWND found;
  } search{process_id, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t class_name[16] = {};
        wchar_t title[16] = {};
        GetClassNameW(window, class_name, 16);
        GetWindowTextW(window, title, 16);
        if (owner != s->process_id || std::wstring(class_name) != L"#32770" || std::wstring(title) != L"Vexlo VPN" ||
            !IsWindowVisible(window)) {
          return TRUE;
        }
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits (bounded) for the password dialog of the process and answers it: the text typed into
// its edit field, then the OK button, the Enter key, the Cancel button or the Escape key.
enum class Answer { kNone, kOkButton, kEnter, kCancelButton, kEscape };
std::future<bool> AnswerPasswordDialog(DWORD process_id, Answer how, std::wstring typed) {
  return std::async(std::launch::async, [process_id, how, typed] {
    if (how == Answer::kNone) return true;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    HWND dialog = nullptr;
    while (!(dialog = PasswordDialogOf(process_id)) && std::chrono::steady_clock::now() < deadline) Sleep(20);
    if (!dialog) return false;
    HWND edit = GetDlgItem(dialog, 1002);  // the password field
    SetWindowTextW(edit, typed.c_str());
    auto key = [](HWND window, WPARAM code) {
      PostMessageW(window, WM_KEYDOWN, code, 1);
      PostMessageW(window, WM_KEYUP, code, 0xC0000001);
    };
    switch (how) {
      case Answer::kOkButton: PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); break;
      case Answer::kEnter: key(edit, VK_RETURN); break;
      case Answer::kCancelButton: PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0); break;
      case Answer::kEscape: key(edit, VK_ESCAPE); break;
      case Answer::kNone: break;
    }
    return true;
  });
}

// A profile without its password asks for credentials, one without its PKCS#12 password opens
// the password dialog; what the user answers is stored, encrypted, and a cancel stores nothing.
TEST_F(AppTest, ImportAsksForWhatTheProfileLacks) {
  const std::string prompt_shown =
      "fake credential prompt: caption=Vexlo VPN Client, message=Please enter your username and password";
  const std::string invalid = "Vexlo VPN Client: Profile is invalid or corrupt: ";
  struct Case {
    const char* name;
    std::string password;       // in the file
    std::string p12_password;   // in the file
    const wchar_t* credential;  // the credential prompt's answer; nullptr: not expected to ask
    Answer dialog;
    std::string notification;            // after the import
    std::vector<std::string> stored;     // in the stored profile; empty: nothing stored
  };
  const std::string long_name_answer = "ok:" + std::string(200, 'u') + ":pw";
  const std::wstring long_name_wide(long_name_answer.begin(), long_name_answer.end());
  const Case cases[] = {
      {"credentials entered", "", "p12-secret", L"ok:bob:typed-secret", Answer::kNone,
       kImported, {"\"username\":\"bob\"", "\"password\":\"typed-secret\""}},
      {"credential prompt cancelled", "", "p12-secret", L"cancel", Answer::kNone,
       invalid + "CredUIPromptForWindowsCredentials returned 1223: 0\n", {}},
      {"user name too long for its field", "", "p12-secret", long_name_wide.c_str(), Answer::kNone,
       invalid + "CredUnPackAuthenticationBuffer returned 0: 122\n", {}},
      {"identity password with the OK button", "secret", "", nullptr, Answer::kOkButton,
       kImported, {"\"pkcs12_password\":\"p12-secret\"", "\"password\":\"secret\""}},
      {"identity password with the Enter key", "secret", "", nullptr, Answer::kEnter,
       kImported, {"\"pkcs12_password\":\"p12-secret\""}},
      {"dialog cancelled with its button", "secret", "", nullptr, Answer::kCancelButton,
       invalid + "user canceled\n", {}},
      {"dialog cancelled with Escape", "secret", "", nullptr, Answer::kEscape, invalid + "user canceled\n", {}},
      {"both asked for", "", "", L"ok:bob:typed-secret", Answer::kOkButton,
       kImported, {"\"username\":\"bob\"", "\"password\":\"typed-secret\"", "\"pkcs12_password\":\"p12-secret\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(folder_ / "notifications.txt", ignored);
    fs::remove(folder_ / "korrin.ini", ignored);
    fs::path profile = folder_ / "alice.json";
    std::ofstream(profile, std::ios::binary) << PreparedProfile(c.password, c.p12_password);

    SetEnvironmentVariableW(L"VEXLO_TEST_CREDENTIAL_ANSWER", c.credential);
    testing::TrayProgram program(ProgramPath(), folder_.path(), L"import:" + profile.wstring() + L";exit");
    SetEnvironmentVariableW(L"VEXLO_TEST_CREDENTIAL_ANSWER", nullptr);
    ASSERT_TRUE(program.started());
    auto dialog = AnswerPasswordDialog(program.process_id(), c.dialog, L"p12-secret");
    ASSERT_EQ(dialog.wait_for(40s), std::future_status::ready);
    EXPECT_TRUE(dialog.get()) << "no password dialog";
    ASSERT_EQ(program.WaitForExit(60s), 0);

    std::string log = Log();
    EXPECT_EQ(log.find(prompt_shown) != std::string::npos, c.credential != nullptr) << log;
    EXPECT_EQ(ReadFile(folder_ / "notifications.txt"), c.notification);
    std::string stored = StoredProfile(Preferences());
    if (c.stored.empty()) {
      EXPECT_EQ(Preferences(), "ProductVersion=" VEXLO_VERSION "\r\n\r\n");
    }
    for (const std::string& field : c.stored) EXPECT_NE(stored.find(field), std::string::npos) << field;
    // What was typed is never logged.
    EXPECT_EQ(log.find("typed-secret"), std::string::npos);
  }
}

// The rules of each event are the connection state's (connection_state_test); these runs check
// that the program applies them to its menu and notifications, and that Exit ends what runs.
// The fake agent sends the row's events after "Connect"; the test closes the program once their
// notifications are shown.
TEST_F(AppTest, StatusEventsReachTheMenuAndTheNotifications) {
  fs::path profile = folder_ / "alice.json";
  std::ofstream(profile, std::ios::binary) << PreparedProfile("secret");
  struct Case {
    const char* name;
    const wchar_t* events;
    std::string notifications;  // after the import, before Exit
    const char* offer;          // the Connect entry's offer before Exit
    const char* exit_line;      // how Exit takes down what runs; nullptr: nothing runs
    std::string at_exit;        // notifications of the exit
  };
  const Case cases[] = {
      {"tunnel up", L"Connecting,Connected", std::string(kEstablishing) + kConnected, "Disconnect",
       "exiting, but client still connected", kDisconnected},
      {"waiting to retry", L"Connecting,Shutdown,Reasserting", std::string(kEstablishing) + kReconnecting,
       "Disconnect", "exiting, but the connection has not ended yet", kDisconnected},
      {"retries given up", L"Reasserting,Disconnected", std::string(kReconnecting) + kDisconnected, "Connect",
       nullptr, ""},
      {"lost connection", L"Connected,Disconnected,Error,Shutdown",
       std::string(kConnected) + kDisconnected + "Vexlo VPN Client: Fatal error: the connection was lost\n",
       "Connect", nullptr, ""},
      {"authentication failed", L"Connecting,AuthError,Shutdown",
       std::string(kEstablishing) + "Vexlo VPN Client: VPN authentication failed\n", "Connect", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(folder_ / "notifications.txt", ignored);
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", c.events);
    testing::TrayProgram program(ProgramPath(), folder_.path(), L"import:" + profile.wstring() + L";command:101");
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", nullptr);
    ASSERT_TRUE(program.started());
    const std::string shown = kImported + c.notifications;
    bool arrived = WaitForText(folder_ / "notifications.txt", shown, 30s);
    std::string offer = LastOffer(Log());
    HWND window = WaitForTrayWindow(10s);
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);  // as the update framework's shutdown request does
    ASSERT_EQ(program.WaitForExit(60s), 0);
    std::string log = Log();
    ASSERT_TRUE(arrived) << ReadFile(folder_ / "notifications.txt") << "\n" << log;
    EXPECT_EQ(offer, c.offer) << log;
    EXPECT_EQ(ReadFile(folder_ / "notifications.txt"), shown + c.at_exit);
    if (c.exit_line != nullptr) {
      ExpectInOrder(log, {c.exit_line, "fake agent: disconnect, force=true", "connect entry offers Connect",
                          "exiting now"});
    } else {
      EXPECT_EQ(log.find("fake agent: disconnect"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("exiting anyway"), std::string::npos) << log;
  }
}

// Exit while a connection runs: the program takes it down and waits for its end, and an agent
// that never reports the end holds the exit only for the wait's bound (two seconds here).
TEST_F(AppTest, ExitWhileConnectedWaitsBoundedForTheEnd) {
  fs::path profile = folder_ / "alice.json";
  std::ofstream(profile, std::ios::binary) << PreparedProfile("secret");
  const std::string anyway = "no disconnect state after 2 seconds, exiting anyway";
  struct Case {
    const char* name;
    const wchar_t* events;
    bool ignores_disconnect;
    std::string notifications;  // after the import, before Exit
    std::vector<std::string> exit_lines;  // the main thread's, in order
    std::string at_exit;                  // notifications of the exit
  };
  const Case cases[] = {
      {"tunnel up, its end reported", L"Connecting,Connected", false, std::string(kEstablishing) + kConnected,
       {"exiting, but client still connected", "fake agent: disconnect, force=true", "waiting for disconnect state",
        "exiting now"},
       kDisconnected},
      {"tunnel up, its end never reported", L"Connecting,Connected", true, std::string(kEstablishing) + kConnected,
       {"exiting, but client still connected", "fake agent: disconnect, force=true", "waiting for disconnect state",
        anyway, "exiting now"},
       ""},
      {"retry wait, its end never reported", L"Connecting,Shutdown,Reasserting", true,
       std::string(kEstablishing) + kReconnecting,
       {"exiting, but the connection has not ended yet", "fake agent: disconnect, force=true",
        "waiting for the connection to end", anyway, "exiting now"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(folder_ / "notifications.txt", ignored);
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", c.events);
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_IGNORES_DISCONNECT", c.ignores_disconnect ? L"1" : nullptr);
    SetEnvironmentVariableW(L"VEXLO_TEST_SHUTDOWN_WAIT_SECONDS", L"2");
    testing::TrayProgram program(ProgramPath(), folder_.path(), L"import:" + profile.wstring() + L";command:101");
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", nullptr);
    SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_IGNORES_DISCONNECT", nullptr);
    SetEnvironmentVariableW(L"VEXLO_TEST_SHUTDOWN_WAIT_SECONDS", nullptr);
    ASSERT_TRUE(program.started());
    const std::string shown = kImported + c.notifications;
    bool arrived = WaitForText(folder_ / "notifications.txt", shown, 30s);
    HWND window = WaitForTrayWindow(10s);
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(program.WaitForExit(60s), 0);
    std::string log = Log();
    ASSERT_TRUE(arrived) << ReadFile(folder_ / "notifications.txt") << "\n" << log;
    ExpectInOrder(log, c.exit_lines);
    EXPECT_EQ(log.find(anyway) != std::string::npos, c.ignores_disconnect) << log;
    // The status event task's side: the end that the Disconnect brings, before the program ends.
    if (!c.ignores_disconnect) {
      ExpectInOrder(log, {"fake agent: disconnect, force=true", "client event: VPNStatusEvent[Status=Shutdown",
                          "exiting now"});
    } else {
      EXPECT_EQ(log.find("client event: VPNStatusEvent[Status=Shutdown", log.find("fake agent: disconnect")),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(ReadFile(folder_ / "notifications.txt"), shown + c.at_exit);
  }
}

// Exit right after Connect, before the status event task has taken the attempt's events: the
// retry wait they announce is ended, and the program waits for the final Disconnected.
TEST_F(AppTest, ExitRightAfterConnectEndsTheAttempt) {
  fs::path profile = folder_ / "alice.json";
  std::ofstream(profile, std::ios::binary) << PreparedProfile("secret");
  SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", L"Connecting,Shutdown,Reasserting");
  long code = RunToExit(L"import:" + profile.wstring() + L";command:101;exit");
  SetEnvironmentVariableW(L"VEXLO_TEST_AGENT_EVENTS", nullptr);
  ASSERT_EQ(code, 0);

  std::string log = Log();
  // The status event task's side, in its order; the offer changed before any event came.
  ExpectInOrder(log, {"connect entry offers Disconnect", "client event: VPNStatusEvent[Status=Connecting",
                      "client event: VPNStatusEvent[Status=Shutdown", "client event: VPNStatusEvent[Status=Reasserting",
                      "client event: VPNStatusEvent[Status=Disconnected", "connect entry offers Connect",
                      "exiting now"});
  // The main thread's side.
  ExpectInOrder(log, {"exiting, but the connection has not ended yet", "fake agent: disconnect, force=true",
                      "waiting for the connection to end", "client event: VPNStatusEvent[Status=Disconnected"});
  EXPECT_EQ(log.find("exiting anyway"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(folder_ / "notifications.txt"),
            std::string(kImported) + kEstablishing + kReconnecting + kDisconnected);
}

}  // namespace
}  // namespace vexlo::tray
