// The downloaded installer on disk: a private folder for it, the download, the check of the
// bytes that will run, and the installer started suspended until the program has closed.
// Windows only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/tray/winsparkle/appcast.h"
#include "common/errors/error.h"

namespace vexlo::updater {

// A new folder under the user's temporary folder that only the current user may open.
Result<std::wstring> CreatePrivateFolder();

// The file name the installer is saved under: the last part of its address when that is a
// plain name ending in ".exe", else "VexloVPNUpdate.exe".
std::wstring InstallerFileName(const std::string& url);

// An installer that passed its checks and was started suspended. Its file stays open without
// write sharing from before the check until the process is let run, so the checked bytes are
// the ones that run.
class VerifiedInstaller {
 public:
  VerifiedInstaller() = default;
  ~VerifiedInstaller();  // ends a process that was never let run
  VerifiedInstaller(VerifiedInstaller&& other) noexcept;
  VerifiedInstaller& operator=(VerifiedInstaller&& other) noexcept;

  // Opens path, checks it against the enclosure and the key, and starts it suspended.
  static Result<VerifiedInstaller> Prepare(const std::wstring& path, const Enclosure& enclosure,
                                           const std::string& public_key_pem);
  bool pending() const { return process_ != nullptr; }
  // Lets the installer run and gives up every handle to it.
  void Run();

 private:
  void* file_ = nullptr;
  void* process_ = nullptr;
  void* thread_ = nullptr;
};

// Downloads url into the new file path, calling progress with bytes received and expected;
// progress returning false cancels. At most length + 1 bytes are written, so that a longer
// file shows as one.
Result<void> DownloadInstaller(const std::string& url, bool allow_plain_http, std::uint64_t length,
                               const std::wstring& path,
                               const std::function<bool(std::uint64_t, std::uint64_t)>& progress);

}  // namespace vexlo::updater
