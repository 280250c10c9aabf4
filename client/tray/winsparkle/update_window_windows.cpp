// The updater's window.
#include "client/tray/winsparkle/update_window_windows.h"
#include "common/os/utf16.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>

namespace vexlo::updater {
namespace {

// Runs one top-level window whose controls are rebuilt for each step of an update. Show replaces
// the controls and fits the frame to them; the caller then calls Pump between pieces of work or
// blocks in Wait until there is a choice. Presses and closing reach State::Procedure, which
// records them in the State that Pump and Wait read. CloseFromOutside reaches the same State from
// another thread through an atomic flag and a posted message. Closing only records the fact; the
// destructor destroys the window.
constexpr int kWidth = 500;  // client area
constexpr UINT kCloseFromOutside = WM_APP + 1;

// Looks up the module that holds this function's own address, so code linked into a DLL gets the
// DLL and not the program that loaded it. The reference count is left alone, so no FreeLibrary is
// owed.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

}  // namespace

struct UpdateWindow::State {
  HWND window = nullptr;
  HFONT font = nullptr;
  HFONT bold = nullptr;
  HICON icon = nullptr;
  // Atomic because CloseFromOutside sets it from other threads. Show resets choice but not this
  // flag, so after a close Pump returns false for later steps too.
  std::atomic<bool> closed{false};
  Choice choice = Choice::None;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null until WM_NCCREATE has stored the pointer given to CreateWindowExW; messages that come
    // before it go to DefWindowProcW.
    auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      self = static_cast<State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self) {
      switch (message) {
        case WM_COMMAND:
          // IsDialogMessageW can turn Enter into this id when no such button exists, so the press
          // counts only if the control is there. Escape arrives as kSecondaryId and counts even
          // without a button.
          if (LOWORD(wparam) == kPrimaryId && GetDlgItem(window, kPrimaryId)) self->choice = Choice::Primary;
          if (LOWORD(wparam) == kSecondaryId) self->choice = Choice::Secondary;
          return 0;
        case WM_CLOSE:
        case kCloseFromOutside:
          // DefWindowProcW would destroy the window on WM_CLOSE; returning here keeps the handle
          // in State valid until the destructor.
          self->closed = true;
          self->choice = Choice::Secondary;
          return 0;
        // A read-only edit control sends this message too, so the notes box gets the labels'
        // background. The system owns the brush, so it must not be deleted.
        case WM_CTLCOLORSTATIC:
          SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        case WM_PAINT: {
          PAINTSTRUCT paint;
          HDC dc = BeginPaint(window, &paint);
          if (self->icon) DrawIconEx(dc, 20, 20, self->icon, 48, 48, 0, nullptr, DI_NORMAL);
          EndPaint(window, &paint);
          return 0;
        }
        default:
          break;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HWND Add(const wchar_t* kind, const std::wstring& text, DWORD style, int id, int x, int y, int width, int height,
           DWORD ex_style = 0) {
    HWND control = CreateWindowExW(ex_style, kind, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, width, height,
                                   window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ThisModule(), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(id == kHeadingId ? bold : font), TRUE);
    return control;
  }
};

UpdateWindow::UpdateWindow() : state_(std::make_unique<State>()) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = State::Procedure;
  window_class.hInstance = ThisModule();
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when a previous check registered it

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  state_->font = CreateFontIndirectW(&metrics.lfMessageFont);
  LOGFONTW heading = metrics.lfMessageFont;
  heading.lfWeight = FW_BOLD;
  // Scales by a quarter and keeps the sign, which tells Windows how to read the height: -12
  // becomes -15.
  heading.lfHeight = heading.lfHeight * 5 / 4;
  state_->bold = CreateFontIndirectW(&heading);
  // The program's own icon (resource 8), so the window shows whose update it is.
  state_->icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(8), IMAGE_ICON, 48, 48, LR_DEFAULTCOLOR));

  state_->window = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, kWindowClass, L"Software Update",
                                   WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, kWidth, 200,
                                   nullptr, nullptr, ThisModule(), state_.get());
}

UpdateWindow::~UpdateWindow() {
  // The window goes first: its controls still use the fonts, and its procedure still uses State,
  // which is freed after this body. DestroyWindow works only on the thread that created the
  // window.
  if (state_->window) DestroyWindow(state_->window);
  if (state_->font) DeleteObject(state_->font);
  if (state_->bold) DeleteObject(state_->bold);
  if (state_->icon) DestroyIcon(state_->icon);
}

bool UpdateWindow::created() const { return state_->window != nullptr; }

void UpdateWindow::Show(const std::string& heading, const std::string& message, const std::string& primary,
                        const std::string& secondary, const std::string& notes, bool progress) {
  HWND window = state_->window;
  if (!window) return;
  while (HWND child = GetWindow(window, GW_CHILD)) DestroyWindow(child);
  state_->choice = Choice::None;
  const int left = 88, width = kWidth - left - 20;
  int y = 20;
  state_->Add(L"STATIC", os::Utf8ToWide(heading), SS_LEFT | SS_NOPREFIX, kHeadingId, left, y, width, 24);
  y += 30;
  state_->Add(L"STATIC", os::Utf8ToWide(message), SS_LEFT | SS_NOPREFIX, kMessageId, left, y, width, 48);
  y += 54;
  if (!notes.empty()) {
    state_->Add(L"EDIT", os::Utf8ToWide(notes), ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER,
                kNotesId, left, y, width, 150, WS_EX_CLIENTEDGE);
    y += 160;
  }
  if (progress) {
    HWND bar = state_->Add(PROGRESS_CLASSW, L"", 0, kProgressId, left, y, width, 18);
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    y += 28;
  }
  y = std::max(y, 88);
  // Buttons are placed from the right edge inwards: the secondary one at x = 370 and the primary
  // at 230, or the primary at 350 when it stands alone.
  int x = kWidth - 20;
  if (!secondary.empty()) {
    x -= 110;
    state_->Add(L"BUTTON", os::Utf8ToWide(secondary), BS_PUSHBUTTON | WS_TABSTOP, kSecondaryId, x, y, 110, 28);
    x -= 10;
  }
  if (!primary.empty()) {
    x -= 130;
    HWND button = state_->Add(L"BUTTON", os::Utf8ToWide(primary), BS_DEFPUSHBUTTON | WS_TABSTOP, kPrimaryId, x, y, 130, 28);
    SetFocus(button);
  }
  y += 28 + 16;
  RECT frame{0, 0, kWidth, y};
  AdjustWindowRectEx(&frame, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME | WS_EX_TOPMOST);
  int frame_width = frame.right - frame.left, frame_height = frame.bottom - frame.top;
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Centred across the work area, with a third of the spare height above: a frame 200 high in a
  // work area of 1040 starts 280 below its top. The window was created hidden, so the first Show
  // also reveals it.
  SetWindowPos(window, HWND_TOPMOST, work.left + (work.right - work.left - frame_width) / 2,
               work.top + (work.bottom - work.top - frame_height) / 3, frame_width, frame_height, SWP_SHOWWINDOW);
  InvalidateRect(window, nullptr, TRUE);
  SetForegroundWindow(window);
}

void UpdateWindow::SetMessage(const std::string& message) {
  if (state_->window) SetDlgItemTextW(state_->window, kMessageId, os::Utf8ToWide(message).c_str());
}

void UpdateWindow::SetProgress(std::uint64_t done, std::uint64_t total) {
  // An unknown total would divide by zero, so the bar stays where it is. Otherwise the position is
  // in thousandths, matching the range set in Show: 3 MB of 12 MB gives 250.
  if (!state_->window || total == 0) return;
  SendDlgItemMessageW(state_->window, kProgressId, PBM_SETPOS, static_cast<WPARAM>(done * 1000 / total), 0);
}

bool UpdateWindow::Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // Caught here before dispatch. The same case in Procedure serves when another loop delivers
    // the message, such as the one Windows runs while the user drags the window.
    if (message.message == kCloseFromOutside) {
      state_->closed = true;
      state_->choice = Choice::Secondary;
      continue;
    }
    if (!state_->window || !IsDialogMessageW(state_->window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return state_->choice == Choice::None && !state_->closed;
}

Choice UpdateWindow::Wait() {
  while (Pump()) {
    // Wakes for any message; the window is only closed by its owner or a button.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
  }
  // The choice can still be None when CloseFromOutside has set the flag but its message has not
  // been handled yet.
  return state_->choice == Choice::None ? Choice::Secondary : state_->choice;
}

void UpdateWindow::Bring() {
  if (state_->window) SetForegroundWindow(state_->window);
}

void UpdateWindow::CloseFromOutside() {
  // The flag is set before the message is posted, so a Wait woken by the message finds it set. The
  // flag alone would not wake a blocked Wait.
  state_->closed = true;
  if (state_->window) PostMessageW(state_->window, kCloseFromOutside, 0, 0);
}

}  // namespace vexlo::updater
