// The profile file's permission check.
#include "client/cli/profile_exposure.h"

#include <sys/stat.h>

namespace vexlo::cli {

std::string ProfileExposureWarning(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode judged is the target's.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // 0640 keeps the bit 0040 and warns; 0620 keeps none.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return "profile " + path + " is readable by others; chmod 600 it";
}

}  // namespace vexlo::cli
