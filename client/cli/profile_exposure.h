// Whether the profile file may be read by other users: it holds the passwords and the client's
// private key, so it should be readable by its owner only, as OpenVPN asks of key files.
#pragma once

#include <string>

namespace vexlo::cli {

// "profile PATH is readable by others; chmod 600 it" when path is a regular file that its
// group or others may read; empty otherwise (owner only, a pipe or device, no such file: the
// read that follows reports what is wrong with it).
std::string ProfileExposureWarning(const std::string& path);

}  // namespace vexlo::cli
