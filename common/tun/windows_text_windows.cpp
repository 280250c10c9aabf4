// UTF-8 / UTF-16 conversion and system error texts for the Windows code of this component.
#include <windows.h>

#include "common/tun/windows_text.h"

namespace vexlo::tun {

std::wstring Utf8ToWide(std::string_view text) {
  // A length of 0 makes MultiByteToWideChar fail, so empty text returns before the call.
  if (text.empty()) return {};
  // With no output buffer this call only measures. The explicit length keeps a terminator out of
  // the count, so the two UTF-8 bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the system store a pointer to its own allocation through this argument,
  // hence the cast of &buffer; the text must be copied before LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"";
  if (buffer) LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied", which can end a longer message.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  // Codes without a system text still yield their number.
  if (text.empty()) return "Windows error " + std::to_string(code);
  return WideToUtf8(text);
}

Error SystemError(const std::string& what, std::uint32_t code) { return Error::New(what + ": " + SystemMessage(code)); }

}  // namespace vexlo::tun
