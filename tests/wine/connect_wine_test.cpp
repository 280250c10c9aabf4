// The whole program under Wine against the reference server: import a profile, Connect, and
// follow the attempt through the log and the notifications. Wine has no TAP adapter, so the
// tunnel opens on the server and then ends with the TAP layer's error.
//
// Run by tests/wine/connect.sh, which starts vexlo-server on loopback inside a network
// namespace of its own and names the prepared profile in VEXLO_CONNECT_PROFILE. Two more
// profiles name servers that cannot be reached: VEXLO_CONNECT_REFUSED_PROFILE (every dial is
// refused at once) and VEXLO_CONNECT_SILENT_PROFILE (the dial hangs until its timeout).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/wine/tray_program.h"

namespace vexlo::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kCmdConnect = 101;

fs::path ProgramPath() { return testing::TrayProgramPath(L"vexlo-vpn-connect-test.exe"); }

std::string ReadShared(const fs::path& path) {
  // Shared, because the program may still be writing the file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  CloseHandle(file);
  return content;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits up to timeout until file holds text; false at the deadline.
bool WaitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadShared(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(100);
  }
}

// Index of the first line at or after from that holds every part; lines.size() if none.
std::size_t FindLine(const std::vector<std::string>& lines, std::size_t from, std::vector<std::string> parts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& part : parts) all = all && lines[i].find(part) != std::string::npos;
    if (all) return i;
  }
  return lines.size();
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* profile = std::getenv("VEXLO_CONNECT_PROFILE");
    if (!profile || !*profile) GTEST_SKIP() << "VEXLO_CONNECT_PROFILE is not set (run tests/wine/connect.sh)";
    profile_ = fs::path(profile);
  }
  fs::path LogPath() const { return folder_ / "Vexlo VPN Client.log"; }

  fs::path profile_;
  vexlo::testing::TempFolder folder_{"vexlo-connect-"};
};

TEST_F(ConnectTest, ConnectWithoutTapAdapterEndsWithTheAdaptersError) {
  testing::TrayProgram program(ProgramPath(), folder_.path(),
                               L"import:" + profile_.wstring() + L";command:" + std::to_wstring(kCmdConnect));
  ASSERT_TRUE(program.started());
  // The attempt's last event; the program keeps running until it is told to close.
  bool ended = WaitForText(LogPath(), "Status=Shutdown", 60s);
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"VPNClientClass", L"VPNClientWindow");
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_CLOSE, 0, 0);  // as the update framework's shutdown request does
  EXPECT_EQ(program.WaitForExit(60s), 0);
  std::string log = ReadShared(LogPath());
  ASSERT_TRUE(ended) << "no Shutdown event within 60 s\n" << log;

  // The log: the profile, then the events of the status event task in their order.
  auto lines = Lines(log);
  std::size_t at = 0;
  for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
           {"level=info msg=\"using configuration profile: "},
           {"level=info msg=\"client event: ", "Status=Connecting"},
           {"level=info msg=\"client event: ", "Status=Error", "TAP driver may be not installed"},
           {"level=info msg=\"client event: ", "Status=Shutdown"},
           {"level=info msg=\"exiting now\""},
       }) {
    std::size_t found = FindLine(lines, at, parts);
    ASSERT_LT(found, lines.size()) << "missing in order: " << parts.front() << "\n" << log;
    at = found + 1;
  }
  // Logged by the session's receive task, so not ordered against the status events.
  EXPECT_NE(log.find("level=info msg=\"tunnel opened\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Status=Connected "), std::string::npos) << log;
  EXPECT_EQ(log.find("exiting, but client still connected"), std::string::npos) << log;

  // The notifications, in order: the Error's message after "Fatal error: ".
  std::size_t error_line = FindLine(lines, 0, {"Status=Error"});
  std::string event = lines[error_line];
  std::size_t begin = event.find(" Error=");
  std::size_t end = event.rfind("]]");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && end > begin) << event;
  std::string error = event.substr(begin + 7, end - begin - 7);
  EXPECT_EQ(ReadShared(folder_ / "notifications.txt"),
            "Vexlo VPN Client: Profile successfully imported\n"
            "Vexlo VPN Client: Establishing VPN connection...\n"
            "Vexlo VPN Client: Fatal error: " +
                error + "\n");
}

// Exit while the service waits to retry or dials: the program disconnects, the service ends
// the wait or cancels the dial at once and says so with its final Disconnected, and the program
// ends without waiting out its bound.
TEST_F(ConnectTest, ExitEndsARetryWaitAndADial) {
  struct Case {
    const char* name;
    const char* profile_variable;
    const char* running;  // log text once the state to end has begun
    std::vector<std::string> after_exit;  // log texts after the exit began, in order
    std::string notifications;            // after the import
  };
  const Case cases[] = {
      {"retry wait after a refused dial", "VEXLO_CONNECT_REFUSED_PROFILE",
       "msg=\"client event: VPNStatusEvent[Status=Reasserting",
       {"msg=\"client event: VPNStatusEvent[Status=Disconnected"},
       "Vexlo VPN Client: VPN connection lost, reconnecting...\n"
       "Vexlo VPN Client: VPN is now disconnected\n"},
      // The dial takes 5 s to time out; the program closes as soon as it has begun (the
      // service logs "dialing" once a Disconnect can only reach it through the dial).
      {"dial that gets no answer", "VEXLO_CONNECT_SILENT_PROFILE", "msg=\"[dialing the server]\"",
       {"msg=\"connect error: operation was canceled\"", "msg=\"client event: VPNStatusEvent[Status=Disconnected"},
       "Vexlo VPN Client: VPN is now disconnected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* profile = std::getenv(c.profile_variable);
    if (!profile || !*profile) GTEST_SKIP() << c.profile_variable << " is not set (run tests/wine/connect.sh)";
    std::error_code ignored;
    fs::remove(LogPath(), ignored);
    fs::remove(folder_ / "notifications.txt", ignored);

    testing::TrayProgram program(ProgramPath(), folder_.path(),
                                 L"import:" + fs::path(profile).wstring() + L";command:" + std::to_wstring(kCmdConnect));
    ASSERT_TRUE(program.started());
    bool running = WaitForText(LogPath(), c.running, 60s);
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"VPNClientClass", L"VPNClientWindow");
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);  // as the update framework's shutdown request does
    EXPECT_EQ(program.WaitForExit(60s), 0);
    std::string log = ReadShared(LogPath());
    ASSERT_TRUE(running) << "not begun within 60 s: " << c.running << "\n" << log;

    auto lines = Lines(log);
    std::size_t exit_line = FindLine(lines, 0, {"msg=\"exiting, but the connection has not ended yet\""});
    ASSERT_LT(exit_line, lines.size()) << log;
    // Until then the Connect entry offered Disconnect.
    std::string offer;
    for (std::size_t i = 0; i < exit_line; ++i) {
      if (lines[i].find("connect entry offers ") != std::string::npos) offer = lines[i];
    }
    EXPECT_NE(offer.find("connect entry offers Disconnect"), std::string::npos) << log;
    std::size_t at = exit_line;
    for (const std::string& text : c.after_exit) {
      std::size_t found = FindLine(lines, at, {text});
      ASSERT_LT(found, lines.size()) << "missing in order after the exit began: " << text << "\n" << log;
      at = found + 1;
    }
    EXPECT_LT(FindLine(lines, at, {"msg=\"exiting now\""}), lines.size()) << log;
    EXPECT_EQ(log.find("exiting anyway"), std::string::npos) << log;
    EXPECT_EQ(log.find("Status=Connecting"), std::string::npos) << log;
    EXPECT_EQ(ReadShared(folder_ / "notifications.txt"),
              "Vexlo VPN Client: Profile successfully imported\n" + c.notifications);
  }
}

}  // namespace
}  // namespace vexlo::tray
