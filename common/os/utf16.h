// UTF-8 <-> the UTF-16 of Windows' wide-character calls. Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace vexlo::os {

// Ill-formed input becomes U+FFFD, as the system converts it.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// A zero-terminated wide string; null gives "".
std::string WideToUtf8(const wchar_t* text);

}  // namespace vexlo::os
