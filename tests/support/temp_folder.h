// Test helper: a fresh folder under the system's temporary folder, removed with everything in
// it when the object goes.
//
// Usage:
//   vexlo::testing::TempFolder dir("vexlo-prefs-");   // <temp>/vexlo-prefs-<random digits>
//   std::ofstream(dir / "korrin.ini") << "...";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vexlo::testing {

class TempFolder {
 public:
  // The folder is created at once, named prefix followed by random digits; a name already
  // taken is never reused. Throws std::filesystem::filesystem_error when none can be made.
  explicit TempFolder(std::string_view prefix = "vexlo-test-");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of name inside the folder, as text.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vexlo::testing
