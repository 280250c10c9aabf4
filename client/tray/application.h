// The program: start-up, the status event task, shutdown and the menu actions. Windows only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/core/common/common.h"
#include "client/tray/tray_app.h"
#include "common/crypt/crypt.h"
#include "common/event/event.h"
#include "common/profile/profile.h"
#include "common/sync/channel.h"

namespace vexlo::tray {

using EventChannel = sync::Channel<event::VPNStatusEvent>;

// What the application needs of the client core's agent. Thread-safe, as the agent is.
class AppAgent {
 public:
  virtual ~AppAgent() = default;
  // Starts the agent with an empty start-information record (logged as "startInfo: ").
  virtual Error Start() = 0;
  virtual core::VPNConnectionStatus Status() = 0;
  virtual void Disconnect(bool force) = 0;
  virtual Error ConnectProfile(const profile::VPNProfile& profile) = 0;
  // The status events of the core; null before Start.
  virtual std::shared_ptr<EventChannel> EventChan() = 0;
};
// The in-process agent of the client core.
std::unique_ptr<AppAgent> NewInprocAgent();

// Settings of test builds; the shipped program has none and reads no command line.
struct TestHooks {
  // Folder of the log and the preference file; empty: the user's. When set, every
  // notification the application shows is also appended to "notifications.txt" there, one
  // "title: text" line each, so that a test can read what the balloons said.
  std::string data_dir;
  std::string script;  // actions run when the message loop starts, separated by ";"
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
  void RunScript();
  void Notify(const std::string& text);

  TestHooks hooks_;
  TrayApp tray_;
  std::unique_ptr<AppAgent> agent_;
  crypt::WinCryptor cryptor_;
  std::optional<profile::VPNProfile> currentProfile_;  // main thread only
  struct Update {
    std::string Version, Name, Description, URL;
    bool Critical = false;
  };
  std::optional<Update> availableUpdate_;  // nothing fills it yet
  std::atomic<bool> vpnConnected_{false};
  std::atomic<bool> exiting_{false};
  std::mutex notificationsMutex_;  // serialises appends to the test builds' notifications.txt
  sync::Channel<bool> shutdownQueue_{0};
  // The process ends without joining these (see Main); they are never joined.
  std::thread relayTask_;
  std::thread statusTask_;
};

}  // namespace vexlo::tray
