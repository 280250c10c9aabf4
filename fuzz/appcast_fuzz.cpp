// Fuzzes the update feed's reader: any input either fails or yields items whose fields keep
// their limits, and the versions it accepts compare consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/tray/winsparkle/appcast.h"
#include "client/tray/winsparkle/notes.h"
#include "client/tray/winsparkle/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto items = vexlo::updater::ParseAppcast(text)) {
    for (const auto& item : *items) {
      if (!vexlo::updater::IsVersion(item.Version) || item.Installer.Length == 0 ||
          item.Installer.Length > vexlo::updater::kMaxInstallerLength || item.Installer.Url.empty()) {
        std::abort();
      }
      if (vexlo::updater::CompareVersions(item.Version, item.Version) != 0) std::abort();
    }
    if (auto newest = vexlo::updater::NewestUpdate(*items, "1.0.1.0")) {
      if (vexlo::updater::CompareVersions(newest->Version, "1.0.1") <= 0) std::abort();
    }
  }
  // The two halves of the input as versions: the order must be antisymmetric.
  std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  if (vexlo::updater::CompareVersions(a, b) != -vexlo::updater::CompareVersions(b, a)) std::abort();
  if (vexlo::updater::NotesText(text, 4096).size() > 4096) std::abort();
  return 0;
}
