// The credential prompt (Windows credential UI) and the PKCS#12 password dialog (dialog 130).
#include <windows.h>
#include <objbase.h>
#include <wincred.h>

#include <string>

#include "client/core/platform/platform.h"
#include "client/tray/tray_app.h"
#include "client/tray/windows_text.h"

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

// The program's routine for the two platform calls of the credential prompt.
Result<Credentials> CredUIPromptForWindowsCredentials(const std::wstring& caption) {
  std::wstring message = L"Please enter your username and password";
  CREDUI_INFOW info{};
  info.cbSize = sizeof(info);
  info.hwndParent = nullptr;
  info.pszMessageText = message.c_str();
  info.pszCaptionText = caption.c_str();
  info.hbmBanner = nullptr;

  ULONG package = 0;
  void* out_buffer = nullptr;
  ULONG out_size = 0;
  DWORD returned = CredUIPromptForWindowsCredentialsW(&info, 0, &package, nullptr, 0, &out_buffer, &out_size,
                                                      nullptr, CREDUIWIN_GENERIC);
  if (returned != 0) {
    return Error::New(FormatCode("CredUIPromptForWindowsCredentials", static_cast<long>(returned), GetLastError()));
  }

  wchar_t username[kFieldSize] = {};
  wchar_t domain[kFieldSize] = {};
  wchar_t password[kFieldSize] = {};
  DWORD username_size = kFieldSize;
  DWORD domain_size = kFieldSize;
  DWORD password_size = kFieldSize;
  BOOL unpacked = CredUnPackAuthenticationBufferW(0, out_buffer, out_size, username, &username_size, domain,
                                                  &domain_size, password, &password_size);
  DWORD unpack_error = GetLastError();
  // The packed buffer holds the password: clear it before giving it back.
  if (out_buffer) {
    SecureZeroMemory(out_buffer, out_size);
    CoTaskMemFree(out_buffer);
  }
  if (unpacked != TRUE) {
    Wipe(password, kFieldSize);
    return Error::New(FormatCode("CredUnPackAuthenticationBuffer", static_cast<long>(unpacked), unpack_error));
  }
  Credentials credentials{Narrow(username), Narrow(password)};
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
        g_entered_password = Narrow(buffer);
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

Result<Credentials> TrayApp::PromptForCredentials(std::string_view) {
  return CredUIPromptForWindowsCredentials(Wide(platform::ProductName));
}

Result<std::string> TrayApp::PromptForPassword() {
  g_entered_password.clear();
  INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kPasswordDialog),
                                   static_cast<HWND>(hWnd.load()), PasswordDialogProcedure, 0);
  std::string password = std::move(g_entered_password);
  g_entered_password.clear();
  if (result != IDOK) return Error::New("user canceled");
  return password;
}

}  // namespace vexlo::tray
