// The program: start-up, the status event task, shutdown and the menu actions. Windows only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/core/common/common.h"
#include "client/tray/app_agent.h"
#include "client/tray/connection_state.h"
#include "client/tray/tray_app.h"
#include "common/crypt/crypt.h"
#include "common/event/event.h"
#include "common/profile/profile.h"
#include "common/sync/channel.h"

namespace vexlo::tray {

// Settings of test builds; the shipped program has none and reads no command line.
struct TestHooks {
  // Folder of the log and the preference file; empty: the user's. When set, every
  // notification the application shows is also appended to "notifications.txt" there, one
  // "title: text" line each, so that a test can read what the balloons said.
  std::string data_dir;
  std::string script;  // actions run when the message loop starts, separated by ";"
  // How long the program waits at exit for the end of a connection it takes down.
  std::chrono::seconds shutdown_wait{15};
};

class Application {
 public:
  explicit Application(TestHooks hooks = {});
  // Runs the program; answers the process's exit code.
  int Main();

  // Menu actions (main thread).
  void onItemClicked(std::int64_t id, Params params);
  Result<profile::VPNProfile> importProfile(const std::string& path);
  Result<void> saveProfile(const profile::VPNProfile& profile);
  Result<profile::VPNProfile> getSavedProfile();

 private:
  void OpenLogFile(const std::string& path);
  void StatusEventTask(std::shared_ptr<EventChannel> events);
  // At exit: ends whatever runs (tunnel, dial, retry wait) and waits, bounded, until the
  // status event task reports that nothing runs any more.
  void StopConnection();
  void RunScript();
  void Notify(const std::string& text);
  // The profile to connect with: the current one, its secrets read back from the saved copy.
  std::optional<profile::VPNProfile> ProfileToConnect();

  TestHooks hooks_;
  TrayApp tray_;
  std::unique_ptr<AppAgent> agent_;
  crypt::WinCryptor cryptor_;
  // The imported or saved profile; main thread only. Once the saved copy holds its secrets,
  // they are wiped here (secretsSaved_) and read back from it for each connect request.
  std::optional<profile::VPNProfile> currentProfile_;
  bool secretsSaved_ = false;
  struct Update {
    std::string Version, Name, Description, URL;
    bool Critical = false;
  };
  std::optional<Update> availableUpdate_;  // nothing fills it yet
  // vpnConnected and the label of the Connect entry; written by the status event task and by
  // the Connect/Disconnect action.
  ConnectionState connection_;
  std::atomic<bool> exiting_{false};
  std::mutex notificationsMutex_;  // serialises appends to the test builds' notifications.txt
  sync::Channel<bool> shutdownQueue_{0};
  // The process ends without joining these (see Main); they are never joined.
  std::thread relayTask_;
  std::thread statusTask_;
};

}  // namespace vexlo::tray
