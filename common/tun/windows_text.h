// UTF-8 / UTF-16 conversion and system error texts, for the Windows files of this component.
// Defined in windows_text_windows.cpp (Windows builds only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::tun {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// The system's message for a Win32 error code, without the trailing line break.
std::string SystemMessage(std::uint32_t code);
// what + ": " + the system's message.
Error SystemError(const std::string& what, std::uint32_t code);

}  // namespace vexlo::tun
