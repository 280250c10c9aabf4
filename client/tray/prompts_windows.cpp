// The credential prompt (Windows credential UI) and the PKCS#12 password dialog (dialog 130).
#include <windows.h>
#include <objbase.h>
#include <wincred.h>

#include <mutex>
#include <string>

#include "client/core/platform/platform.h"
#include "client/tray/tray_app.h"
#include "common/os/utf16.h"

namespace vexlo::tray {
namespace {

constexpr DWORD kFieldSize = 128;
constexpr int kPasswordUnits = 256;  // with the closing zero: up to 255 characters

static_assert(sizeof(CREDUI_INFOW) == 40);

// Text left in a buffer after a prompt is a secret.
void Wipe(wchar_t* buffer, std::size_t units) { SecureZeroMemory(buffer, units * sizeof(wchar_t)); }

std::string FormatCode(const char* format_head, long returned, DWORD last_error) {
  return std::string(format_head) + " returned " + std::to_string(returned) + ": " + std::to_string(last_error);
}

// The Windows credential UI: the prompt, with the packed answer copied out of the UI's buffer.
CredentialUiAnswer WindowsCredentialUi(const std::string& caption, const std::string& message) {
  std::wstring wide_caption = os::Utf8ToWide(caption);
  std::wstring wide_message = os::Utf8ToWide(message);
  CREDUI_INFOW info{};
  info.cbSize = sizeof(info);
  info.hwndParent = nullptr;
  info.pszMessageText = wide_message.c_str();
  info.pszCaptionText = wide_caption.c_str();
  info.hbmBanner = nullptr;

  ULONG package = 0;
  void* out_buffer = nullptr;
  ULONG out_size = 0;
  CredentialUiAnswer answer;
  answer.returned = CredUIPromptForWindowsCredentialsW(&info, 0, &package, nullptr, 0, &out_buffer, &out_size,
                                                        nullptr, CREDUIWIN_GENERIC);
  answer.last_error = GetLastError();
  if (out_buffer) {
    if (answer.returned == 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(out_buffer);
      answer.packed.assign(bytes, bytes + out_size);
    }
    // The packed buffer holds the password: clear it before giving it back.
    SecureZeroMemory(out_buffer, out_size);
    CoTaskMemFree(out_buffer);
  }
  return answer;
}

CredentialUnpackResult WindowsCredentialUnpack(std::span<const std::uint8_t> packed, std::span<wchar_t> username,
                                               std::span<wchar_t> domain, std::span<wchar_t> password) {
  DWORD username_size = static_cast<DWORD>(username.size());
  DWORD domain_size = static_cast<DWORD>(domain.size());
  DWORD password_size = static_cast<DWORD>(password.size());
  BOOL unpacked = CredUnPackAuthenticationBufferW(0, const_cast<std::uint8_t*>(packed.data()),
                                                  static_cast<DWORD>(packed.size()), username.data(), &username_size,
                                                  domain.data(), &domain_size, password.data(), &password_size);
  return {unpacked, GetLastError()};
}

std::mutex g_credential_ui_mutex;
CredentialUiCalls g_credential_ui;  // an empty member: the Windows call

CredentialUiCalls CurrentCredentialUi() {
  std::lock_guard lock(g_credential_ui_mutex);
  CredentialUiCalls calls = g_credential_ui;
  if (!calls.prompt) calls.prompt = WindowsCredentialUi;
  if (!calls.unpack) calls.unpack = WindowsCredentialUnpack;
  return calls;
}

// The program's routine for the two platform calls of the credential prompt.
Result<Credentials> CredUIPromptForWindowsCredentials(const std::string& caption) {
  CredentialUiCalls calls = CurrentCredentialUi();
  CredentialUiAnswer answer = calls.prompt(caption, "Please enter your username and password");
  if (answer.returned != 0) {
    return Error::New(FormatCode("CredUIPromptForWindowsCredentials", static_cast<long>(answer.returned),
                                 answer.last_error));
  }

  wchar_t username[kFieldSize] = {};
  wchar_t domain[kFieldSize] = {};
  wchar_t password[kFieldSize] = {};
  CredentialUnpackResult unpacked = calls.unpack(answer.packed, username, domain, password);
  SecureZeroMemory(answer.packed.data(), answer.packed.size());
  if (unpacked.returned != TRUE) {
    Wipe(password, kFieldSize);
    return Error::New(FormatCode("CredUnPackAuthenticationBuffer", unpacked.returned, unpacked.last_error));
  }
  // Each value up to its first zero unit.
  username[kFieldSize - 1] = L'\0';
  password[kFieldSize - 1] = L'\0';
  Credentials credentials{os::WideToUtf8(username), os::WideToUtf8(password)};
  Wipe(password, kFieldSize);
  return credentials;
}

// The password entered in dialog 130; only the main thread runs the dialog.
std::string g_entered_password;

INT_PTR CALLBACK PasswordDialogProcedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;  // the system puts the focus on the edit field
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        wchar_t buffer[kPasswordUnits] = {};
        GetDlgItemTextW(dialog, kPasswordEdit, buffer, kPasswordUnits);
        g_entered_password = os::WideToUtf8(buffer);
        Wipe(buffer, kPasswordUnits);
        EndDialog(dialog, IDOK);
      } else if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void SetCredentialUiForTesting(CredentialUiCalls calls) {
  std::lock_guard lock(g_credential_ui_mutex);
  g_credential_ui = std::move(calls);
}

Result<Credentials> TrayApp::PromptForCredentials(std::string_view) {
  return CredUIPromptForWindowsCredentials(platform::ProductName);
}

Result<std::string> TrayApp::PromptForPassword() {
  g_entered_password.clear();
  INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPasswordDialog),
                                   static_cast<HWND>(hWnd.load()), PasswordDialogProcedure, 0);
  // Copied, then wiped: a moved-from short string keeps its text in its own buffer.
  std::string password = g_entered_password;
  SecureZeroMemory(g_entered_password.data(), g_entered_password.size());
  g_entered_password.clear();
  if (result != IDOK) return Error::New("user canceled");
  return password;
}

}  // namespace vexlo::tray
