// The program's start-up, status event task and shutdown, and its menu actions.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "client/core/common/status_notifications.h"
#include "client/core/firewall/wfp_windows.h"
#include "client/core/platform/platform.h"
#include "client/core/settings.h"
#include "client/tray/application.h"
#include "client/tray/output_relay.h"
#include "common/dns/netsh_dns.h"
#include "common/log/log.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"

namespace vexlo::tray {
namespace {

constexpr DWORD kFailureWaitMs = 60 * 1000;

// The whole file. A failure names the step and the system's own reason for it (missing file,
// missing folder, access denied, a file locked by another program, a device error).
Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileW(os::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error::New("open " + path + ": " + os::ErrorText(GetLastError()));
  std::string content;
  std::vector<char> chunk(64 * 1024);
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr)) {
      error = GetLastError();
      break;
    }
    if (count == 0) break;
    content.append(chunk.data(), count);
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return Error::New("read " + path + ": " + os::ErrorText(error));
  return content;
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Makes the pipe's write end the process's standard output and error, for Windows handles
// and for the C runtime alike. A GUI program starts without valid standard streams, so each
// stream is first given a real descriptor that can then be replaced.
Result<HANDLE> RedirectStandardOutput() {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &attributes, 0)) {
    return Error::New("CreatePipe: error " + std::to_string(GetLastError()));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  SetStdHandle(STD_ERROR_HANDLE, write_end);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_TEXT);
  if (fd >= 0) {
    for (FILE* stream : {stdout, stderr}) {
      if (_fileno(stream) < 0) std::freopen("NUL", "w", stream);
      _dup2(fd, _fileno(stream));
      std::setvbuf(stream, nullptr, _IONBF, 0);
    }
  }
  return read_end;
}

}  // namespace

Application::Application(TestHooks hooks)
    : hooks_(std::move(hooks)),
      tray_({"test"}, [this](std::int64_t id, Params params) { onItemClicked(id, std::move(params)); }),
      connection_([this](bool connected) {
        tray_.SetConnected(connected);
        log::Debug(std::string("connect entry offers ") + (connected ? "Disconnect" : "Connect"));
      }) {}

void Application::Notify(const std::string& text) {
  tray_.CreateNotification(platform::ProductName, text);
  if (hooks_.data_dir.empty()) return;
  std::lock_guard lock(notificationsMutex_);
  std::ofstream(std::filesystem::path(os::Utf8ToWide(hooks_.data_dir + "\\notifications.txt")), std::ios::binary | std::ios::app)
      << platform::ProductName << ": " << text << "\n";
}

void Application::OpenLogFile(const std::string& path) {
  // Shared for reading and writing, so that the log viewer can open it while we write.
  FILE* file = _wfsopen(os::Utf8ToWide(path).c_str(), L"w+b", _SH_DENYNO);
  if (!file) {
    log::Error("error opening log file: ", Error::New("open " + path + ": " + std::strerror(errno)));
    return;
  }
  log::SetOutput(log::NewStreamWriter(file, true));
  auto pipe = RedirectStandardOutput();
  if (!pipe) {
    // Raised on the main task: the process ends after the scope-exit wait.
    log::Error(pipe.error());
    Sleep(kFailureWaitMs);
    std::abort();
  }
  HANDLE read_end = *pipe;
  relayTask_ = std::thread([read_end] {
    RelayLines(
        [read_end](std::span<char> buffer) -> long {
          DWORD count = 0;
          if (!ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return -1;
          return static_cast<long>(count);
        },
        [](std::string_view line) { log::Warn{line}; },
        [] { log::Warn("output line longer than 65536 bytes: further output is discarded"); });
  });
}

int Application::Main() {
  std::string folder = hooks_.data_dir;
  std::string log_file = folder.empty() ? platform::ServiceLogFile()
                                        : folder + "\\" + platform::ProductName + ".log";
  if (!folder.empty()) {
    tray_.SetPreferences(Preferences([file = folder + "\\korrin.ini"] { return file; }));
  }
  tray_.SetLogFile(log_file);

  // Another copy must not empty the log of the one that runs: look before opening it.
  auto single = tray_.CreateSingleInstanceMutex();
  std::shared_ptr<dns::Configurator> dns_servers;  // installed while traffic outside a tunnel is held back
  if (single) {
    OpenLogFile(log_file);

    auto store = std::make_shared<core::Registry>();
    store->Set(core::kLogLevelKey, std::string("debug"));
    core::InstallStore(store);
    core::Settings.Reload();

    if (auto saved = tray_.Prefs().SetPreference("ProductVersion", std::string(platform::ClientVersion)); !saved) {
      log::Error("error saving product version: ", saved.error());
    }

    // Traffic outside a tunnel that holds the default route is held back through the
    // filtering engine, unless the user's preference says otherwise. DNS to other servers is
    // held back with it, so the tunnel's own servers are then set on the adapter.
    const bool block = BlockUntunneled(tray_.Prefs());
    firewall::SetBackend(std::make_shared<firewall::WfpBackend>(firewall::NewWin32FirewallCalls(), block));
    if (block) {
      dns_servers = dns::NewNetshConfigurator();
      dns::SetConfigurator(dns_servers);
    }

    agent_ = NewInprocAgent();
    if (Error error = agent_->Start()) {
      log::Fatal(platform::ProductName, " start error: ", error);
      Sleep(kFailureWaitMs);  // the fatal entry returned: raise Exit{2}
      return 2;
    }

    auto saved = getSavedProfile();
    if (!saved) {
      log::Error("error loading saved profile: ", saved.error());
    } else {
      log::Info("loaded saved profile: ", saved->String());
      currentProfile_ = std::move(*saved);
      currentProfile_->WipeSecrets();
      secretsSaved_ = true;
    }

    statusTask_ = std::thread([this, events = agent_->EventChan()] { StatusEventTask(events); });
    if (!hooks_.script.empty()) tray_.OnLoopStartForTesting = [this] { RunScript(); };

    if (auto ran = tray_.Run(); !ran) log::Error(ran.error());
  } else {
    log::Info(single.error());
  }

  exiting_.store(true);
  if (agent_) StopConnection();
  if (dns_servers) {
    // Whatever a tunnel left on the adapter goes back to DHCP.
    dns::SetConfigurator(nullptr);
    if (Error e = dns_servers->Revert()) log::Error("error restoring DNS settings: ", e);
  }
  tray_.Cleanup();
  log::Info("exiting now");
  return 0;
}

void Application::StopConnection() {
  core::VPNConnectionStatus status = agent_->Status();
  if (status >= 2 && status <= 4) {
    log::Info("exiting, but client still connected");
    agent_->Disconnect(true);
    log::Info("waiting for disconnect state");
  } else if (status == core::ConnectionStatusIdle || !connection_.NothingRuns()) {
    // A dial, a wait before the next attempt or a tunnel that is closing: the Disconnect ends
    // the first two, and the service's final event says when all is over.
    log::Info("exiting, but the connection has not ended yet");
    agent_->Disconnect(true);
    log::Info("waiting for the connection to end");
  } else {
    return;
  }
  // Bounded: an agent that never reports the end must not keep the program alive.
  sync::RecvStatus received;
  shutdownQueue_.RecvFor(hooks_.shutdown_wait, &received);
  if (received != sync::RecvStatus::kValue) {
    log::Warn("no disconnect state after ", static_cast<std::int64_t>(hooks_.shutdown_wait.count()),
              " seconds, exiting anyway");
  }
}

void Application::StatusEventTask(std::shared_ptr<EventChannel> events) {
  try {
    while (events) {
      auto next = events->Recv();
      if (!next) break;
      const event::VPNStatusEvent& e = *next;
      log::Info("client event: ", e.String());
      if (auto text = connection_.OnStatusEvent(e)) Notify(*text);
      // At exit the main thread waits until nothing runs any more: the last tunnel has shut
      // down and the service has said its final Disconnected or Error.
      if (exiting_.load() && connection_.NothingRuns()) {
        shutdownQueue_.Send(true);
        break;
      }
    }
  } catch (const std::exception& ex) {
    log::Error("status event task: ", ex.what());
  }
  log::Info("client event loop finished");
}

void Application::onItemClicked(std::int64_t id, Params params) {
  switch (id) {
    case kCmdConnect: {
      // The request keeps its own copy; this one's secrets go once it is made.
      std::optional<profile::VPNProfile> profile = ProfileToConnect();
      if (auto text = connection_.OnConnectCommand(*agent_, profile ? &*profile : nullptr)) Notify(*text);
      if (profile) profile->WipeSecrets();
      break;
    }
    case kCmdCheckForUpdate:
      tray_.CheckForUpdate();
      break;
    case kCmdUpdate:
      if (availableUpdate_) log::Debug("TODO: open update URL: ", availableUpdate_->URL);
      break;
    case kCmdMeasurePing:
      tray_.CreateNotification("VPN Setting", "ping");
      break;
    case kCmdRunOnStartup:
      tray_.CreateNotification("VPN Setting", "run on startup");
      break;
    case kCmdImportProfile: {
      if (params.FilePath.empty()) break;
      auto imported = importProfile(params.FilePath);
      if (!imported) {
        Notify("Profile is invalid or corrupt: " + imported.error().Message());
        break;
      }
      currentProfile_ = std::move(*imported);
      secretsSaved_ = false;
      if (auto saved = saveProfile(*currentProfile_); !saved) {
        log::Error("error saving profile: ", saved.error());  // the secrets stay here, or no connect could use them
      } else {
        // The archive was opened (the profile is valid) and the passwords entered are saved.
        currentProfile_->WipeSecrets();
        secretsSaved_ = true;
      }
      tray_.SetServerList({currentProfile_->Server});
      Notify("Profile successfully imported");
      break;
    }
    default:
      break;
  }
}

std::optional<profile::VPNProfile> Application::ProfileToConnect() {
  if (!currentProfile_) return std::nullopt;
  if (!secretsSaved_) return currentProfile_;
  auto saved = getSavedProfile();
  if (!saved) {
    log::Error("error loading saved profile: ", saved.error());
    return currentProfile_;  // without its secrets: the login says what is wrong
  }
  saved->NoRoute = currentProfile_->NoRoute;
  return std::move(*saved);
}

Result<profile::VPNProfile> Application::importProfile(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    log::Error("read profile: ", content.error());
    return content.error();
  }
  auto parsed = profile::VPNProfile::Parse(*content);
  SecureZeroMemory(content->data(), content->size());  // the file may hold the passwords
  if (!parsed) {
    log::Error("parse profile: ", parsed.error());
    return parsed.error();
  }
  profile::VPNProfile profile = std::move(*parsed);
  log::Info("using configuration profile: ", path);
  if (profile.Password.empty()) {
    auto credentials = tray_.PromptForCredentials(profile.Username);
    if (!credentials) return credentials.error();
    // Copied, then wiped: a moved-from short string keeps its text in its own buffer.
    profile.Username = std::move(credentials->Username);
    profile.Password = credentials->Password;
    SecureZeroMemory(credentials->Password.data(), credentials->Password.size());
  }
  if (!profile.EncodedClientPKCS12.empty() && profile.ClientPKCS12Password.empty()) {
    auto password = tray_.PromptForPassword();
    if (!password) return password.error();
    profile.ClientPKCS12Password = *password;
    SecureZeroMemory(password->data(), password->size());
  }
  if (!profile.IsValid()) return core::ErrInvalidProfile;
  if (profile.Server.empty()) return Error::New("profile is missing server address");
  return profile;
}

Result<void> Application::saveProfile(const profile::VPNProfile& profile) {
  auto json = profile.JSON();
  if (!json) return json.error();
  auto encrypted = cryptor_.Encrypt(AsBytes(*json), {});
  SecureZeroMemory(json->data(), json->size());  // the document holds the passwords
  if (!encrypted) return encrypted.error();
  return tray_.Prefs().SetPreference("ProfileData", std::move(*encrypted));
}

Result<profile::VPNProfile> Application::getSavedProfile() {
  auto stored = tray_.Prefs().GetPreferenceBytes("ProfileData");
  if (!stored) return stored.error();
  auto plain = cryptor_.Decrypt(*stored, {});
  if (!plain) return plain.error();
  std::string document(plain->begin(), plain->end());
  SecureZeroMemory(plain->data(), plain->size());
  auto parsed = profile::VPNProfile::Parse(document);
  SecureZeroMemory(document.data(), document.size());
  return parsed;
}

// Test builds: "import:<path>", "command:<id>", "menu" (opens the tray menu and returns when
// it closes) and "exit", separated by ";".
void Application::RunScript() {
  std::stringstream steps(hooks_.script);
  std::string step;
  while (std::getline(steps, step, ';')) {
    if (step.rfind("import:", 0) == 0) {
      Params params;
      params.FilePath = step.substr(7);
      onItemClicked(kCmdImportProfile, std::move(params));
    } else if (step.rfind("command:", 0) == 0) {
      tray_.onMenuClicked(tray_.hWndMessage, static_cast<unsigned>(std::stoul(step.substr(8))));
    } else if (step == "menu") {
      tray_.activateTrayMenu();
    } else if (step == "exit") {
      tray_.onMenuClicked(tray_.hWndMessage, kCmdExit);
    }
  }
}

}  // namespace vexlo::tray
