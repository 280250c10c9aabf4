// The updater's own window: one "Software Update" window whose content changes with the step
// (checking, up to date, update available, downloading, errors). It belongs to the updater's
// thread; only Close() may be called from another thread. Windows only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexlo::updater {

// Control ids, also read by the tests that drive the window.
inline constexpr int kHeadingId = 1001;
inline constexpr int kMessageId = 1002;
inline constexpr int kNotesId = 1003;
inline constexpr int kProgressId = 1004;
inline constexpr int kPrimaryId = 1;    // IDOK: "Install Update", "OK"
inline constexpr int kSecondaryId = 2;  // IDCANCEL: "Later", "Cancel"
inline constexpr wchar_t kWindowClass[] = L"VexloUpdateWindow";

enum class Choice { None, Primary, Secondary };

class UpdateWindow {
 public:
  UpdateWindow();
  ~UpdateWindow();
  UpdateWindow(const UpdateWindow&) = delete;
  UpdateWindow& operator=(const UpdateWindow&) = delete;

  bool created() const;
  // Shows a step: its texts (UTF-8), its buttons (empty text: no such button), the release
  // notes box when notes is not empty, the progress bar when progress is set.
  void Show(const std::string& heading, const std::string& message, const std::string& primary,
            const std::string& secondary, const std::string& notes = "", bool progress = false);
  void SetMessage(const std::string& message);
  void SetProgress(std::uint64_t done, std::uint64_t total);
  // Handles the messages waiting; true while no button was pressed and the window is open.
  bool Pump();
  // Waits for a button or the window's closing; closing counts as the secondary button.
  Choice Wait();
  void Bring();            // to the front; any thread
  void CloseFromOutside(); // ends a Wait or the next Pump; any thread

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexlo::updater
