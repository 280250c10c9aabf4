/*
 * Tries random names under the system's temporary folder until one is newly created, and deletes
 * the whole tree on destruction.
 */
#include "tests/support/temp_folder.h"

#include <random>
#include <system_error>

namespace vexlo::testing {

TempFolder::TempFolder(std::string_view prefix) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path();
  std::random_device random;
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + std::to_string(random()));
    // create_directory answers false, without an error, when the name is already taken.
    if (fs::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
    // Only a name clash is worth another try; a real error ends the loop.
    if (error) break;
  }
  if (!error) error = std::make_error_code(std::errc::file_exists);
  throw fs::filesystem_error("create temporary folder", base, error);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vexlo::testing
