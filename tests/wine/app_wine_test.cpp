// The whole program under Wine: start-up log and preference file, a second copy, and a profile
// import that a restart loads. Each test uses its own folder for the log and the preferences.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "client/tray/base64.h"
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

std::string PreparedProfile(const std::string& password) {
  using namespace cryptoutil::testing;
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCertificate(ca_key.get(), "Vexlo Test CA");
  KeyPtr client_key = NewKey();
  CertPtr client = NewCertificate(client_key.get(), "alice", ca_key.get(), "Vexlo Test CA");
  std::string p12 = NewPkcs12(client_key.get(), {client.get()}, "p12-secret");
  return "{\"ca\":\"" + Base64(ToDer(ca.get())) + "\",\"pkcs12\":\"" + Base64(p12) +
         "\",\"pkcs12_password\":\"p12-secret\",\"username\":\"alice\",\"password\":\"" + password +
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
  auto stored = DecodeBase64(*document->Get("ProfileData"));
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

TEST_F(AppTest, InvalidProfileChangesNothing) {
  fs::path profile = folder_ / "broken.json";
  std::ofstream(profile, std::ios::binary) << "{not json";
  ASSERT_EQ(RunToExit(L"import:" + profile.wstring() + L";exit"), 0);
  EXPECT_NE(Log().find("level=error msg=\"parse profile: "), std::string::npos) << Log();
  EXPECT_EQ(Preferences(), "ProductVersion=" VEXLO_VERSION "\r\n\r\n");
}

}  // namespace
}  // namespace vexlo::tray
