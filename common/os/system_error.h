// The operating system's own text for an error code: errno values on Linux, Win32 (and
// Winsock) error codes on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::os {

// The system's sentence for code without its line break ("No such file or directory",
// "Access is denied."); "Windows error <n>" for a Win32 code the system has no text for.
std::string ErrorText(std::uint32_t code);
// what + ": " + ErrorText(code).
Error SystemError(std::string_view what, std::uint32_t code);

}  // namespace vexlo::os
