// UTF-8 <-> wchar_t strings for calls into Windows (wchar_t is UTF-16 there).
#pragma once

#include <string>
#include <string_view>

#include "client/tray/tray_text.h"

namespace vexlo::tray {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");

// unicode: text to a zero-terminated UTF-16 string.
inline std::wstring Wide(std::string_view text) {
  std::u16string wide = Unicode(text);
  return std::wstring(wide.begin(), wide.end());
}

// unicodeToString: a zero-terminated UTF-16 string to text.
inline std::string Narrow(const wchar_t* text) { return UnicodeToString(reinterpret_cast<const char16_t*>(text)); }
inline std::string Narrow(const std::wstring& text) { return Narrow(text.c_str()); }

}  // namespace vexlo::tray
